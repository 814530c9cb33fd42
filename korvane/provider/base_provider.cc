#include "korvane/provider/base_provider.h"
