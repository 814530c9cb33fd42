#include "korvane/middlewares/tracing/jaeger/jaeger.h"
