// Exchanging one DNS message with one server over UDP, with a time-out: asynchronously from a
// coroutine on the request path, or blocking from a control-path thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/dns/message.h"
#include "platform/clients/dns/tsig.h"

namespace clients::dns {

template <class T>
using Task = boost::asio::awaitable<T>;

class Client {
 public:
  explicit Client(base::Duration timeout = std::chrono::seconds(5)) : timeout_(timeout) {}

  // Sends `query` to `server` ("ip:port", "[ipv6]:port") and waits for its answer. Each exchange
  // uses a fresh random identifier and source port, and takes only a reply from that server
  // that carries the identifier and repeats the question; others are ignored, so a forged or
  // stray datagram cannot stand in for the answer. Runs on the calling coroutine's executor.
  // With a key the query is signed (TSIG) and the answer must carry a signature that verifies.
  Task<base::Result<Message>> ExchangeAsync(Message query, std::string server,
                                            std::optional<TSIGKey> key = std::nullopt) const;
  // The same on a private event loop; blocks the calling thread. Never call it on a worker.
  base::Result<Message> Exchange(Message query, std::string server,
                                 std::optional<TSIGKey> key = std::nullopt) const;

  base::Duration Timeout() const { return timeout_; }

 private:
  base::Duration timeout_;
};

}  // namespace clients::dns
