// Keeps the temporary facade a library like every room (see log.h).
#include "korvane/log/log.h"
