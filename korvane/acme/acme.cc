#include "korvane/acme/acme.h"
