#include "korvane/provider/docker/provider.h"
