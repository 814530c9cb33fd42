// The chained-handler interface now lives in korvane/middlewares/chain; this header stays for the
// includers that still name the old place.
#pragma once

#include "korvane/middlewares/chain/chain.h"
