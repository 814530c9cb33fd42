// Connections to a loopback port that stop within their handshake, as a peer that holds a
// server's descriptors would open them, and the wait for the server to close them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/base/duration.h"

namespace test::halfopen {

// One blocking connection to 127.0.0.1:`port`; -1 when it fails.
int Dial(int port);

// `n` connections to 127.0.0.1:`port` that each send `first` (maybe nothing) and then nothing
// more; non-blocking. A connection that fails is left out.
std::vector<int> Open(int port, size_t n, std::string_view first = {});

// Reads what the server sends on `fds` until it has closed `want` of them or `limit` passed; how
// many it closed. A closed one is closed here too and becomes -1.
size_t WaitClosed(std::vector<int>& fds, size_t want, base::Duration limit);

// Closes what is still open.
void CloseAll(std::vector<int>& fds);

}  // namespace test::halfopen
