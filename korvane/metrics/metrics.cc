/*
 * Folds several registries into one whose handles fan out. NewMultiRegistry sorts the members'
 * handles into twelve lists, one per metric, and wraps each list in a multi handle. Binding labels
 * on such a handle binds each member handle in turn and wraps the results in a new multi handle,
 * while a recording is a loop over the list. No method changes a list once its handle is built, so
 * the loops take no lock of their own.
 */
#include "korvane/metrics/metrics.h"

namespace korvane::metrics {

namespace {

template <class H>
using Members = std::vector<std::shared_ptr<H>>;

// Keeps length and order, so a bound handle reaches the same members in the same sequence as the
// one it came from. `pairs` is a view that is handed to each member's With in turn; the caller's
// strings must last until this returns.
template <class H>
Members<H> BindAll(const Members<H>& members, LabelPairs pairs) {
  Members<H> out;
  out.reserve(members.size());
  for (const auto& m : members) {
    out.push_back(m->With(pairs));
  }
  return out;
}

class multiCounter final : public Counter {
 public:
  explicit multiCounter(Members<Counter> m) : members_(std::move(m)) {}
  std::shared_ptr<Counter> With(LabelPairs pairs) const override {
    return std::make_shared<multiCounter>(BindAll(members_, pairs));
  }
  void Add(double delta) override {
    // With an empty list the loop does nothing, which is how the handles of the void registry
    // swallow recordings.
    for (const auto& m : members_) {
      m->Add(delta);
    }
  }

 private:
  Members<Counter> members_;
};

class multiGauge final : public Gauge {
 public:
  explicit multiGauge(Members<Gauge> m) : members_(std::move(m)) {}
  std::shared_ptr<Gauge> With(LabelPairs pairs) const override {
    return std::make_shared<multiGauge>(BindAll(members_, pairs));
  }
  void Set(double value) override {
    for (const auto& m : members_) {
      m->Set(value);
    }
  }
  void Add(double delta) override {
    for (const auto& m : members_) {
      m->Add(delta);
    }
  }

 private:
  Members<Gauge> members_;
};

class multiHistogram final : public Histogram {
 public:
  explicit multiHistogram(Members<Histogram> m) : members_(std::move(m)) {}
  std::shared_ptr<Histogram> With(LabelPairs pairs) const override {
    return std::make_shared<multiHistogram>(BindAll(members_, pairs));
  }
  void Observe(double value) override {
    for (const auto& m : members_) {
      m->Observe(value);
    }
  }

 private:
  Members<Histogram> members_;
};

// Null handles have to be stopped here: the multi classes call through each list entry without a
// check.
template <class H>
void Collect(Members<H>& into, std::shared_ptr<H> h) {
  if (h != nullptr) {
    into.push_back(std::move(h));
  }
}

}  // namespace

// Entries of `registries` must not be null, since each is dereferenced. One null handle inside a
// registry shortens only that metric's list.
RegistryPtr NewMultiRegistry(std::vector<RegistryPtr> registries) {
  Members<Counter> reloads, reloadFailures, entrypointReqs, backendReqs, retries;
  Members<Gauge> lastSuccess, lastFailure, entrypointOpen, backendOpen, serverUp;
  Members<Histogram> entrypointDuration, backendDuration;
  for (const auto& r : registries) {
    Collect(reloads, r->ConfigReloadsCounter());
    Collect(reloadFailures, r->ConfigReloadsFailureCounter());
    Collect(lastSuccess, r->LastConfigReloadSuccessGauge());
    Collect(lastFailure, r->LastConfigReloadFailureGauge());
    Collect(entrypointReqs, r->EntrypointReqsCounter());
    Collect(entrypointDuration, r->EntrypointReqDurationHistogram());
    Collect(entrypointOpen, r->EntrypointOpenConnsGauge());
    Collect(backendReqs, r->BackendReqsCounter());
    Collect(backendDuration, r->BackendReqDurationHistogram());
    Collect(backendOpen, r->BackendOpenConnsGauge());
    Collect(retries, r->BackendRetriesCounter());
    Collect(serverUp, r->BackendServerUpGauge());
  }
  auto reg = std::make_shared<standardRegistry>();
  // Counts registries, not handles: a single member with twelve null handles still gives true.
  reg->enabled = !registries.empty();
  reg->configReloadsCounter = std::make_shared<multiCounter>(std::move(reloads));
  reg->configReloadsFailureCounter = std::make_shared<multiCounter>(std::move(reloadFailures));
  reg->lastConfigReloadSuccessGauge = std::make_shared<multiGauge>(std::move(lastSuccess));
  reg->lastConfigReloadFailureGauge = std::make_shared<multiGauge>(std::move(lastFailure));
  reg->entrypointReqsCounter = std::make_shared<multiCounter>(std::move(entrypointReqs));
  reg->entrypointReqDurationHistogram =
      std::make_shared<multiHistogram>(std::move(entrypointDuration));
  reg->entrypointOpenConnsGauge = std::make_shared<multiGauge>(std::move(entrypointOpen));
  reg->backendReqsCounter = std::make_shared<multiCounter>(std::move(backendReqs));
  reg->backendReqDurationHistogram = std::make_shared<multiHistogram>(std::move(backendDuration));
  reg->backendOpenConnsGauge = std::make_shared<multiGauge>(std::move(backendOpen));
  reg->backendRetriesCounter = std::make_shared<multiCounter>(std::move(retries));
  reg->backendServerUpGauge = std::make_shared<multiGauge>(std::move(serverUp));
  return reg;
}

// The empty list yields twelve multi handles over no members, so callers get real objects and can
// chain With and record without testing for null.
RegistryPtr NewVoidRegistry() { return NewMultiRegistry({}); }

}  // namespace korvane::metrics
