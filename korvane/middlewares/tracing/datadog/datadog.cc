#include "korvane/middlewares/tracing/datadog/datadog.h"
