#include "korvane/provider/acme/provider.h"
