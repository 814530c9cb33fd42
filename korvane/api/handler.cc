#include "korvane/api/handler.h"
