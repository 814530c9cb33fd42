#include "korvane/provider/zk/provider.h"
