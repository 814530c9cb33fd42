#include "korvane/ping/ping.h"
