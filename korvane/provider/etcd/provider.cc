#include "korvane/provider/etcd/provider.h"
