#pragma once

#include "korvane/middlewares/chain/chain.h"
#include "korvane/middlewares/tracing/span.h"
