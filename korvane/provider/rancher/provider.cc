#include "korvane/provider/rancher/provider.h"
