#include "korvane-extra-service-fabric/provider.h"
