#include "korvane/provider/consul/provider.h"
