// The room's own files include its internal headers, from any folder below it.
#include "korvane/server/internal/conn.h"
