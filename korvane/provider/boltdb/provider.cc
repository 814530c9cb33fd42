#include "korvane/provider/boltdb/provider.h"
