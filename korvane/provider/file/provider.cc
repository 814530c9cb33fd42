#include "korvane/provider/file/provider.h"
