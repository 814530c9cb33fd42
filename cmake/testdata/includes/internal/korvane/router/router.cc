// Another room may not.
#include "korvane/server/internal/conn.h"
