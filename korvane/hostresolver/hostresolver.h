// CNAME flattening for Host rules: follows a request host through its DNS CNAME chain, so that
// a rule can also match the chain's last name, and caches each chain. The reload makes one
// resolver per frontend; its Host matcher asks on the request path through the asynchronous
// form, which never blocks a worker; the blocking form is for the control path.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/dns/client.h"

namespace korvane::hostresolver {

template <class T>
using Task = boost::asio::awaitable<T>;

// One CNAME answer: its time-to-live and its target without the final ".".
struct cnameResolv {
  base::Duration TTL{};
  std::string Record;
};

class Resolver {
 public:
  bool CnameFlattening = false;
  // A file in the resolv.conf format, read for its name servers at every resolution step.
  std::string ResolvConfig = "/etc/resolv.conf";
  // The most CNAME steps followed from the request host.
  int ResolvDepth = 5;
  // Where the name servers are asked (tests point it at a server of their own).
  uint16_t Port = 53;
  // How long one name server may take to answer.
  base::Duration Timeout = std::chrono::seconds(30);
  // The time source of the cache.
  std::shared_ptr<base::Clock> Clock = base::RealClock();

  // The host and the last name of its CNAME chain (the host twice when it has none). Never
  // fails: a failure is logged and ends the chain where it stands. A cache hit does not
  // suspend; a miss asks the name servers from the calling coroutine's executor.
  Task<std::pair<std::string, std::string>> CNAMEFlattenAsync(std::string host);
  // The same, blocking the calling thread on a miss. Never call it on a worker.
  std::pair<std::string, std::string> CNAMEFlatten(std::string_view host);

 private:
  // Host to chain ("a.test,b.test"), with an expiry per entry; expired entries are dropped
  // every purge interval.
  class cache {
   public:
    std::optional<std::string> Get(const std::string& key, base::Time now);
    // Does nothing when a live entry is there.
    void Add(const std::string& key, std::string value, base::Duration ttl, base::Time now);

   private:
    struct item {
      std::string value;
      base::Time expires;
    };
    void purge(base::Time now);

    std::mutex mu_;
    std::unordered_map<std::string, item> items_;
    base::Time nextPurge_{};
  };

  std::optional<std::pair<std::string, std::string>> cached(const std::string& host);
  Task<base::Result<std::optional<cnameResolv>>> cnameResolve(std::string name,
                                                              std::string resolvFile);
  Task<base::Result<cnameResolv>> getRecord(const clients::dns::Client& client,
                                            const clients::dns::Message& msg, std::string ns,
                                            uint16_t port);

  cache cache_;
};

}  // namespace korvane::hostresolver
