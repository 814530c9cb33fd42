#include "druvel/roundrobin/round_robin.h"

#include <cstdlib>
#include <numeric>

#include "druvel/utils/dumpreq.h"
#include "druvel/utils/logfields.h"
#include "druvel/utils/netutils.h"
#include "platform/logging/process.h"

namespace druvel::roundrobin {

namespace {

constexpr std::string_view kLogPrefix = "trindle/druvel/roundrobin/rr: ";

int gcd(int a, int b) { return std::gcd(std::abs(a), std::abs(b)); }

// Logs the end of serving when the request leaves the balancer, however it leaves.
struct CompletedLine {
  const http::Request& r;
  bool enabled;
  ~CompletedLine() {
    if (enabled) {
      utils::DebugWithFields("trindle/druvel/roundrobin/rr: completed ServeHttp on request",
                             {{"Request", utils::DumpHttpRequest(r)}});
    }
  }
};

}  // namespace

ServerOption Weight(int w) {
  return [w](server& s) -> base::Status {
    if (w < 0) {
      return base::NewError("Weight should be >= 0");
    }
    s.weight = w;
    return base::Ok();
  };
}

bool sameURL(const http::URL& a, const http::URL& b) {
  return a.Path == b.Path && a.Host == b.Host && a.Scheme == b.Scheme;
}

LBOption EnableStickySession(std::shared_ptr<const StickySession> s) {
  return [s = std::move(s)](RoundRobin& rr) -> base::Status {
    rr.stickySession_ = s;
    return base::Ok();
  };
}

base::Result<std::shared_ptr<RoundRobin>> RoundRobin::New(http::HandlerPtr next,
                                                          const std::vector<LBOption>& options) {
  auto rr = std::make_shared<RoundRobin>(Key{}, std::move(next));
  for (const LBOption& o : options) {
    if (auto st = o(*rr); !st) {
      return st.error();
    }
  }
  return rr;
}

http::Task<void> RoundRobin::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const bool debug = utils::DebugEnabled();
  if (debug) {
    utils::DebugWithFields("trindle/druvel/roundrobin/rr: begin ServeHttp on request",
                           {{"Request", utils::DumpHttpRequest(r)}});
  }
  CompletedLine completed{r, debug};

  // The request goes on pointed at the server (not a copy of it: a copy would hold the header
  // map and keep the proxy from taking it over); callers get it back as it came.
  ServerURL target;
  if (stickySession_ != nullptr) {
    auto s = stickySession_->GetBackend(r, Servers());
    if (!s) {
      logging::process::Warnf("%serror using server from cookie: %v", kLogPrefix, s.error());
    } else if (*s != nullptr) {
      target = std::move(*s);
    }
  }
  if (target == nullptr) {
    base::Result<ServerURL> u = [&] {
      std::lock_guard lock(mutex_);
      return nextServer();
    }();
    if (!u) {
      co_await errHandler_->ServeHTTP(w, r, u.error());
      co_return;
    }
    if (stickySession_ != nullptr) {
      stickySession_->StickBackend(**u, w);
    }
    target = std::move(*u);
  }
  http::Request::Pointed caller = r.PointAt(target->Scheme, target->Host);
  if (debug) {
    utils::DebugWithFields(
        "trindle/druvel/roundrobin/rr: Forwarding this request to URL",
        {{"Request", utils::DumpHttpRequest(r)}, {"ForwardURL", r.URL().String()}});
  }
  co_await next_->ServeHTTP(w, r);
  r.Unpoint(std::move(caller));
}

base::Result<http::URL> RoundRobin::NextServer() {
  ServerURL u;
  {
    std::lock_guard lock(mutex_);
    auto picked = nextServer();
    if (!picked) {
      return picked.error();
    }
    u = std::move(*picked);
  }
  return utils::CopyURL(*u);
}

base::Result<ServerURL> RoundRobin::nextServer() {
  if (servers_.empty()) {
    return base::NewError("no servers in the pool");
  }
  int g = servers_.front().weight;
  int m = 0;
  for (const server& s : servers_) {
    g = gcd(g, s.weight);
    m = std::max(m, s.weight);
  }
  const int n = static_cast<int>(servers_.size());
  for (;;) {
    index_ = (index_ + 1) % n;
    if (index_ == 0) {
      currentWeight_ -= g;
      if (currentWeight_ <= 0) {
        currentWeight_ = m;
        if (currentWeight_ == 0) {
          return base::NewError("all servers have 0 weight");
        }
      }
    }
    if (servers_[index_].weight >= currentWeight_) {
      return servers_[index_].url;
    }
  }
}

void RoundRobin::resetState() {
  index_ = -1;
  currentWeight_ = 0;
  hasServers_.store(!servers_.empty(), std::memory_order_release);
}

std::vector<server>::iterator RoundRobin::findServer(const http::URL& u) {
  return std::find_if(servers_.begin(), servers_.end(),
                      [&](const server& s) { return sameURL(*s.url, u); });
}

base::Status RoundRobin::UpsertServer(const http::URL& u,
                                      const std::vector<ServerOption>& options) {
  std::lock_guard lock(mutex_);
  if (auto it = findServer(u); it != servers_.end()) {
    for (const ServerOption& o : options) {
      if (auto st = o(*it); !st) {
        return st;
      }
    }
    resetState();
    return base::Ok();
  }
  server s{.url = std::make_shared<const http::URL>(utils::CopyURL(u)), .weight = 0};
  for (const ServerOption& o : options) {
    if (auto st = o(s); !st) {
      return st;
    }
  }
  if (s.weight == 0) {
    s.weight = 1;
  }
  servers_.push_back(std::move(s));
  resetState();
  return base::Ok();
}

base::Status RoundRobin::RemoveServer(const http::URL& u) {
  std::lock_guard lock(mutex_);
  auto it = findServer(u);
  if (it == servers_.end()) {
    return base::NewError("server not found");
  }
  servers_.erase(it);
  resetState();
  return base::Ok();
}

std::vector<ServerURL> RoundRobin::Servers() const {
  std::lock_guard lock(mutex_);
  std::vector<ServerURL> out;
  out.reserve(servers_.size());
  for (const server& s : servers_) {
    out.push_back(s.url);
  }
  return out;
}

bool RoundRobin::HasServers() const { return hasServers_.load(std::memory_order_acquire); }

std::pair<int, bool> RoundRobin::ServerWeight(const http::URL& u) const {
  std::lock_guard lock(mutex_);
  for (const server& s : servers_) {
    if (sameURL(*s.url, u)) {
      return {s.weight, true};
    }
  }
  return {-1, false};
}

}  // namespace druvel::roundrobin
