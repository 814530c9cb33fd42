/*
 * Collects the metrics of answers and gives them back as counts, ratios and a latency histogram.
 * NewRTMetrics applies the options, fills in what they left unset and then builds the histogram
 * and the two overall counters through the chosen factories; counters per status code are made
 * later, when a code is first recorded. Three mutexes split the state, so Record takes them one
 * after another, while Reset and Export need several at once and follow the header's lock order.
 * Append reads the other object through a private copy.
 */
#include "druvel/memmetrics/roundtrip.h"

#include "druvel/memmetrics/options.h"

namespace druvel::memmetrics {

base::Result<std::unique_ptr<RTMetrics>> NewRTMetrics(const std::vector<rrOptSetter>& options) {
  std::unique_ptr<RTMetrics> m(new RTMetrics());
  if (auto st = applyOptions(*m, options); !st) {
    return st.error();
  }
  // The clock is settled before the default factories, because their lambdas capture it by value;
  // set later, it would not reach the counters and histograms they make.
  if (m->clock_ == nullptr) {
    m->clock_ = base::RealClock();
  }
  if (!m->newCounter_) {
    m->newCounter_ = [clock = m->clock_] {
      return NewCounter(10, std::chrono::seconds(1), {CounterClock(clock)});
    };
  }
  if (!m->newHist_) {
    m->newHist_ = [clock = m->clock_] {
      return NewRollingHDRHistogram(1, 3600000000, 2, std::chrono::seconds(10), 6,
                                    {RollingClock(clock)});
    };
  }
  // The first use of each factory is here, so a failing RTHistogram or RTCounter function ends
  // construction with its own error.
  auto h = m->newHist_();
  if (!h) {
    return h.error();
  }
  m->histogram_ = std::move(*h);
  auto netErrors = m->newCounter_();
  if (!netErrors) {
    return netErrors.error();
  }
  m->netErrors_ = std::move(*netErrors);
  auto total = m->newCounter_();
  if (!total) {
    return total.error();
  }
  m->total_ = std::move(*total);
  return m;
}

rrOptSetter RTClock(std::shared_ptr<base::Clock> clock) {
  return [clock = std::move(clock)](RTMetrics& m) {
    m.clock_ = clock;
    return base::Ok();
  };
}

rrOptSetter RTCounter(NewCounterFn fn) {
  return [fn = std::move(fn)](RTMetrics& m) {
    m.newCounter_ = fn;
    return base::Ok();
  };
}

rrOptSetter RTHistogram(NewRollingHistogramFn fn) {
  return [fn = std::move(fn)](RTMetrics& m) {
    m.newHist_ = fn;
    return base::Ok();
  };
}

void RTMetrics::Record(int code, base::Duration duration) {
  {
    // This lock is released before the next two steps take theirs. Record thus holds one lock at a
    // time and cannot break the lock order, but a reader in between may see the total raised
    // before the status code appears.
    std::lock_guard lock(countersLock_);
    total_.Inc(1);
    if (code == 502 || code == 504) {
      netErrors_.Inc(1);
    }
  }
  recordStatusCode(code);
  recordLatency(duration);
}

void RTMetrics::recordStatusCode(int code) {
  std::lock_guard lock(statusCodesLock_);
  if (auto it = statusCodes_.find(code); it != statusCodes_.end()) {
    it->second.Inc(1);
    return;
  }
  // If the factory fails, the answer is missing from the counts per code only; the total already
  // has it.
  auto c = newCounter_();
  if (!c) {
    return;
  }
  c->Inc(1);
  statusCodes_.emplace(code, std::move(*c));
}

void RTMetrics::recordLatency(base::Duration d) {
  std::lock_guard lock(histogramLock_);
  (void)histogram_->RecordLatencies(d, 1);
}

double RTMetrics::NetworkErrorRatio() {
  std::lock_guard lock(countersLock_);
  // Both counts are read under one lock, so no answer slips in between them. One 502 among four
  // answers gives 0.25.
  const int64_t total = total_.Count();
  if (total == 0) {
    return 0;
  }
  return static_cast<double>(netErrors_.Count()) / static_cast<double>(total);
}

double RTMetrics::ResponseCodeRatio(int startA, int endA, int startB, int endB) {
  int64_t a = 0;
  int64_t b = 0;
  std::lock_guard lock(statusCodesLock_);
  for (auto& [code, counter] : statusCodes_) {
    // The two ranges are tested separately, so a code may count in both. With three 200s and one
    // 500, the ranges [500, 600) and [200, 600) give 1 / 4 = 0.25.
    if (code < endA && code >= startA) {
      a += counter.Count();
    }
    if (code < endB && code >= startB) {
      b += counter.Count();
    }
  }
  if (b != 0) {
    return static_cast<double>(a) / static_cast<double>(b);
  }
  return 0;
}

base::Result<HDRHistogram> RTMetrics::LatencyHistogram() {
  std::lock_guard lock(histogramLock_);
  return histogram_->Merged();
}

void RTMetrics::Reset() {
  std::lock_guard codes(statusCodesLock_);
  std::lock_guard hist(histogramLock_);
  std::lock_guard counters(countersLock_);
  histogram_->Reset();
  total_.Reset();
  netErrors_.Reset();
  // The codes are removed rather than set to zero; recordStatusCode makes a new counter when one
  // comes back.
  statusCodes_.clear();
}

int64_t RTMetrics::TotalCount() {
  std::lock_guard lock(countersLock_);
  return total_.Count();
}

int64_t RTMetrics::NetworkErrorCount() {
  std::lock_guard lock(countersLock_);
  return netErrors_.Count();
}

base::Duration RTMetrics::CounterWindowSize() {
  std::lock_guard lock(countersLock_);
  return total_.WindowSize();
}

std::map<int, int64_t> RTMetrics::StatusCodesCounts() {
  std::map<int, int64_t> out;
  std::lock_guard lock(statusCodesLock_);
  for (auto& [code, counter] : statusCodes_) {
    // A code whose answers have all left the window still has its entry in statusCodes_, so zero
    // counts are skipped here.
    if (const int64_t n = counter.Count(); n != 0) {
      out[code] = n;
    }
  }
  return out;
}

std::unique_ptr<RTMetrics> RTMetrics::Export() {
  std::unique_ptr<RTMetrics> m(new RTMetrics());
  m->newCounter_ = newCounter_;
  m->newHist_ = newHist_;
  m->clock_ = clock_;
  // Only this object's locks are needed, since no other thread can see the new one yet. The first
  // two stay held until the return, for the copies below.
  std::lock_guard codes(statusCodesLock_);
  std::lock_guard hist(histogramLock_);
  {
    std::lock_guard counters(countersLock_);
    m->total_ = total_.Clone();
    m->netErrors_ = netErrors_.Clone();
  }
  for (auto& [code, counter] : statusCodes_) {
    m->statusCodes_.emplace(code, counter.Clone());
  }
  if (histogram_) {
    m->histogram_ = histogram_->Export();
  }
  return m;
}

base::Status RTMetrics::Append(RTMetrics* other) {
  if (other == this) {
    return base::NewError("RTMetrics cannot append to self");
  }
  if (other == nullptr) {
    return base::NewError("other is nil");
  }
  int64_t otherTotal = 0;
  int64_t otherNetErrors = 0;
  {
    // The other object's lock is released before ours is taken, here and inside Export. Two
    // objects appended to each other at the same time therefore never wait for one another's
    // locks.
    std::lock_guard lock(other->countersLock_);
    otherTotal = other->total_.Count();
    otherNetErrors = other->netErrors_.Count();
  }
  {
    std::lock_guard lock(countersLock_);
    total_.Inc(otherTotal);
    netErrors_.Inc(otherNetErrors);
  }
  auto copy = other->Export();
  std::lock_guard codes(statusCodesLock_);
  std::lock_guard hist(histogramLock_);
  for (auto& [code, counter] : copy->statusCodes_) {
    if (auto it = statusCodes_.find(code); it != statusCodes_.end()) {
      (void)it->second.Append(counter);
    } else {
      statusCodes_.emplace(code, counter.Clone());
    }
  }
  return histogram_->Append(*copy->histogram_);
}

}  // namespace druvel::memmetrics
