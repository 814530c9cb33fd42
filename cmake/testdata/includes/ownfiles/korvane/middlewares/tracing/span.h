#pragma once

#include "korvane/middlewares/chain.h"
