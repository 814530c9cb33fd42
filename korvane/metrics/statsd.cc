// The Datadog and StatsD back-ends: one push client each, speaking the two dialects of the same
// datagram format, and one registry builder over either.
#include "korvane/metrics/statsd.h"

#include "korvane/metrics/datadog.h"
#include "korvane/metrics/push.h"
#include "platform/clients/statsd/statsd.h"

namespace korvane::metrics {

namespace {

namespace statsd = clients::statsd;

struct Backend {
  statsd::Client client;
  Pusher ticker;
};

Backend& datadog() {
  static auto* b = new Backend{statsd::Client("korvane.", statsd::Dialect::kDogStatsD), {}};
  return *b;
}

Backend& statsdBackend() {
  static auto* b = new Backend{statsd::Client("korvane.", statsd::Dialect::kStatsD), {}};
  return *b;
}

// Starts the push when it is not running and builds the twelve handles. The failure counter is
// the reload counter tagged failure=true in DogStatsD and a name of its own in StatsD; durations
// are DogStatsD histograms and StatsD timings.
RegistryPtr Register(Backend& b, const std::string& address, const std::string& interval) {
  std::string to = address.empty() ? "localhost:8125" : address;
  b.ticker.Start(pushInterval(interval), [&b, to] {
    if (auto st = b.client.WriteTo(to); !st) {
      logPushError(st.error());
    }
  });
  bool dog = &b == &datadog();
  statsd::Client& c = b.client;
  auto duration = [&](std::string_view name) {
    return std::make_shared<pushHistogram<statsd::Timing>>(dog ? c.NewHistogram(name)
                                                               : c.NewTiming(name));
  };
  auto counter = [&](std::string_view name) {
    return std::make_shared<pushCounter<statsd::Counter>>(c.NewCounter(name));
  };
  auto gauge = [&](std::string_view name) {
    return std::make_shared<pushGauge<statsd::Gauge>>(c.NewGauge(name));
  };
  auto reg = std::make_shared<standardRegistry>();
  reg->enabled = true;
  reg->configReloadsCounter = counter("config.reload.total");
  if (dog) {
    reg->configReloadsFailureCounter = counter("config.reload.total")->With({"failure", "true"});
  } else {
    reg->configReloadsFailureCounter = counter("config.reload.total.failure");
  }
  reg->lastConfigReloadSuccessGauge = gauge("config.reload.lastSuccessTimestamp");
  reg->lastConfigReloadFailureGauge = gauge("config.reload.lastFailureTimestamp");
  reg->entrypointReqsCounter = counter("entrypoint.request.total");
  reg->entrypointReqDurationHistogram = duration("entrypoint.request.duration");
  reg->entrypointOpenConnsGauge = gauge("entrypoint.connections.open");
  reg->backendReqsCounter = counter("backend.request.total");
  reg->backendReqDurationHistogram = duration("backend.request.duration");
  reg->backendRetriesCounter = counter("backend.retries.total");
  reg->backendOpenConnsGauge = gauge("backend.connections.open");
  reg->backendServerUpGauge = gauge("backend.server.up");
  return reg;
}

}  // namespace

RegistryPtr RegisterDatadog(const types::Datadog& config) {
  return Register(datadog(), config.Address, config.PushInterval);
}

void StopDatadog() { datadog().ticker.Stop(); }

RegistryPtr RegisterStatsd(const types::Statsd& config) {
  return Register(statsdBackend(), config.Address, config.PushInterval);
}

void StopStatsd() { statsdBackend().ticker.Stop(); }

}  // namespace korvane::metrics
