#include "korvane/provider/rest/provider.h"
