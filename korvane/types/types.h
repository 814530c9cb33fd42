// The configuration vocabulary of the proxy engine: the dynamic configuration that providers
// fill and the proxy server serves (dynamic.h), and the value types the static configuration is
// made of (static.h). Every record is described for the generic codecs of platform/reflect.
#pragma once

#include "korvane/types/dynamic.h"
#include "korvane/types/static.h"
