#pragma once

#include "korvane/middlewares/tracing/tracing.h"
