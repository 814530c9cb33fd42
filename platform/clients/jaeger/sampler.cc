/*
 * Decides which traces are sampled: by a constant, by trace ID, by rate, per operation, or by a
 * strategy polled from a server. NewSampler picks the sampler from the configuration. For the
 * remote type, a thread fetches a strategy document, SamplerFromStrategy turns it into one of the
 * other samplers, and that one is swapped in for later decisions. Limiter balances and the
 * operation map change with decisions and are guarded by mutexes, while the const and
 * probabilistic samplers hold only const fields.
 */
#include "platform/clients/jaeger/sampler.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/base/atomic_shared_ptr.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/http/client/client.h"
#include "platform/http/core/url.h"

namespace clients::jaeger {

namespace {

constexpr uint64_t kMaxRandom = 0x7fffffffffffffffULL;
// Limits how many operations get a sampler of their own on first use, so that ever-changing
// operation names cannot grow the map without end.
constexpr size_t kMaxOperations = 2000;

std::vector<tracer::Tag> SamplerTags(std::string type, tracer::TagValue param) {
  return {{"sampler.type", std::move(type)}, {"sampler.param", std::move(param)}};
}

class ConstSampler final : public tracer::Sampler {
 public:
  explicit ConstSampler(bool sample) : sample_(sample) {}
  tracer::SamplingDecision Decide(const tracer::TraceID&, std::string_view) override {
    return {.Sampled = sample_, .Tags = SamplerTags("const", sample_)};
  }

 private:
  const bool sample_;
};

class ProbabilisticSampler final : public tracer::Sampler {
 public:
  explicit ProbabilisticSampler(double rate)
      : rate_(rate), boundary_(static_cast<uint64_t>(static_cast<double>(kMaxRandom) * rate)) {}
  // Depends only on the trace ID and the rate, so the same trace gets the same answer each time.
  // Rate 0.25 gives a boundary of 2^61, and IDs whose low 63 bits are below it are sampled.
  tracer::SamplingDecision Decide(const tracer::TraceID& trace, std::string_view) override {
    const bool sampled = rate_ >= 1 || (trace.Low & kMaxRandom) < boundary_;
    return {.Sampled = sampled, .Tags = SamplerTags("probabilistic", rate_)};
  }

 private:
  const double rate_;
  const uint64_t boundary_;
};

class RateLimitingSampler final : public tracer::Sampler {
 public:
  // The balance can hold at least 1 because a decision costs 1. At 0.5 traces a second, a cap of
  // 0.5 could never pay for one, while a cap of 1 allows one every two seconds.
  RateLimitingSampler(double maxTracesPerSecond, std::shared_ptr<base::Clock> clock)
      : limiter_(maxTracesPerSecond, std::max(maxTracesPerSecond, 1.0), std::move(clock)) {}
  tracer::SamplingDecision Decide(const tracer::TraceID&, std::string_view) override {
    return {.Sampled = limiter_.CheckCredit(1),
            .Tags = SamplerTags("ratelimiting", limiter_.CreditsPerSecond())};
  }

 private:
  RateLimiter limiter_;
};

// One operation's sampler under a per-operation strategy: its probability, and a lower bound
// of traces per second that are sampled whatever the probability says.
class GuaranteedThroughputSampler final : public tracer::Sampler {
 public:
  GuaranteedThroughputSampler(double rate, double lowerBound, std::shared_ptr<base::Clock> clock)
      : probabilistic_(rate),
        rate_(rate),
        lowerBound_(lowerBound, std::max(lowerBound, 1.0), clock) {}
  tracer::SamplingDecision Decide(const tracer::TraceID& trace, std::string_view op) override {
    tracer::SamplingDecision d = probabilistic_.Decide(trace, op);
    // The bound's credit is spent either way, so that it counts every sampled trace.
    const bool bound = lowerBound_.CheckCredit(1);
    if (d.Sampled) {
      return d;
    }
    if (bound) {
      return {.Sampled = true, .Tags = SamplerTags("lowerbound", rate_)};
    }
    return d;
  }

 private:
  ProbabilisticSampler probabilistic_;
  const double rate_;
  RateLimiter lowerBound_;
};

class PerOperationSampler final : public tracer::Sampler {
 public:
  PerOperationSampler(double defaultRate, double lowerBound,
                      std::map<std::string, double, std::less<>> rates,
                      std::shared_ptr<base::Clock> clock)
      : defaultRate_(defaultRate),
        lowerBound_(lowerBound),
        default_(defaultRate),
        clock_(std::move(clock)) {
    // Passes clock_ because the clock parameter has already been moved from. Operations named by
    // the strategy get their samplers here whatever their number; kMaxOperations is checked only
    // in Decide.
    for (const auto& [op, rate] : rates) {
      ops_.emplace(op, std::make_unique<GuaranteedThroughputSampler>(rate, lowerBound, clock_));
    }
  }

  // Gives an operation seen for the first time the default rate and a lower bound with its own
  // balance. Once the map is full, new names share default_, which has a probability but no lower
  // bound.
  tracer::SamplingDecision Decide(const tracer::TraceID& trace, std::string_view op) override {
    std::lock_guard lock(mu_);
    auto it = ops_.find(op);
    if (it == ops_.end()) {
      if (ops_.size() >= kMaxOperations) {
        return default_.Decide(trace, op);
      }
      it = ops_.emplace(std::string(op), std::make_unique<GuaranteedThroughputSampler>(
                                             defaultRate_, lowerBound_, clock_))
               .first;
    }
    return it->second->Decide(trace, op);
  }

 private:
  const double defaultRate_;
  const double lowerBound_;
  ProbabilisticSampler default_;
  std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;  // guards ops_
  std::map<std::string, std::unique_ptr<GuaranteedThroughputSampler>, std::less<>> ops_;
};

// Returns 0 for a missing section, a missing key or a value that is not a number. The contains
// checks come first because operator[] on a const json must not be given an absent key.
double NumberAt(const nlohmann::json& obj, const char* section, const char* key) {
  if (!obj.is_object() || !obj.contains(section) || !obj[section].is_object()) {
    return 0;
  }
  const nlohmann::json& s = obj[section];
  return s.contains(key) && s[key].is_number() ? s[key].get<double>() : 0;
}

class RemoteSampler final : public tracer::Sampler {
 public:
  // Starts polling at once. Initial and Log must be set, since Decide and Update use them without
  // a check.
  explicit RemoteSampler(RemoteSamplerOptions o)
      : o_(std::move(o)), current_(o_.Initial), thread_([this] { Run(); }) {}
  ~RemoteSampler() override { Close(); }

  tracer::SamplingDecision Decide(const tracer::TraceID& trace, std::string_view op) override {
    return current_.Load()->Decide(trace, op);
  }

  // Can be called repeatedly and from several threads: joinMu_ lets one caller join, and later
  // ones find the thread no longer joinable. closed_ is set under mu_ so that the wake-up cannot
  // fall between Run's check and its wait. mu_ is released before the join because Run needs it to
  // finish.
  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    std::lock_guard join(joinMu_);
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!closed_) {
      // Unlocked during the fetch so that Close can set closed_ meanwhile. The wait below then
      // returns at once, as its condition already holds.
      lock.unlock();
      Update();
      lock.lock();
      cv_.wait_for(lock, o_.RefreshInterval, [this] { return closed_; });
    }
  }

  // Fetches the strategy once and swaps it in if it is new and usable. Any failure is logged and
  // leaves the current sampler in place until a later poll succeeds.
  void Update() {
    std::string url = o_.SamplingServerURL;
    url += base::strings::Contains(url, "?") ? "&" : "?";
    url += "service=" + http::QueryEscape(o_.ServiceName);
    http::Client client;
    client.Timeout = std::chrono::seconds(10);
    auto res = client.Get(url);
    if (!res) {
      o_.Log->Error(base::Sprintf("failed to fetch sampling strategy: %v", res.error()));
      return;
    }
    const std::string_view body = http::BodyText(*res);
    if (res->StatusCode != 200) {
      o_.Log->Error(base::Sprintf("failed to fetch sampling strategy: StatusCode: %d, Body: %s",
                                  res->StatusCode, body));
      return;
    }
    // The same document again keeps the current sampler and the credit of its limiters.
    if (body == last_) {
      return;
    }
    auto s = SamplerFromStrategy(body, o_.Clock);
    if (!s) {
      o_.Log->Error(base::Sprintf("failed to update sampler: %v", s.error()));
      return;
    }
    // Set only once the document has been accepted, so a bad one is reported again at the next
    // poll.
    last_ = std::string(body);
    current_.Store(std::move(*s));
  }

  const RemoteSamplerOptions o_;
  base::AtomicSharedPtr<tracer::Sampler> current_;
  std::string last_;  // the strategy applied last; only the polling thread touches it
  std::mutex mu_;     // guards closed_
  std::condition_variable cv_;
  bool closed_ = false;
  std::mutex joinMu_;
  // Declared last, so that the thread starts after the members Run uses have been initialized.
  std::thread thread_;
};

}  // namespace

RateLimiter::RateLimiter(double creditsPerSecond, double maxBalance,
                         std::shared_ptr<base::Clock> clock)
    : creditsPerSecond_(creditsPerSecond),
      maxBalance_(maxBalance),
      balance_(maxBalance),
      clock_(clock ? std::move(clock) : base::RealClock()) {
  last_ = clock_->Now();
}

// Credits the elapsed time, then pays the cost if the balance covers it; a refused call takes
// nothing. At 2 credits a second, an empty balance holds 1 after 500 ms.
bool RateLimiter::CheckCredit(double cost) {
  std::lock_guard lock(mu_);
  const base::Time now = clock_->Now();
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  // When the clock stands still or steps back, last_ stays where it is, so no stretch of time is
  // credited twice.
  if (elapsed > 0) {
    balance_ = std::min(maxBalance_, balance_ + elapsed * creditsPerSecond_);
    last_ = now;
  }
  if (balance_ >= cost) {
    balance_ -= cost;
    return true;
  }
  return false;
}

std::shared_ptr<tracer::Sampler> NewConstSampler(bool sample) {
  return std::make_shared<ConstSampler>(sample);
}

base::Result<std::shared_ptr<tracer::Sampler>> NewProbabilisticSampler(double rate) {
  // Negating the range check also rejects NaN, for which both comparisons are false.
  if (!(rate >= 0 && rate <= 1)) {
    return base::Errorf(
        "Invalid Param for probabilistic sampler: %v. Expecting value between 0 and 1", rate);
  }
  return std::make_shared<ProbabilisticSampler>(rate);
}

std::shared_ptr<tracer::Sampler> NewRateLimitingSampler(double maxTracesPerSecond,
                                                        std::shared_ptr<base::Clock> clock) {
  return std::make_shared<RateLimitingSampler>(maxTracesPerSecond, std::move(clock));
}

base::Result<std::shared_ptr<tracer::Sampler>> SamplerFromStrategy(
    std::string_view json, std::shared_ptr<base::Clock> clock) {
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Errorf("cannot parse sampling strategy %q", json);
  }
  // Per-operation settings win over strategyType, which is not read when they are present. Rates
  // are clamped to 0..1 here, whereas a top-level samplingRate outside that range is an error.
  if (doc.contains("operationSampling") && doc["operationSampling"].is_object()) {
    const nlohmann::json& ops = doc["operationSampling"];
    auto number = [&](const char* key) {
      return ops.contains(key) && ops[key].is_number() ? ops[key].get<double>() : 0.0;
    };
    std::map<std::string, double, std::less<>> rates;
    if (ops.contains("perOperationStrategies") && ops["perOperationStrategies"].is_array()) {
      for (const nlohmann::json& s : ops["perOperationStrategies"]) {
        if (s.is_object() && s.contains("operation") && s["operation"].is_string()) {
          rates[s["operation"].get<std::string>()] =
              std::clamp(NumberAt(s, "probabilisticSampling", "samplingRate"), 0.0, 1.0);
        }
      }
    }
    return std::make_shared<PerOperationSampler>(
        std::clamp(number("defaultSamplingProbability"), 0.0, 1.0),
        number("defaultLowerBoundTracesPerSecond"), std::move(rates), std::move(clock));
  }
  std::string type;
  if (doc.contains("strategyType")) {
    const nlohmann::json& t = doc["strategyType"];
    if (t.is_string()) {
      type = t.get<std::string>();
    } else if (t.is_number_integer()) {
      // The type may also be a number: 0 and 1 map to the two names, and other values to an empty
      // string, which leads to the error at the end.
      type = t.get<int>() == 0 ? "PROBABILISTIC" : t.get<int>() == 1 ? "RATE_LIMITING" : "";
    }
  }
  if (type == "PROBABILISTIC") {
    return NewProbabilisticSampler(NumberAt(doc, "probabilisticSampling", "samplingRate"));
  }
  if (type == "RATE_LIMITING") {
    return NewRateLimitingSampler(NumberAt(doc, "rateLimitingSampling", "maxTracesPerSecond"),
                                  std::move(clock));
  }
  return base::Errorf("unsupported sampling strategy %q", json);
}

std::shared_ptr<tracer::Sampler> NewRemoteSampler(RemoteSamplerOptions o) {
  // Polling stops at exit while the HTTP client it uses is still there.
  (void)http::BackgroundContext();
  auto s = std::make_shared<RemoteSampler>(std::move(o));
  // The weak pointer keeps the exit hook from prolonging the sampler's life; a sampler already
  // destroyed is skipped.
  tracer::CloseAtExit([weak = std::weak_ptr<RemoteSampler>(s)] {
    if (auto live = weak.lock()) {
      live->Close();
    }
  });
  return s;
}

base::Result<std::shared_ptr<tracer::Sampler>> NewSampler(const SamplerConfig& c,
                                                          const std::string& serviceName,
                                                          std::shared_ptr<const Logger> log,
                                                          std::shared_ptr<base::Clock> clock) {
  const std::string type = base::strings::ToLower(c.Type);
  if (type == "const") {
    return NewConstSampler(c.Param != 0);
  }
  if (type == "probabilistic") {
    return NewProbabilisticSampler(c.Param);
  }
  if (type == "ratelimiting") {
    return NewRateLimitingSampler(c.Param, std::move(clock));
  }
  if (type == "remote" || type.empty()) {
    // The parameter only seeds the sampler until the server answers.
    auto initial =
        NewProbabilisticSampler(std::isnan(c.Param) ? 0.0 : std::clamp(c.Param, 0.0, 1.0));
    // *initial needs no check, because the NaN test and the clamp keep the rate within the range
    // that NewProbabilisticSampler accepts.
    return NewRemoteSampler(RemoteSamplerOptions{
        .ServiceName = serviceName,
        .SamplingServerURL =
            c.SamplingServerURL.empty() ? "http://localhost:5778/sampling" : c.SamplingServerURL,
        .RefreshInterval = c.SamplingRefreshInterval,
        .Initial = std::move(*initial),
        .Log = std::move(log),
        .Clock = std::move(clock)});
  }
  return base::Errorf("Unknown sampler type %v", c.Type);
}

}  // namespace clients::jaeger
