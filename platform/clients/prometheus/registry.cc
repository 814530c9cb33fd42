#include <algorithm>
#include <functional>

#include "platform/base/fmt.h"
#include "platform/clients/prometheus/prometheus.h"

namespace clients::prometheus {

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
  std::vector<std::string> labels = d.LabelNames;
  std::sort(labels.begin(), labels.end());
  std::string out = d.Help;
  for (const auto& l : labels) {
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
    if (d.Type == MetricType::kHistogram && l == "le") {
      return base::Errorf("\"le\" is not allowed as label name in histograms (metric %q)", d.Name);
    }
    if (std::find(d.LabelNames.begin(), d.LabelNames.begin() + i, l) != d.LabelNames.begin() + i) {
      return base::Errorf("duplicate label names %q in metric %q", l, d.Name);
    }
  }
  return base::Ok();
}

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
    std::stable_sort(f.Metrics.begin(), f.Metrics.end(), LessLabels);
    out.push_back(std::move(f));
  }
  families_.clear();
  return out;
}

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
  std::sort(e.names.begin(), e.names.end());
  for (const auto& n : e.names) {
    e.id = e.id * 1099511628211u ^ std::hash<std::string>{}(n);
  }

  std::lock_guard lock(mu_);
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
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [c](const Entry& e) { return e.collector.get() == c; });
  if (it == entries_.end()) {
    return false;
  }
  for (const auto& n : it->names) {
    dims_.erase(n);
  }
  entries_.erase(it);
  return true;
}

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
  static Registry* r = new Registry();
  return *r;
}

HistogramCells::HistogramCells(std::span<const double> upperBounds)
    : bounds_(upperBounds.begin(), upperBounds.end()),
      counts_(new std::atomic<uint64_t>[upperBounds.size()]) {
  std::sort(bounds_.begin(), bounds_.end());
  Reset();
}

void HistogramCells::Observe(double v) {
  // The count goes first, so a snapshot that sees this bucket's increment sees the count's.
  count_.fetch_add(1, std::memory_order_seq_cst);
  sum_.Add(v);
  auto it = std::lower_bound(bounds_.begin(), bounds_.end(), v);
  if (it != bounds_.end()) {
    counts_[it - bounds_.begin()].fetch_add(1, std::memory_order_seq_cst);
  }
}

void HistogramCells::Reset() {
  for (size_t i = 0; i < bounds_.size(); i++) {
    counts_[i].store(0, std::memory_order_relaxed);
  }
  count_.store(0, std::memory_order_relaxed);
  sum_.Store(0);
}

void HistogramCells::Snapshot(Metric& m) const {
  m.Buckets.clear();
  m.Buckets.reserve(bounds_.size());
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); i++) {
    cumulative += counts_[i].load(std::memory_order_seq_cst);
    m.Buckets.push_back({bounds_[i], cumulative});
  }
  m.SampleCount = std::max(count_.load(std::memory_order_seq_cst), cumulative);
  m.SampleSum = sum_.Load();
}

}  // namespace clients::prometheus
