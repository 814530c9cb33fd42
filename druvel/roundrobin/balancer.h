// What drives a balancer from outside: health checks take servers out and put them back
// (BalancerHandler); the rebalancer also picks and reads weights (balancerHandler).
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/core/http.h"

namespace druvel::roundrobin {

// A server of the pool as the balancer holds it; the URL record is shared with readers of
// Servers() and never changed in place.
using ServerURL = std::shared_ptr<const http::URL>;

// One member of a balancer's pool.
struct server {
  ServerURL url;
  int weight = 0;  // never negative; 0 is never picked while another server has more
};

using ServerOption = std::function<base::Status(server&)>;

// Sets the server's weight; a negative one is refused ("Weight should be >= 0").
ServerOption Weight(int w);

// Two URLs name the same server when path, host and scheme are equal byte for byte.
bool sameURL(const http::URL& a, const http::URL& b);

class BalancerHandler : public http::Handler {
 public:
  // Fails with "server not found" when no server has the URL's identity.
  virtual base::Status RemoveServer(const http::URL& u) = 0;
  // The pool in order.
  virtual std::vector<ServerURL> Servers() const = 0;
  // Whether the pool holds a server; for the request path, which must not copy the pool.
  virtual bool HasServers() const { return !Servers().empty(); }
  // Adds the server, or applies the options to the one of the same identity.
  virtual base::Status UpsertServer(const http::URL& u,
                                    const std::vector<ServerOption>& options) = 0;
};

using BalancerHandlerPtr = std::shared_ptr<BalancerHandler>;

// What the rebalancer needs beyond that. Lower case as a reminder that only the rebalancer drives
// a balancer this way: it picks itself and forwards to Next().
class balancerHandler : public BalancerHandler {
 public:
  virtual http::HandlerPtr Next() const = 0;
  // A copy of the URL of the next server of the rotation.
  virtual base::Result<http::URL> NextServer() = 0;
  // The weight of the server with the URL's identity, or (-1, false).
  virtual std::pair<int, bool> ServerWeight(const http::URL& u) const = 0;
};

}  // namespace druvel::roundrobin
