/*
 * Implements the path from recording to scraping. Request threads add to per-thread shards in
 * ValueCells and HistogramCells without a lock; a scrape calls Registry::Gather, which has each
 * collector put its samples into one MetricSink and returns them grouped and sorted. Register
 * guards that path by checking names and labels up front and by keeping each family name with a
 * single collector. The registry's mutex covers its own tables only, so collectors run outside it.
 */
#include <algorithm>
#include <bit>
#include <functional>
#include <new>

#include "platform/base/fmt.h"
#include "platform/clients/prometheus/prometheus.h"

namespace clients::prometheus {

// Register attaches this by address, so callers can recognise the error with Is() instead of
// comparing message text.
const base::ErrorIdentity kAlreadyRegistered{"prometheus.AlreadyRegisteredError"};

std::string_view TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

namespace {

bool NameChar(char c, bool first, bool colon) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
  return letter || (!first && c >= '0' && c <= '9');
}

// Position matters because a digit may not come first: "a1" passes and "1a" fails. An empty name
// fails too.
bool ValidName(std::string_view name, bool colon) {
  if (name.empty()) {
    return false;
  }
  for (size_t i = 0; i < name.size(); i++) {
    if (!NameChar(name[i], i == 0, colon)) {
      return false;
    }
  }
  return true;
}

// Two descriptors of one family must agree on help text and label names.
std::string Dimensions(const Desc& d) {
  // Sorting a copy makes the order of the label names irrelevant, so {"x","y"} and {"y","x"}
  // agree.
  std::vector<std::string> labels = d.LabelNames;
  std::sort(labels.begin(), labels.end());
  std::string out = d.Help;
  for (const auto& l : labels) {
    // The NUL keeps neighbouring names apart; without it the labels "ab","c" and "a","bc" would
    // look the same.
    out.push_back('\0');
    out += l;
  }
  return out;
}

base::Status CheckDesc(const Desc& d) {
  if (!ValidMetricName(d.Name)) {
    return base::Errorf("%q is not a valid metric name", d.Name);
  }
  for (size_t i = 0; i < d.LabelNames.size(); i++) {
    const std::string& l = d.LabelNames[i];
    if (!ValidLabelName(l)) {
      return base::Errorf("%q is not a valid label name for metric %q", l, d.Name);
    }
    // The text writer adds its own "le" label to each bucket line, so a series label of that name
    // would appear twice.
    if (d.Type == MetricType::kHistogram && l == "le") {
      return base::Errorf("\"le\" is not allowed as label name in histograms (metric %q)", d.Name);
    }
    // Searches only the labels before this one, so in {"x","x"} the second is reported.
    if (std::find(d.LabelNames.begin(), d.LabelNames.begin() + i, l) != d.LabelNames.begin() + i) {
      return base::Errorf("duplicate label names %q in metric %q", l, d.Name);
    }
  }
  return base::Ok();
}

// Compares values by position and ignores names, which relies on all series of a family listing
// their labels in the same order. Values compare as bytes, so "10" sorts before "2".
bool LessLabels(const Metric& a, const Metric& b) {
  size_t n = std::min(a.Labels.size(), b.Labels.size());
  for (size_t i = 0; i < n; i++) {
    if (a.Labels[i].Value != b.Labels[i].Value) {
      return a.Labels[i].Value < b.Labels[i].Value;
    }
  }
  return a.Labels.size() < b.Labels.size();
}

}  // namespace

bool ValidMetricName(std::string_view name) { return ValidName(name, true); }

bool ValidLabelName(std::string_view name) {
  return ValidName(name, false) && !name.starts_with("__");
}

void MetricSink::Add(const Desc& desc, Metric m) {
  // The first sample of a family fixes its help and type; later ones only add their series.
  auto it = families_.find(desc.Name);
  if (it == families_.end()) {
    MetricFamily f;
    f.Name = desc.Name;
    f.Help = desc.Help;
    f.Type = desc.Type;
    it = families_.emplace(desc.Name, std::move(f)).first;
  }
  it->second.Metrics.push_back(std::move(m));
}

std::vector<MetricFamily> MetricSink::Take() {
  std::vector<MetricFamily> out;
  out.reserve(families_.size());
  for (auto& [name, f] : families_) {
    if (f.Metrics.empty()) {
      continue;
    }
    // A stable sort keeps series with equal label values in the order they were added. The
    // families come out by name because the map is ordered.
    std::stable_sort(f.Metrics.begin(), f.Metrics.end(), LessLabels);
    out.push_back(std::move(f));
  }
  families_.clear();
  return out;
}

// Runs every check before changing dims_ or entries_, so a failed call leaves the registry as it
// was. Describe is called before the lock is taken.
base::Status Registry::Register(std::shared_ptr<Collector> c) {
  std::vector<Desc> descs;
  c->Describe(descs);
  Entry e;
  e.collector = std::move(c);
  for (const Desc& d : descs) {
    if (auto st = CheckDesc(d); !st) {
      return st;
    }
    if (std::find(e.names.begin(), e.names.end(), d.Name) == e.names.end()) {
      e.names.push_back(d.Name);
    }
  }
  // Sorted names make the comparison below independent of the order in which a collector describes
  // its families.
  std::sort(e.names.begin(), e.names.end());
  for (const auto& n : e.names) {
    // The id is a quick filter; the name lists are compared as well, so a hash collision cannot
    // pass for a duplicate.
    e.id = e.id * 1099511628211u ^ std::hash<std::string>{}(n);
  }

  std::lock_guard lock(mu_);
  // Held back until the entries are searched, because an exact repeat has its own error. With
  // a_total registered, {a_total} alone gives kAlreadyRegistered, while {a_total, b} gives this
  // one.
  std::optional<base::Error> duplicate;
  for (const Desc& d : descs) {
    auto dim = dims_.find(d.Name);
    if (dim != dims_.end() && dim->second != Dimensions(d)) {
      return base::Errorf(
          "a previously registered descriptor with the same fully-qualified name as %s has "
          "different label names or a different help string",
          d.Name);
    }
    if (dim != dims_.end() && !duplicate) {
      duplicate = base::Errorf(
          "descriptor %s already exists with the same fully-qualified name and const label values",
          d.Name);
    }
  }
  for (const Entry& old : entries_) {
    // Collectors that describe nothing are not treated as duplicates of each other.
    if (!e.names.empty() && old.id == e.id && old.names == e.names) {
      return base::Error("duplicate metrics collector registration attempted", &kAlreadyRegistered);
    }
  }
  if (duplicate) {
    return *duplicate;
  }
  for (const Desc& d : descs) {
    dims_.emplace(d.Name, Dimensions(d));
  }
  entries_.push_back(std::move(e));
  return base::Ok();
}

bool Registry::Unregister(const Collector* c) {
  std::lock_guard lock(mu_);
  // Matches the pointer, not the families: an equal collector at another address is not found.
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [c](const Entry& e) { return e.collector.get() == c; });
  if (it == entries_.end()) {
    return false;
  }
  // Frees the names for a later Register. This must come before the erase, which destroys the list
  // being read.
  for (const auto& n : it->names) {
    dims_.erase(n);
  }
  entries_.erase(it);
  return true;
}

// Copies the pointers under the lock and collects after releasing it, so a slow collector does not
// block Register. The shared ownership keeps a collector alive if it is unregistered meanwhile.
std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      collectors.push_back(e.collector);
    }
  }
  MetricSink sink;
  for (const auto& c : collectors) {
    c->Collect(sink);
  }
  return sink.Take();
}

Registry& DefaultRegistry() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static Registry* r = new Registry();
  return *r;
}

// Puts the whole value in shard 0 and clears the rest, since Load adds them up: shards of 2 and 3
// become 7 and 0 after Store(7).
void ValueCells::Store(double v) {
  shards_[0].value.Store(v);
  for (size_t i = 1; i < kShards; i++) {
    shards_[i].value.Store(0);
  }
}

double ValueCells::Load() const {
  double sum = 0;
  for (const Shard& s : shards_) {
    sum += s.value.Load();
  }
  return sum;
}

// A block needs two cells besides the buckets, rounded up to a multiple of 8 cells, which is 64
// bytes. Three bounds need 5 cells and get 8; seven need 9 and get 16.
HistogramCells::HistogramCells(std::span<const double> upperBounds)
    : bounds_(upperBounds.begin(), upperBounds.end()),
      stride_((upperBounds.size() + 2 + 7) / 8 * 8) {
  std::sort(bounds_.begin(), bounds_.end());
  size_t n = stride_ * kShards;
  // Raw aligned storage has to be released by the matching aligned delete, which is what Free
  // does. The atomics are constructed in place below.
  auto* raw = static_cast<std::atomic<uint64_t>*>(
      ::operator new[](n * sizeof(std::atomic<uint64_t>), std::align_val_t(64)));
  for (size_t i = 0; i < n; i++) {
    new (raw + i) std::atomic<uint64_t>(0);
  }
  cells_.reset(raw);
}

void HistogramCells::Observe(double v) {
  std::atomic<uint64_t>* b = Block(ShardOfThisThread());
  // The count goes first, so a snapshot that sees this bucket's increment sees the count's.
  b[0].fetch_add(1, std::memory_order_seq_cst);
  uint64_t old = b[1].load(std::memory_order_relaxed);
  // Adds to a double kept as bits. When another thread got in first, the exchange reloads `old`
  // and the sum is computed again, so no addition is lost.
  while (!b[1].compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                     std::memory_order_relaxed)) {
  }
  // Finds the first bound not below v, which makes bounds inclusive. With 0.1, 1.2 and 5, the
  // value 1.2 goes to cell 3 and 1.21 to cell 4; 9 finds none and is in the count alone.
  auto it = std::lower_bound(bounds_.begin(), bounds_.end(), v);
  if (it != bounds_.end()) {
    b[2 + (it - bounds_.begin())].fetch_add(1, std::memory_order_seq_cst);
  }
}

void HistogramCells::Reset() {
  for (size_t i = 0; i < stride_ * kShards; i++) {
    cells_[i].store(0, std::memory_order_relaxed);
  }
}

// Reads all buckets before any count, the reverse of the order in Observe, so each bucket
// increment it sees is covered by the count.
void HistogramCells::Snapshot(Metric& m) const {
  m.Buckets.assign(bounds_.size(), Bucket{});
  for (size_t shard = 0; shard < kShards; shard++) {
    const std::atomic<uint64_t>* b = Block(shard);
    for (size_t i = 0; i < bounds_.size(); i++) {
      m.Buckets[i].CumulativeCount += b[2 + i].load(std::memory_order_seq_cst);
    }
  }
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); i++) {
    m.Buckets[i].UpperBound = bounds_[i];
    // Turns separate counts into running totals: 2, 1, 2 become 2, 3, 5.
    cumulative += m.Buckets[i].CumulativeCount;
    m.Buckets[i].CumulativeCount = cumulative;
  }
  uint64_t count = 0;
  double sum = 0;
  for (size_t shard = 0; shard < kShards; shard++) {
    const std::atomic<uint64_t>* b = Block(shard);
    count += b[0].load(std::memory_order_seq_cst);
    sum += std::bit_cast<double>(b[1].load(std::memory_order_relaxed));
  }
  // A Reset between the two passes could leave the count below the buckets already read; the
  // larger value keeps +Inf from falling below the last bucket.
  m.SampleCount = std::max(count, cumulative);
  m.SampleSum = sum;
}

}  // namespace clients::prometheus
