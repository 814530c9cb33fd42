// The proxy's twelve standard metrics behind one Registry, whatever back-ends record them: each
// back-end (Prometheus, Datadog, StatsD, InfluxDB; their files beside this one) builds a registry
// whose handles feed it, and NewMultiRegistry fans every recording out to all of them. The proxy
// server, the health checks and the request recorders (korvane/middlewares) record through it.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace korvane::metrics {

// Label names and values, alternating: "method", "GET", "protocol", "http".
using LabelPairs = std::span<const std::string_view>;

// With never changes its handle: it returns a new one bound to the pairs bound so far followed
// by the given ones. Handles are safe to use from any number of threads at once.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual std::shared_ptr<Counter> With(LabelPairs labelNamesValues) const = 0;
  std::shared_ptr<Counter> With(std::initializer_list<std::string_view> pairs) const {
    return With(LabelPairs(pairs.begin(), pairs.size()));
  }
  virtual void Add(double delta) = 0;
};

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual std::shared_ptr<Gauge> With(LabelPairs labelNamesValues) const = 0;
  std::shared_ptr<Gauge> With(std::initializer_list<std::string_view> pairs) const {
    return With(LabelPairs(pairs.begin(), pairs.size()));
  }
  virtual void Set(double value) = 0;
  virtual void Add(double delta) = 0;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual std::shared_ptr<Histogram> With(LabelPairs labelNamesValues) const = 0;
  std::shared_ptr<Histogram> With(std::initializer_list<std::string_view> pairs) const {
    return With(LabelPairs(pairs.begin(), pairs.size()));
  }
  virtual void Observe(double value) = 0;
};

// The twelve metrics and whether any back-end records them. Built once, before requests flow,
// and only read afterwards.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual std::shared_ptr<Gauge> BackendOpenConnsGauge() const = 0;
  virtual std::shared_ptr<Histogram> BackendReqDurationHistogram() const = 0;
  virtual std::shared_ptr<Counter> BackendReqsCounter() const = 0;
  virtual std::shared_ptr<Counter> BackendRetriesCounter() const = 0;
  virtual std::shared_ptr<Gauge> BackendServerUpGauge() const = 0;
  virtual std::shared_ptr<Counter> ConfigReloadsCounter() const = 0;
  virtual std::shared_ptr<Counter> ConfigReloadsFailureCounter() const = 0;
  virtual std::shared_ptr<Gauge> EntrypointOpenConnsGauge() const = 0;
  virtual std::shared_ptr<Histogram> EntrypointReqDurationHistogram() const = 0;
  virtual std::shared_ptr<Counter> EntrypointReqsCounter() const = 0;
  virtual bool IsEnabled() const = 0;
  virtual std::shared_ptr<Gauge> LastConfigReloadFailureGauge() const = 0;
  virtual std::shared_ptr<Gauge> LastConfigReloadSuccessGauge() const = 0;
};

using RegistryPtr = std::shared_ptr<Registry>;

// The one implementation: each operation returns its field. Back-ends fill all twelve handles;
// a null handle is absent and NewMultiRegistry leaves it out.
struct standardRegistry final : Registry {
  bool enabled = false;
  std::shared_ptr<Counter> configReloadsCounter;
  std::shared_ptr<Counter> configReloadsFailureCounter;
  std::shared_ptr<Gauge> lastConfigReloadSuccessGauge;
  std::shared_ptr<Gauge> lastConfigReloadFailureGauge;
  std::shared_ptr<Counter> entrypointReqsCounter;
  std::shared_ptr<Histogram> entrypointReqDurationHistogram;
  std::shared_ptr<Gauge> entrypointOpenConnsGauge;
  std::shared_ptr<Counter> backendReqsCounter;
  std::shared_ptr<Histogram> backendReqDurationHistogram;
  std::shared_ptr<Gauge> backendOpenConnsGauge;
  std::shared_ptr<Counter> backendRetriesCounter;
  std::shared_ptr<Gauge> backendServerUpGauge;

  std::shared_ptr<Gauge> BackendOpenConnsGauge() const override { return backendOpenConnsGauge; }
  std::shared_ptr<Histogram> BackendReqDurationHistogram() const override {
    return backendReqDurationHistogram;
  }
  std::shared_ptr<Counter> BackendReqsCounter() const override { return backendReqsCounter; }
  std::shared_ptr<Counter> BackendRetriesCounter() const override { return backendRetriesCounter; }
  std::shared_ptr<Gauge> BackendServerUpGauge() const override { return backendServerUpGauge; }
  std::shared_ptr<Counter> ConfigReloadsCounter() const override { return configReloadsCounter; }
  std::shared_ptr<Counter> ConfigReloadsFailureCounter() const override {
    return configReloadsFailureCounter;
  }
  std::shared_ptr<Gauge> EntrypointOpenConnsGauge() const override {
    return entrypointOpenConnsGauge;
  }
  std::shared_ptr<Histogram> EntrypointReqDurationHistogram() const override {
    return entrypointReqDurationHistogram;
  }
  std::shared_ptr<Counter> EntrypointReqsCounter() const override { return entrypointReqsCounter; }
  bool IsEnabled() const override { return enabled; }
  std::shared_ptr<Gauge> LastConfigReloadFailureGauge() const override {
    return lastConfigReloadFailureGauge;
  }
  std::shared_ptr<Gauge> LastConfigReloadSuccessGauge() const override {
    return lastConfigReloadSuccessGauge;
  }
};

// A registry whose handles pass every recording to the handles of all `registries` that have
// one, in list order; enabled when the list is not empty (members are not asked whether they
// are enabled).
RegistryPtr NewMultiRegistry(std::vector<RegistryPtr> registries);
// NewMultiRegistry of no registry: disabled, every handle accepts everything and does nothing.
RegistryPtr NewVoidRegistry();

}  // namespace korvane::metrics
