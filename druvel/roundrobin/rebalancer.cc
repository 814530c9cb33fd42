/*
 * Forwards each request to a server chosen by cookie or by the wrapped balancer's rotation, then
 * uses the answer to shift weights between servers. Once the answer is complete, ServeHTTP records
 * its status and duration in that server's meter and lets adjustWeights decide on a step. A step
 * raises the good servers or moves weights back, divides out the common factor and pushes the
 * result into the balancer. The list kept here and the balancer's pool must hold the same servers,
 * so adding and removing change both under mtx_. A rebalancer made over null needs Wrap before
 * servers are added or requests served.
 */
#include "druvel/roundrobin/rebalancer.h"

#include <algorithm>
#include <numeric>
#include <typeinfo>

#include "druvel/memmetrics/anomaly.h"
#include "druvel/memmetrics/ratio.h"
#include "druvel/roundrobin/round_robin.h"
#include "druvel/utils/dumpreq.h"
#include "druvel/utils/logfields.h"
#include "druvel/utils/netutils.h"
#include "platform/logging/process.h"

namespace druvel::roundrobin {

namespace {

constexpr base::Duration kDefaultBackoff = std::chrono::seconds(10);
// A step that would pass this is skipped, not cut to fit: 1024 may go to 4096, but 2048 stays, as
// 8192 is too much.
constexpr int kMaxWeight = 4096;
constexpr double kSplitThreshold = 1.5;

// The share of 500-504 answers over the last 10 seconds.
class codeMeter final : public Meter {
 public:
  explicit codeMeter(memmetrics::RatioCounter r) : r_(std::move(r)) {}
  bool IsReady() override { return r_.IsReady(); }
  double Rating() override { return r_.Ratio(); }
  void Record(int code, base::Duration) override {
    // codeE is exclusive: 504 counts as a failure, while 505 and all 4xx codes go to the other
    // side of the ratio.
    if (code >= codeS && code < codeE) {
      r_.IncA(1);
    } else {
      r_.IncB(1);
    }
  }

 private:
  static constexpr int codeS = 500;
  static constexpr int codeE = 505;
  memmetrics::RatioCounter r_;
};

// Logs from its destructor, so the line appears on each way out of ServeHTTP, the early co_return
// included. It holds the request by reference, which must therefore outlive it.
struct CompletedLine {
  const http::Request& r;
  bool enabled;
  ~CompletedLine() {
    if (enabled) {
      utils::DebugWithFields("trindle/druvel/roundrobin/rebalancer: completed ServeHttp on request",
                             {{"Request", utils::DumpHttpRequest(r)}});
    }
  }
};

std::string BalancerTypeName(const balancerHandler& b) {
  if (dynamic_cast<const RoundRobin*>(&b) != nullptr) {
    return "*roundrobin.RoundRobin";
  }
  return base::fmt_internal::Demangle(typeid(b).name());
}

}  // namespace

RebalancerOption RebalancerStickySession(std::shared_ptr<const StickySession> s) {
  return [s = std::move(s)](Rebalancer& rb) -> base::Status {
    rb.stickySession_ = s;
    return base::Ok();
  };
}

RebalancerOption RebalancerClock(std::shared_ptr<base::Clock> clock) {
  return [clock = std::move(clock)](Rebalancer& rb) -> base::Status {
    rb.clock_ = clock;
    return base::Ok();
  };
}

// Zero cannot be chosen: NewRebalancer takes it as unset and puts in kDefaultBackoff.
RebalancerOption RebalancerBackoff(base::Duration d) {
  return [d](Rebalancer& rb) -> base::Status {
    rb.backoffDuration_ = d;
    return base::Ok();
  };
}

RebalancerOption RebalancerMeter(NewMeterFn newMeter) {
  return [newMeter = std::move(newMeter)](Rebalancer& rb) -> base::Status {
    rb.newMeter_ = newMeter;
    return base::Ok();
  };
}

base::Result<std::shared_ptr<Rebalancer>> NewRebalancer(
    std::shared_ptr<balancerHandler> handler, const std::vector<RebalancerOption>& options) {
  auto rb = std::make_shared<Rebalancer>(Rebalancer::Key{}, std::move(handler));
  for (const RebalancerOption& o : options) {
    if (auto st = o(*rb); !st) {
      return st.error();
    }
  }
  // The clock must be settled before the meter factory below, which captures it.
  if (rb->clock_ == nullptr) {
    rb->clock_ = base::RealClock();
  }
  if (rb->backoffDuration_ == base::Duration::zero()) {
    rb->backoffDuration_ = kDefaultBackoff;
  }
  if (rb->newMeter_ == nullptr) {
    // Captures the clock rather than the rebalancer, which stores this function and would
    // otherwise be referring to itself. It runs once for each new server, so no two share a
    // counter.
    rb->newMeter_ = [clock = rb->clock_]() -> base::Result<std::unique_ptr<Meter>> {
      auto rc =
          memmetrics::NewRatioCounter(10, std::chrono::seconds(1), {memmetrics::RatioClock(clock)});
      if (!rc) {
        return rc.error();
      }
      return std::make_unique<codeMeter>(std::move(*rc));
    };
  }
  return rb;
}

base::Status Rebalancer::Wrap(std::shared_ptr<balancerHandler> handler) {
  std::lock_guard lock(mtx_);
  if (next_ != nullptr) {
    return base::Errorf("already bound to %s", BalancerTypeName(*next_));
  }
  next_ = std::move(handler);
  return base::Ok();
}

http::Task<void> Rebalancer::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const bool debug = utils::DebugEnabled();
  if (debug) {
    utils::DebugWithFields("trindle/druvel/roundrobin/rebalancer: begin ServeHttp on request",
                           {{"Request", utils::DumpHttpRequest(r)}});
  }
  CompletedLine completed{r, debug};

  utils::ProxyWriter pw(w);
  const base::Time start = clock_->Now();
  // The target URL is set on a copy, so the completed line still logs the request as it came in.
  http::Request copy = r;
  bool stuck = false;
  if (stickySession_ != nullptr) {
    auto s = stickySession_->GetBackend(copy, Servers());
    if (!s) {
      // A cookie that cannot be used does not fail the request: it falls through to the ordinary
      // pick, which also sets a new cookie.
      logging::process::Warnf(
          "trindle/druvel/roundrobin/rebalancer: error using server from cookie: %v", s.error());
    } else if (*s != nullptr) {
      copy.SetURL(**s);
      stuck = true;
    }
  }
  if (!stuck) {
    // Only the balancer's own lock is taken for the pick.
    auto u = next_->NextServer();
    if (!u) {
      // No server was picked, so nothing is recorded and no weight moves.
      co_await errHandler_->ServeHTTP(w, r, u.error());
      co_return;
    }
    if (debug) {
      utils::DebugWithFields("trindle/druvel/roundrobin/rebalancer: Forwarding this request to URL",
                             {{"Request", utils::DumpHttpRequest(r)}, {"ForwardURL", u->String()}});
    }
    // The cookie has to be in the headers before the next handler starts the answer, and *u is
    // moved from just below.
    if (stickySession_ != nullptr) {
      stickySession_->StickBackend(*u, w);
    }
    copy.SetURL(std::move(*u));
  }
  // Straight to the balancer's next handler: the pick above is the only one, so there is at
  // most one cookie.
  co_await next_->Next()->ServeHTTP(pw, copy);

  const int status = pw.StatusCode();
  // Locked only now that the answer is done, so slow backends do not hold up other requests.
  std::lock_guard lock(mtx_);
  recordMetrics(copy.URL(), status, clock_->Now() - start);
  adjustWeights();
}

base::Status Rebalancer::UpsertServer(const http::URL& u,
                                      const std::vector<ServerOption>& options) {
  std::lock_guard lock(mtx_);
  if (auto st = next_->UpsertServer(u, options); !st) {
    return st;
  }
  // Options are opaque functions, so the resulting weight is read back from the balancer.
  const int weight = next_->ServerWeight(u).first;
  if (auto it = findServer(u); it != servers_.end()) {
    it->origWeight = weight;
  } else {
    auto meter = newMeter_();
    // Without a meter the server cannot be rated, so it is taken out of the balancer again to keep
    // both lists alike.
    if (!meter) {
      (void)next_->RemoveServer(u);
      return meter.error();
    }
    servers_.push_back(rbServer{.url = std::make_shared<const http::URL>(utils::CopyURL(u)),
                                .origWeight = weight,
                                .curWeight = weight,
                                .meter = std::move(*meter)});
  }
  reset();
  return base::Ok();
}

base::Status Rebalancer::RemoveServer(const http::URL& u) {
  std::lock_guard lock(mtx_);
  auto it = findServer(u);
  if (it == servers_.end()) {
    return base::Errorf("%v not found", u);
  }
  // The record goes only after the balancer has agreed; on failure both lists stay as they were.
  if (auto st = next_->RemoveServer(u); !st) {
    return st;
  }
  servers_.erase(it);
  reset();
  return base::Ok();
}

// Takes mtx_ itself, and the mutex is not recursive: calling this with the lock held would
// deadlock.
std::vector<ServerURL> Rebalancer::Servers() const {
  std::lock_guard lock(mtx_);
  return next_->Servers();
}

bool Rebalancer::HasServers() const {
  std::lock_guard lock(mtx_);
  return next_->HasServers();
}

std::vector<Rebalancer::rbServer>::iterator Rebalancer::findServer(const http::URL& u) {
  return std::find_if(servers_.begin(), servers_.end(),
                      [&](const rbServer& s) { return sameURL(*s.url, u); });
}

void Rebalancer::reset() {
  for (rbServer& s : servers_) {
    s.curWeight = s.origWeight;
    (void)next_->UpsertServer(*s.url, {Weight(s.origWeight)});
  }
  // A time in the past makes timerExpired true at once, so the next request may already bring a
  // step. The meters keep what they have recorded.
  timer_ = clock_->Now() - std::chrono::seconds(1);
  ratings_.assign(servers_.size(), 0.0);
}

// A server removed while its request was running is no longer found, and its result is dropped.
void Rebalancer::recordMetrics(const http::URL& u, int code, base::Duration d) {
  if (auto it = findServer(u); it != servers_.end()) {
    it->meter->Record(code, d);
  }
}

void Rebalancer::adjustWeights() {
  if (servers_.size() < 2 || !metricsReady() || !timerExpired()) {
    return;
  }
  const bool changed = markServers() ? setMarkedWeights() : convergeWeights();
  // The back-off restarts only after a change; otherwise the next request checks again.
  if (changed) {
    normalizeWeights();
    applyWeights();
    timer_ = clock_->Now() + backoffDuration_;
  }
}

bool Rebalancer::metricsReady() {
  return std::all_of(servers_.begin(), servers_.end(),
                     [](const rbServer& s) { return s.meter->IsReady(); });
}

bool Rebalancer::timerExpired() const { return timer_ < clock_->Now(); }

bool Rebalancer::markServers() {
  for (size_t i = 0; i < servers_.size(); ++i) {
    ratings_[i] = servers_[i].meter->Rating();
  }
  const auto [good, bad] = memmetrics::SplitFloat64(kSplitThreshold, 0, ratings_);
  // Marks go by rating value, so servers with equal ratings get the same mark. ratings_ runs
  // parallel to servers_, which reset keeps at the same length.
  for (size_t i = 0; i < servers_.size(); ++i) {
    servers_[i].good = good.contains(ratings_[i]);
  }
  if (good.empty() || bad.empty()) {
    return false;
  }
  logging::process::Debugf("bad: %v good: %v, ratings: %v", bad, good, ratings_);
  return true;
}

// Bad servers keep their weight and lose share only because the good ones grow: from 1 and 1, one
// step gives 4 and 1, cutting the bad one from a half to a fifth.
bool Rebalancer::setMarkedWeights() {
  bool changed = false;
  for (rbServer& s : servers_) {
    if (!s.good) {
      continue;
    }
    const int weight = s.curWeight * 4;
    if (weight <= kMaxWeight) {
      logging::process::Debugf("increasing weight of %v from %v to %v", *s.url, s.curWeight,
                               weight);
      s.curWeight = weight;
      changed = true;
    }
  }
  return changed;
}

bool Rebalancer::convergeWeights() {
  bool changed = false;
  for (rbServer& s : servers_) {
    if (s.curWeight == s.origWeight) {
      continue;
    }
    // With origWeight 3, 48 falls to 12 and then to 3. A weight that normalising left below
    // origWeight goes straight back up: 1 with origWeight 2 gives max(0, 2) = 2.
    const int weight = std::max(s.curWeight / 4, s.origWeight);
    logging::process::Debugf("decreasing weight of %v from %v to %v", *s.url, s.curWeight, weight);
    s.curWeight = weight;
    changed = true;
  }
  return changed;
}

void Rebalancer::normalizeWeights() {
  // front() needs a server; adjustWeights has made sure of at least two.
  int g = servers_.front().curWeight;
  for (const rbServer& s : servers_) {
    g = std::gcd(g, s.curWeight);
  }
  // Also covers all weights being 0, where the divisor would be 0. A single zero does no harm,
  // since gcd(0, x) is x: 0, 8 and 12 become 0, 2 and 3.
  if (g < 2) {
    return;
  }
  for (rbServer& s : servers_) {
    s.curWeight /= g;
  }
}

// The URLs are already in the balancer's pool, so each upsert only changes a weight.
void Rebalancer::applyWeights() {
  for (const rbServer& s : servers_) {
    logging::process::Debugf("upsert server %v, weight %v", *s.url, s.curWeight);
    (void)next_->UpsertServer(*s.url, {Weight(s.curWeight)});
  }
}

}  // namespace druvel::roundrobin
