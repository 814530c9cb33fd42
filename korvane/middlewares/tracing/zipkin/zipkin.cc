#include "korvane/middlewares/tracing/zipkin/zipkin.h"
