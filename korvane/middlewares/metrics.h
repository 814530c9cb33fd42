// The request metrics recorders: one per entry point (label "entrypoint") and one per frontend
// (label "backend"), each counting, timing and tracking the requests in progress with the labels
// code, method and protocol; and the retry listener that counts retries per backend. The proxy
// server builds them when its metrics registry is enabled.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "korvane/metrics/metrics.h"
#include "korvane/middlewares/chain/chain.h"
#include "korvane/middlewares/retry_listener.h"
#include "platform/base/thread_shard.h"

namespace korvane::middlewares {

class metricsMiddleware final : public ChainedHandler {
 public:
  metricsMiddleware(std::shared_ptr<metrics::Counter> reqsCounter,
                    std::shared_ptr<metrics::Histogram> reqDurationHistogram,
                    std::shared_ptr<metrics::Gauge> openConnsGauge,
                    std::array<std::string, 2> baseLabels);
  ~metricsMiddleware() override;

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;

  // Requests inside this recorder now, over all label sets.
  int64_t OpenConns() const { return openConns.Load(); }

  struct Labelled;

 private:
  Labelled& For(size_t method, size_t protocol);

  // Counted in the workers' own shards: every request changes it twice.
  base::ShardedCount openConns;
  std::shared_ptr<metrics::Counter> reqsCounter;
  std::shared_ptr<metrics::Histogram> reqDurationHistogram;
  std::shared_ptr<metrics::Gauge> openConnsGauge;
  std::array<std::string, 2> baseLabels;
  // The handles bound per method and protocol label, made on first use: the label values are a
  // fixed small set, so requests bind no handle of their own.
  std::array<std::atomic<Labelled*>, 11 * 3> labelled_{};
};

std::shared_ptr<ChainedHandler> NewEntryPointMetricsMiddleware(const metrics::Registry& registry,
                                                               std::string_view entryPointName);
std::shared_ptr<ChainedHandler> NewBackendMetricsMiddleware(const metrics::Registry& registry,
                                                            std::string_view backendName);

// The method label: the standard methods (RFC 9110 and PATCH) as they are; a method that is not
// valid UTF-8 is "NON_UTF8_HTTP_METHOD" (with the warning "Invalid HTTP method encoding: %s");
// any other is "OTHER", so that clients cannot make new series at will.
std::string_view getMethod(const http::Request& r);
// "websocket", "sse" or "http".
std::string_view getRequestProtocol(const http::Request& r);

class MetricsRetryListener final : public RetryListener {
 public:
  MetricsRetryListener(const metrics::Registry& retryMetrics, std::string backendName);
  void Retried(const http::Request& req, int attempt) override;

 private:
  std::shared_ptr<metrics::Counter> retries_;  // bound to the backend
};

std::shared_ptr<MetricsRetryListener> NewMetricsRetryListener(const metrics::Registry& retryMetrics,
                                                              std::string backendName);

}  // namespace korvane::middlewares
