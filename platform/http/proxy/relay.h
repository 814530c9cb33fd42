// A byte relay between two streams on one executor: what a proxy runs once a connection has
// switched protocols (upgrades after 101, websocket connections passed through unparsed).
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/http/core/stream.h"

namespace http {

// Copies both ways between `a` and `b` until either side ends or fails, then closes both and
// returns once both directions have stopped. `toB` goes to `b` before anything read from `a`
// (bytes `a` sent early), `toA` to `a` likewise. The result is the first failure other than
// the end of a stream.
Task<base::Status> RelayStreams(Stream& a, std::string toB, Stream& b, std::string toA);

}  // namespace http
