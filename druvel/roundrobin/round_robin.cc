#include "druvel/roundrobin/round_robin.h"

#include <cstdlib>
#include <numeric>

#include "druvel/utils/dumpreq.h"
#include "druvel/utils/logfields.h"
#include "druvel/utils/netutils.h"
#include "platform/base/thread_shard.h"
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
  // map and keep the proxy from taking it over); callers get it back as it came. The server's
  // handle is only borrowed: the recorders that keep it take their own before anything waits.
  const ServerURL* target = nullptr;
  ServerURL sticky;
  // A thread without a slot holds the pool it picked from for the whole call: another thread
  // may replace it once the lock is let go. A slot's pool is only replaced by its own thread's
  // next pick.
  std::shared_ptr<const Pool> held;
  if (stickySession_ != nullptr) {
    auto s = stickySession_->GetBackend(r, Servers());
    if (!s) {
      logging::process::Warnf("%serror using server from cookie: %v", kLogPrefix, s.error());
    } else if (*s != nullptr) {
      sticky = std::move(*s);
      target = &sticky;
    }
  }
  if (target == nullptr) {
    const Pool* pool = nullptr;
    if (Slot* slot = slotOfThread(); slot != nullptr) {
      pool = slot->pool.get();
    } else {
      std::lock_guard lock(mutex_);
      held = pool_;
      pool = held.get();
    }
    base::Result<const server*> picked = pick(*pool);
    if (!picked) {
      co_await errHandler_->ServeHTTP(w, r, picked.error());
      co_return;
    }
    if (stickySession_ != nullptr) {
      stickySession_->StickBackend(*(*picked)->url, w);
    }
    target = &(*picked)->url;
  }
  http::Request::Pointed caller = r.PointAt(*target);
  if (debug) {
    utils::DebugWithFields(
        "trindle/druvel/roundrobin/rr: Forwarding this request to URL",
        {{"Request", utils::DumpHttpRequest(r)}, {"ForwardURL", (*target)->String()}});
  }
  co_await next_->ServeHTTP(w, r);
  r.Unpoint(std::move(caller));
}

base::Result<http::URL> RoundRobin::NextServer() {
  std::shared_ptr<const Pool> pool;
  {
    std::lock_guard lock(mutex_);
    pool = pool_;
  }
  auto picked = pick(*pool);
  if (!picked) {
    return picked.error();
  }
  return utils::CopyURL(*(*picked)->url);
}

base::Result<const server*> RoundRobin::pick(const Pool& pool) {
  if (!pool.turn.empty()) {
    const uint64_t k = pool.picks.fetch_add(1, std::memory_order_relaxed);
    return &pool.servers[pool.turn[k % pool.turn.size()]];
  }
  std::lock_guard lock(pool.mutex);
  return step(pool, pool.cursor);
}

base::Result<const server*> RoundRobin::step(const Pool& pool, Cursor& c) {
  if (pool.servers.empty()) {
    return base::NewError("no servers in the pool");
  }
  const int n = static_cast<int>(pool.servers.size());
  for (;;) {
    c.index = (c.index + 1) % n;
    if (c.index == 0) {
      c.currentWeight -= pool.gcd;
      if (c.currentWeight <= 0) {
        c.currentWeight = pool.maxWeight;
        if (c.currentWeight == 0) {
          return base::NewError("all servers have 0 weight");
        }
      }
    }
    if (pool.servers[c.index].weight >= c.currentWeight) {
      return &pool.servers[c.index];
    }
  }
}

RoundRobin::Slot* RoundRobin::slotOfThread() {
  const size_t n = base::ThreadNumber();
  if (n >= kSlots) {
    return nullptr;
  }
  std::unique_ptr<Slot>& slot = slots_[n];
  if (slot == nullptr) {
    slot = std::make_unique<Slot>();
  }
  if (slot->generation != generation_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex_);
    slot->pool = pool_;
    slot->generation = generation_.load(std::memory_order_relaxed);
  }
  return slot.get();
}

void RoundRobin::publish() {
  auto pool = std::make_shared<Pool>();
  pool->servers = servers_;
  size_t turn = 0;  // picks in one whole turn: each server's weight in steps of the divisor
  if (!servers_.empty()) {
    pool->gcd = servers_.front().weight;
    for (const server& s : servers_) {
      pool->gcd = gcd(pool->gcd, s.weight);
      pool->maxWeight = std::max(pool->maxWeight, s.weight);
    }
    for (const server& s : servers_) {
      turn += pool->maxWeight > 0 ? static_cast<size_t>(s.weight / pool->gcd) : 0;
    }
  }
  if (turn > 0 && turn <= kMaxTurn) {
    pool->turn.reserve(turn);
    Cursor c;
    for (size_t i = 0; i < turn; i++) {
      pool->turn.push_back(static_cast<uint32_t>(*step(*pool, c) - pool->servers.data()));
    }
  }
  pool_ = std::move(pool);
  generation_.fetch_add(1, std::memory_order_release);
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
    publish();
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
  publish();
  return base::Ok();
}

base::Status RoundRobin::RemoveServer(const http::URL& u) {
  std::lock_guard lock(mutex_);
  auto it = findServer(u);
  if (it == servers_.end()) {
    return base::NewError("server not found");
  }
  servers_.erase(it);
  publish();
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
