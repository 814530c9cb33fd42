// Reaches a layer up.
#pragma once

#include "korvane/high/high.h"
