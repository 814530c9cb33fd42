// The samplers of the Jaeger tracer. Each decides once per trace, at its first span, and tags
// that span with "sampler.type" and "sampler.param".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/clients/jaeger/jaeger.h"
#include "platform/clients/tracer/tracer.h"

namespace clients::jaeger {

// A token bucket: `creditsPerSecond` accrue up to `maxBalance`; it starts full.
class RateLimiter {
 public:
  RateLimiter(double creditsPerSecond, double maxBalance, std::shared_ptr<base::Clock> clock);
  bool CheckCredit(double cost);
  double CreditsPerSecond() const { return creditsPerSecond_; }

 private:
  std::mutex mu_;
  const double creditsPerSecond_;
  const double maxBalance_;
  double balance_;
  base::Time last_;
  std::shared_ptr<base::Clock> clock_;
};

// Every trace (param not 0) or none.
std::shared_ptr<tracer::Sampler> NewConstSampler(bool sample);
// The fraction `rate` (0 to 1) of traces, chosen by trace id, so every process that sees the
// same trace decides alike.
base::Result<std::shared_ptr<tracer::Sampler>> NewProbabilisticSampler(double rate);
// At most `maxTracesPerSecond` traces a second.
std::shared_ptr<tracer::Sampler> NewRateLimitingSampler(double maxTracesPerSecond,
                                                        std::shared_ptr<base::Clock> clock);

// Applies a strategy document from the sampling server: {"strategyType": "PROBABILISTIC" |
// "RATE_LIMITING" (or 0 | 1), "probabilisticSampling": {"samplingRate"}, "rateLimitingSampling":
// {"maxTracesPerSecond"}, "operationSampling": {"defaultSamplingProbability",
// "defaultLowerBoundTracesPerSecond", "perOperationStrategies": [{"operation",
// "probabilisticSampling"}]}}. The per-operation form, when present, wins.
base::Result<std::shared_ptr<tracer::Sampler>> SamplerFromStrategy(
    std::string_view json, std::shared_ptr<base::Clock> clock);

struct RemoteSamplerOptions {
  std::string ServiceName;
  std::string SamplingServerURL;
  base::Duration RefreshInterval = std::chrono::minutes(1);
  std::shared_ptr<tracer::Sampler> Initial;
  std::shared_ptr<const Logger> Log;
  std::shared_ptr<base::Clock> Clock;
};

// Starts as `Initial` and asks the sampling server ("<url>?service=<name>") for the service's
// strategy at once and then every refresh interval, until closed. A failed fetch keeps the
// current sampler and is reported through the logger.
std::shared_ptr<tracer::Sampler> NewRemoteSampler(RemoteSamplerOptions o);

// The sampler a configuration names (see SamplerConfig).
base::Result<std::shared_ptr<tracer::Sampler>> NewSampler(const SamplerConfig& c,
                                                          const std::string& serviceName,
                                                          std::shared_ptr<const Logger> log,
                                                          std::shared_ptr<base::Clock> clock);

}  // namespace clients::jaeger
