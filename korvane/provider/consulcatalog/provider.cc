#include "korvane/provider/consulcatalog/provider.h"
