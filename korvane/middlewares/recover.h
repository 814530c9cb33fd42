// The recovery handler at the head of every entry point's chain: a failure (panic) that a later
// handler raises is logged with its stack and answered 500 "Internal Server Error" instead of
// reaching the server. It also holds the request's record (chain/record.h) for the layers
// below it.
#pragma once

#include "korvane/middlewares/chain/chain.h"

namespace korvane::middlewares {

ChainedHandlerPtr ChainRecoverHandler();

}  // namespace korvane::middlewares
