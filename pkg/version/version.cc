#include "pkg/version/version.h"
