// druvel/utils: what every piece of the forwarding library shares. The forwarder, the balancers,
// the breaker, the buffer and the limiters answer failures through ErrorHandler, key limits on
// SourceExtractor, observe answers through ProxyWriter and attach DumpHttpRequest to debug lines.
#pragma once

#include "druvel/utils/dumpreq.h"
#include "druvel/utils/handler.h"
#include "druvel/utils/logfields.h"
#include "druvel/utils/netutils.h"
#include "druvel/utils/source.h"
