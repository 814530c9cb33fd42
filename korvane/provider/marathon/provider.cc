#include "korvane/provider/marathon/provider.h"
