#include "korvane/middlewares/tracing/tracing.h"
