#include "korvane/configuration/entrypoints.h"
