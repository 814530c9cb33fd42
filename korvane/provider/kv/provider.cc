#include "korvane/provider/kv/provider.h"
