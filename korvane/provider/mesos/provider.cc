#include "korvane/provider/mesos/provider.h"
