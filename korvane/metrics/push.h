// What the three push back-ends share: the push interval, the loop that pushes at every tick
// until it is stopped, the clients' failure log, and the adapters from the push clients'
// handles to the registry's.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "korvane/metrics/metrics.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace korvane::metrics {

// The duration `text` names, or 10 s with the warning "Unable to parse %s into pushInterval,
// using 10s as default value".
base::Duration pushInterval(std::string_view text);

// How the push clients report their failures: at info level, never failing.
void logPushError(const base::Error& err);

// One back-end's push: absent until Start, pushing every interval on a routine of its own until
// Stop; Start while pushing does nothing.
class Pusher {
 public:
  // Returns false when the push was already running (nothing changes then).
  bool Start(base::Duration interval, std::function<void()> push);
  void Stop();

 private:
  struct Loop;
  std::mutex mu_;
  std::shared_ptr<Loop> loop_;
};

// Registry handles over a push client's handles, which offer With, Add, Set and Observe.
template <class C>
class pushCounter final : public Counter {
 public:
  explicit pushCounter(C c) : c_(std::move(c)) {}
  using Counter::With;
  std::shared_ptr<Counter> With(LabelPairs pairs) const override {
    return std::make_shared<pushCounter>(c_.With(pairs));
  }
  void Add(double delta) override { c_.Add(delta); }

 private:
  C c_;
};

template <class G>
class pushGauge final : public Gauge {
 public:
  explicit pushGauge(G g) : g_(std::move(g)) {}
  using Gauge::With;
  std::shared_ptr<Gauge> With(LabelPairs pairs) const override {
    return std::make_shared<pushGauge>(g_.With(pairs));
  }
  void Set(double value) override { g_.Set(value); }
  void Add(double delta) override { g_.Add(delta); }

 private:
  G g_;
};

template <class H>
class pushHistogram final : public Histogram {
 public:
  explicit pushHistogram(H h) : h_(std::move(h)) {}
  using Histogram::With;
  std::shared_ptr<Histogram> With(LabelPairs pairs) const override {
    return std::make_shared<pushHistogram>(h_.With(pairs));
  }
  void Observe(double value) override { h_.Observe(value); }

 private:
  H h_;
};

}  // namespace korvane::metrics
