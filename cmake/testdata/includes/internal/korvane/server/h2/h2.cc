#include "korvane/server/internal/conn.h"
