// The metrics model that a Prometheus server scrapes: descriptors, samples grouped in families,
// a registry of collectors that each scrape gathers, and the atomic cells behind counters,
// gauges and histograms. Back-ends implement Collector and keep their series in the cells;
// handler.h serves what Gather returns in the text exposition format (text.h).
//
// This room is the Prometheus side of the metrics peers, like the push clients beside it: the
// exposition is the wire format the peer reads, so it lives with the other wire formats.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/atomic_float.h"
#include "platform/base/error.h"
#include "platform/base/thread_shard.h"

namespace clients::prometheus {

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

// "counter", "gauge", "histogram", "untyped".
std::string_view TypeName(MetricType t);

// What a family is: its name, help text, kind and the names of the labels its series carry.
struct Desc {
  std::string Name;
  std::string Help;
  MetricType Type = MetricType::kUntyped;
  std::vector<std::string> LabelNames;
};

struct LabelPair {
  std::string Name;
  std::string Value;
  bool operator==(const LabelPair&) const = default;
};

struct Bucket {
  double UpperBound = 0;
  uint64_t CumulativeCount = 0;
  bool operator==(const Bucket&) const = default;
};

// One series as a scrape reports it.
struct Metric {
  std::vector<LabelPair> Labels;  // in the family's declared order
  double Value = 0;               // counters, gauges, untyped
  // Histograms: the finite upper bounds in ascending order with cumulative counts; the "+Inf"
  // bucket is SampleCount.
  std::vector<Bucket> Buckets;
  uint64_t SampleCount = 0;
  double SampleSum = 0;
};

struct MetricFamily {
  std::string Name;
  std::string Help;
  MetricType Type = MetricType::kUntyped;
  std::vector<Metric> Metrics;
};

// Receives the samples of one scrape; groups them by family.
class MetricSink {
 public:
  void Add(const Desc& desc, Metric m);
  // The families with at least one series, sorted by name, their series sorted by label values.
  std::vector<MetricFamily> Take();

 private:
  std::map<std::string, MetricFamily, std::less<>> families_;
};

// A source of series. Describe reports every family it may report; Collect reports the current
// samples. Both may be called from any thread, Collect once per scrape.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(std::vector<Desc>& out) const = 0;
  virtual void Collect(MetricSink& sink) = 0;
};

// The identity of the error that Register returns for a collector whose families are all
// registered already: "duplicate metrics collector registration attempted".
extern const base::ErrorIdentity kAlreadyRegistered;

class Registry {
 public:
  // Checks the collector's families (names, label names, no clash with other collectors) and
  // adds it. A collector describing exactly the families of one already registered fails with
  // kAlreadyRegistered.
  base::Status Register(std::shared_ptr<Collector> c);
  // Removes a collector; false when it was not registered.
  bool Unregister(const Collector* c);
  // Collects every registered collector.
  std::vector<MetricFamily> Gather() const;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<std::string> names;
    uint64_t id = 0;
  };
  mutable std::mutex mu_;  // guards entries_ and dims_; never held while collecting
  std::vector<Entry> entries_;
  std::map<std::string, std::string, std::less<>> dims_;  // family name -> help and labels
};

// The process-wide registry that the /metrics route exposes.
Registry& DefaultRegistry();

// Request-path threads record into shards of their own, so that workers recording the same
// series do not pass one cache line back and forth; a scrape sums the shards.
inline constexpr size_t kShards = base::kThreadShards;
// The shard of the calling thread.
inline size_t ShardOfThisThread() { return base::ThreadShard(); }

// The value of one counter or gauge series.
class ValueCells {
 public:
  void Add(double delta) { shards_[ShardOfThisThread()].value.Add(delta); }
  // Replaces the value (for gauges set from one place; adds racing with it may be lost).
  void Store(double v);
  double Load() const;

 private:
  struct alignas(64) Shard {
    base::AtomicFloat value;
  };
  std::array<Shard, kShards> shards_;
};

// The counts of one histogram series over fixed upper bounds.
class HistogramCells {
 public:
  explicit HistogramCells(std::span<const double> upperBounds);
  void Observe(double v);
  void Reset();
  // Fills Buckets, SampleCount and SampleSum of `m`. Under concurrent observations the count
  // read is never below a cumulative bucket count.
  void Snapshot(Metric& m) const;

 private:
  // Per shard, one cache-line-aligned block: count, sum (float bits), then one count per bucket
  // (not cumulative).
  std::atomic<uint64_t>* Block(size_t shard) const { return cells_.get() + shard * stride_; }

  std::vector<double> bounds_;
  size_t stride_;
  struct Free {
    void operator()(std::atomic<uint64_t>* p) const {
      ::operator delete[](p, std::align_val_t(64));
    }
  };
  std::unique_ptr<std::atomic<uint64_t>[], Free> cells_;
};

// Whether `name` may name a family ([a-zA-Z_:][a-zA-Z0-9_:]*) or a label ([a-zA-Z_][a-zA-Z0-9_]*,
// not starting with "__").
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

}  // namespace clients::prometheus
