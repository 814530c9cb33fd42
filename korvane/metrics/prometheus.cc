/*
 * Keeps the twelve metrics as families of labelled series and reports them through one collector
 * per process. A handle finds its series through Family::Child when it is made; its first
 * recording stores the series in State, from where scrapes report it. A scrape also drops stored
 * series whose entrypoint, backend or url has left the configuration last given to
 * OnConfigurationUpdate, and a later recording through a live handle stores them again. State's
 * mutex guards what is reported and each family's mutex its children; the two are not held
 * together.
 */
#include "korvane/metrics/prometheus.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "korvane/log/log.h"
#include "mux/mux.h"
#include "platform/clients/prometheus/handler.h"
#include "platform/clients/prometheus/prometheus.h"

namespace korvane::metrics {

namespace prom = clients::prometheus;

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Serves both duration histograms when the settings list no buckets.
const double kDefaultBuckets[] = {0.1, 0.3, 1.2, 5.0};

// One series: a label set of one family. The family keeps it while a handle is bound to it or
// while it is in the state; it is reported only while active (stored in the state).
struct Series {
  // Shared with the family, so a stored series can still be reported after its family is gone.
  std::shared_ptr<const prom::Desc> desc;
  Labels labels;  // the family's declared names with the bound values
  // The key in State's map, made by buildMetricID.
  std::string id;
  // True while State's map holds this series. It is written only under State's mutex but read
  // without it by Live and Sweep, hence atomic.
  std::atomic<bool> active{false};
  prom::ValueCells value;
  // Set for histogram families only; its presence decides whether Snapshot reports cells or the
  // single value.
  std::unique_ptr<prom::HistogramCells> histogram;

  void Reset() {
    value.Store(0);
    if (histogram != nullptr) {
      histogram->Reset();
    }
  }
  prom::Metric Snapshot() const {
    prom::Metric m;
    for (const auto& [name, v] : labels) {
      m.Labels.push_back({name, v});
    }
    if (histogram != nullptr) {
      histogram->Snapshot(m);
    } else {
      m.Value = value.Load();
    }
    return m;
  }
};

struct Family {
  std::shared_ptr<const prom::Desc> desc;
  std::vector<double> buckets;
  std::mutex mu;  // guards children
  // Keyed by the values of the declared labels in declared order, each followed by the byte 0xff.
  std::unordered_map<std::string, std::shared_ptr<Series>> children;

  // The series for the bound pairs (for a name given twice the later value wins); a declared
  // label that is not bound has the empty value, a bound name the family does not declare is
  // not part of the series.
  std::shared_ptr<Series> Child(const std::vector<std::string>& pairs) {
    Labels labels;
    std::string key;
    for (const std::string& name : desc->LabelNames) {
      std::string value;
      // Runs to the end instead of stopping at the first match, so code=200 followed by code=500
      // gives 500. The bound i + 1 keeps a name without a value from reading past the end.
      for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        if (pairs[i] == name) {
          value = pairs[i + 1];
        }
      }
      // The end byte keeps neighbouring values apart: "ab","c" and "a","bc" would otherwise share
      // a key. The key must be extended before the value is moved into `labels`.
      key += value;
      key.push_back('\xff');
      labels.emplace_back(name, std::move(value));
    }
    std::lock_guard lock(mu);
    // A new key gets a null entry, filled below under the same lock, so two handles bound to equal
    // values share one series.
    auto& s = children[key];
    if (s == nullptr) {
      s = std::make_shared<Series>();
      s->desc = desc;
      // Must come before `labels` is moved away on the next line.
      s->id = buildMetricID(desc->Name, labels);
      s->labels = std::move(labels);
      if (desc->Type == prom::MetricType::kHistogram) {
        s->histogram = std::make_unique<prom::HistogramCells>(buckets);
      }
    }
    return s;
  }

  // Frees the series that are not reported and that no handle is bound to. A handle takes its
  // series only through Child, under the same lock, so none can appear meanwhile.
  void Sweep() {
    std::lock_guard lock(mu);
    std::erase_if(children, [](const auto& kv) {
      // A use count of 1 means that only this map owns the series. If a handle is just being
      // released the count may still read higher, and the series waits for a later scrape.
      return kv.second.use_count() == 1 && !kv.second->active.load(std::memory_order_acquire);
    });
  }
};

// The collector state of the process: what the registry scrapes.
class State final : public prom::Collector {
 public:
  void Describe(std::vector<prom::Desc>& out) const override {
    std::lock_guard lock(mtx_);
    for (const auto& f : describers_) {
      out.push_back(*f->desc);
    }
  }

  void Collect(prom::MetricSink& sink) override {
    std::vector<std::weak_ptr<Family>> families;
    {
      std::lock_guard lock(mtx_);
      std::vector<std::string> outdated;
      for (const auto& [id, s] : state_) {
        // Reported before the check for being outdated: the series of a removed backend appears in
        // one more scrape and is gone from the one after, unless something records to it again.
        sink.Add(*s->desc, s->Snapshot());
        if (isOutdated(s->labels, dynamicConfig_)) {
          // Collected first and erased afterwards, as erasing inside the loop would invalidate its
          // iterator.
          outdated.push_back(id);
        }
      }
      for (const auto& id : outdated) {
        auto it = state_.find(id);
        // Handles may still own the series; with the flag cleared, their next recording goes
        // through Activate instead of into a series that is no longer reported.
        it->second->active.store(false, std::memory_order_release);
        state_.erase(it);
      }
      std::erase_if(families_, [](const auto& w) { return w.expired(); });
      // Copied so that the sweeps run after the mutex is released and do not hold up Activate.
      // They follow the erasure above, so a series dropped in this scrape can be freed in it.
      families = families_;
    }
    for (const auto& w : families) {
      if (auto f = w.lock()) {
        f->Sweep();
      }
    }
  }

  // Stores a series so that scrapes report it; replaces another series stored under the same
  // id. A counter or histogram starts again from zero; a gauge keeps its value, which is a level
  // that its owner keeps moving (requests in progress), not a total since the last report.
  void Activate(const std::shared_ptr<Series>& s) {
    std::lock_guard lock(mtx_);
    // Checked again under the lock, since two threads can both find the series inactive in Live.
    // Without this, the second would reset a counter to which the first had already added.
    if (s->active.load(std::memory_order_acquire)) {
      return;
    }
    // The reset has to precede setting the flag: a thread that sees the flag records at once, and
    // a later reset would wipe that out.
    if (s->desc->Type != prom::MetricType::kGauge) {
      s->Reset();
    }
    // An id can be taken already, for instance when a second RegisterPrometheus makes new families
    // with the same names. The series stored before is marked inactive so that its flag agrees
    // with the map.
    auto [it, inserted] = state_.try_emplace(s->id, s);
    if (!inserted) {
      it->second->active.store(false, std::memory_order_release);
      it->second = s;
    }
    // Pairs with the acquire load in Live: whoever reads true also sees the reset done above.
    s->active.store(true, std::memory_order_release);
  }

  // Replaces the described families but only adds to those swept, so families of an earlier
  // registration are still swept while handles keep them alive.
  void SetDescribers(std::vector<std::shared_ptr<Family>> families) {
    std::lock_guard lock(mtx_);
    for (const auto& f : families) {
      families_.push_back(f);
    }
    describers_ = std::move(families);
  }

  // Nothing is dropped here; the next scrape applies the new configuration. Before the first call
  // the configuration is empty, so a series with an entrypoint or backend label is reported by one
  // scrape and then dropped.
  void SetDynamicConfig(dynamicConfig c) {
    std::lock_guard lock(mtx_);
    dynamicConfig_ = std::move(c);
  }

  // Clears the flags before the map, because surviving handles would otherwise take their series
  // for stored and record unseen. `families_` is kept, so those handles' families are still swept.
  void Reset() {
    std::lock_guard lock(mtx_);
    for (const auto& [id, s] : state_) {
      s->active.store(false, std::memory_order_release);
    }
    state_.clear();
    describers_.clear();
    dynamicConfig_ = {};
  }

 private:
  mutable std::mutex mtx_;  // guards everything below; held for a whole scrape
  dynamicConfig dynamicConfig_;
  // Ordered, so a scrape hands out the series sorted by id.
  std::map<std::string, std::shared_ptr<Series>> state_;
  std::vector<std::shared_ptr<Family>> describers_;
  std::vector<std::weak_ptr<Family>> families_;  // every family made, for the sweep
};

// The object is never destroyed, so handles used while the process exits still find it.
const std::shared_ptr<State>& GetState() {
  static auto* state = new std::shared_ptr<State>(std::make_shared<State>());
  return *state;
}

// What the three handle kinds share: the family, the bound pairs and the series they name.
class Bound {
 public:
  // Making a handle creates or finds its series but does not store it in State; a handle that
  // never records adds nothing to the scrape.
  Bound(std::shared_ptr<Family> family, std::vector<std::string> pairs)
      : family_(std::move(family)), pairs_(std::move(pairs)), series_(family_->Child(pairs_)) {}

 protected:
  std::vector<std::string> Bind(LabelPairs more) const {
    std::vector<std::string> out = pairs_;
    out.insert(out.end(), more.begin(), more.end());
    // A trailing name gets the value "unknown": binding just "code" stores code, unknown. This
    // keeps `pairs_` even, so pairs bound later stay aligned.
    if (more.size() % 2 == 1) {
      out.emplace_back("unknown");
    }
    return out;
  }
  // Takes no lock while the series is active; only the first recording, or the first after a drop
  // or reset, goes through State's mutex.
  Series& Live() const {
    if (!series_->active.load(std::memory_order_acquire)) {
      GetState()->Activate(series_);
    }
    return *series_;
  }

  // The order of these fields matters: `series_` is initialised last, from the two members above
  // it.
  std::shared_ptr<Family> family_;
  std::vector<std::string> pairs_;
  std::shared_ptr<Series> series_;
};

class counter final : public Counter, Bound {
 public:
  using Bound::Bound;
  std::shared_ptr<Counter> With(LabelPairs pairs) const override {
    return std::make_shared<counter>(family_, Bind(pairs));
  }
  // Add(0) activates the series too, which RegisterPrometheus uses to export counters at zero.
  void Add(double delta) override { Live().value.Add(delta); }
};

class gauge final : public Gauge, Bound {
 public:
  using Bound::Bound;
  std::shared_ptr<Gauge> With(LabelPairs pairs) const override {
    return std::make_shared<gauge>(family_, Bind(pairs));
  }
  void Set(double value) override { Live().value.Store(value); }
  // Continues from the kept level after a drop: with 3 requests open, the Add(-1) of one that ends
  // brings the series back at 2, not at -1.
  void Add(double delta) override { Live().value.Add(delta); }
};

class histogram final : public Histogram, Bound {
 public:
  using Bound::Bound;
  std::shared_ptr<Histogram> With(LabelPairs pairs) const override {
    return std::make_shared<histogram>(family_, Bind(pairs));
  }
  // Dereferences the cells unchecked, so this class may only be given families of type kHistogram.
  void Observe(double value) override { Live().histogram->Observe(value); }
};

std::shared_ptr<Family> NewFamily(std::string name, std::string help, prom::MetricType type,
                                  std::vector<std::string> labels,
                                  std::span<const double> buckets) {
  auto f = std::make_shared<Family>();
  f->desc = std::make_shared<const prom::Desc>(
      prom::Desc{std::move(name), std::move(help), type, std::move(labels)});
  // Copied, as the span may point into the caller's settings.
  f->buckets.assign(buckets.begin(), buckets.end());
  return f;
}

}  // namespace

// Names and values are sorted together by bytes, so the order of the labels does not matter:
// family "f" with code=200 and method=GET gives "f:200|GET|code|method". Without labels the id is
// "f:".
std::string buildMetricID(std::string_view family, const Labels& labels) {
  std::vector<std::string_view> parts;
  for (const auto& [name, value] : labels) {
    parts.push_back(name);
    parts.push_back(value);
  }
  std::sort(parts.begin(), parts.end());
  std::string id(family);
  id.push_back(':');
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) {
      id.push_back('|');
    }
    id += parts[i];
  }
  return id;
}

// A series without entrypoint and backend labels is never outdated, which keeps the four
// configuration metrics. For a backend "web" with the one server url "u1", a series with url "u2"
// is outdated, one with "u1" is not, and one without a url label stays as long as "web" exists.
bool isOutdated(const Labels& labels, const dynamicConfig& config) {
  auto find = [&](std::string_view name) -> const std::string* {
    for (const auto& [n, v] : labels) {
      if (n == name) {
        return &v;
      }
    }
    return nullptr;
  };
  if (const std::string* ep = find("entrypoint");
      ep != nullptr && !config.entrypoints.contains(*ep)) {
    return true;
  }
  const std::string* backend = find("backend");
  if (backend == nullptr) {
    return false;
  }
  auto it = config.backends.find(*backend);
  if (it == config.backends.end()) {
    return true;
  }
  const std::string* url = find("url");
  return url != nullptr && !it->second.contains(*url);
}

RegistryPtr RegisterPrometheus(const types::Prometheus& config) {
  std::span<const double> buckets = kDefaultBuckets;
  if (!config.Buckets.empty()) {
    buckets = std::span<const double>(config.Buckets.data(), config.Buckets.size());
  }
  using T = prom::MetricType;
  // The order of the names fixes the key layout in Family::Child and the order of the labels in a
  // snapshot.
  const std::vector<std::string> ep = {"code", "method", "protocol", "entrypoint"};
  const std::vector<std::string> be = {"code", "method", "protocol", "backend"};
  auto reloads = NewFamily("korvane_config_reloads_total", "Config reloads", T::kCounter, {}, {});
  auto reloadFailures = NewFamily("korvane_config_reloads_failure_total", "Config failure reloads",
                                  T::kCounter, {}, {});
  auto lastSuccess = NewFamily("korvane_config_last_reload_success", "Last config reload success",
                               T::kGauge, {}, {});
  auto lastFailure = NewFamily("korvane_config_last_reload_failure", "Last config reload failure",
                               T::kGauge, {}, {});
  auto epReqs = NewFamily("korvane_entrypoint_requests_total",
                          "How many HTTP requests processed on an entrypoint, partitioned by "
                          "status code, protocol, and method.",
                          T::kCounter, ep, {});
  auto epDuration = NewFamily("korvane_entrypoint_request_duration_seconds",
                              "How long it took to process the request on an entrypoint, "
                              "partitioned by status code, protocol, and method.",
                              T::kHistogram, ep, buckets);
  auto epOpen = NewFamily("korvane_entrypoint_open_connections",
                          "How many open connections exist on an entrypoint, partitioned by "
                          "method and protocol.",
                          T::kGauge, {"method", "protocol", "entrypoint"}, {});
  auto beReqs = NewFamily("korvane_backend_requests_total",
                          "How many HTTP requests processed on a backend, partitioned by status "
                          "code, protocol, and method.",
                          T::kCounter, be, {});
  auto beDuration = NewFamily("korvane_backend_request_duration_seconds",
                              "How long it took to process the request on a backend, partitioned "
                              "by status code, protocol, and method.",
                              T::kHistogram, be, buckets);
  auto beOpen = NewFamily("korvane_backend_open_connections",
                          "How many open connections exist on a backend, partitioned by method "
                          "and protocol.",
                          T::kGauge, {"method", "protocol", "backend"}, {});
  auto retries =
      NewFamily("korvane_backend_retries_total", "How many request retries happened on a backend.",
                T::kCounter, {"backend"}, {});
  auto serverUp = NewFamily("korvane_backend_server_up",
                            "Backend server is up, described by gauge value of 0 or 1.", T::kGauge,
                            {"backend", "url"}, {});

  auto reg = std::make_shared<standardRegistry>();
  reg->enabled = true;
  // The handles start without pairs. Their series, with empty label values, stay out of scrapes
  // until something records without binding labels.
  reg->configReloadsCounter = std::make_shared<counter>(reloads, std::vector<std::string>{});
  reg->configReloadsFailureCounter =
      std::make_shared<counter>(reloadFailures, std::vector<std::string>{});
  reg->lastConfigReloadSuccessGauge =
      std::make_shared<gauge>(lastSuccess, std::vector<std::string>{});
  reg->lastConfigReloadFailureGauge =
      std::make_shared<gauge>(lastFailure, std::vector<std::string>{});
  reg->entrypointReqsCounter = std::make_shared<counter>(epReqs, std::vector<std::string>{});
  reg->entrypointReqDurationHistogram =
      std::make_shared<histogram>(epDuration, std::vector<std::string>{});
  reg->entrypointOpenConnsGauge = std::make_shared<gauge>(epOpen, std::vector<std::string>{});
  reg->backendReqsCounter = std::make_shared<counter>(beReqs, std::vector<std::string>{});
  reg->backendReqDurationHistogram =
      std::make_shared<histogram>(beDuration, std::vector<std::string>{});
  reg->backendOpenConnsGauge = std::make_shared<gauge>(beOpen, std::vector<std::string>{});
  reg->backendRetriesCounter = std::make_shared<counter>(retries, std::vector<std::string>{});
  reg->backendServerUpGauge = std::make_shared<gauge>(serverUp, std::vector<std::string>{});
  // The configuration families are exported from the start.
  reg->configReloadsCounter->Add(0);
  reg->configReloadsFailureCounter->Add(0);
  reg->lastConfigReloadSuccessGauge->Set(0);
  reg->lastConfigReloadFailureGauge->Set(0);

  // Set before registering, so the collector can describe its families from the moment it is
  // registered.
  GetState()->SetDescribers({reloads, reloadFailures, lastSuccess, lastFailure, epReqs, epDuration,
                             epOpen, beReqs, beDuration, beOpen, retries, serverUp});
  auto st = prom::DefaultRegistry().Register(GetState());
  if (!st) {
    // The collector is one object per process, so a second call ends here as a normal case, with
    // the new families already in place. Other errors return null, which must not go into
    // NewMultiRegistry's list.
    if (!st.error().Is(&prom::kAlreadyRegistered)) {
      log::Errorf("Unable to register Korvane to Prometheus: %v", st.error());
      return nullptr;
    }
    log::Debug("Prometheus collector already registered.");
  }
  return reg;
}

void OnConfigurationUpdate(const types::Configurations& configurations) {
  dynamicConfig c;
  for (const auto& [provider, config] : configurations) {
    if (!config) {
      continue;
    }
    for (const auto& [name, frontend] : config->Frontends) {
      if (frontend) {
        // An entrypoint counts as present only if some frontend names it; once the last such
        // frontend is gone, its series become outdated.
        c.entrypoints.insert(frontend->EntryPoints.begin(), frontend->EntryPoints.end());
      }
    }
  }
  for (const auto& [provider, config] : configurations) {
    if (!config) {
      continue;
    }
    for (const auto& [name, backend] : config->Backends) {
      // When two providers define the same backend name, the one visited later decides: its urls
      // replace the earlier ones instead of joining them. A null backend keeps its name with no
      // urls, so only its series with a url label become outdated.
      auto& urls = c.backends[name];
      urls.clear();
      if (backend) {
        for (const auto& [serverName, server] : backend->Servers) {
          urls.insert(server.URL);
        }
      }
    }
  }
  // Swaps in the complete new set, so names missing from these configurations are forgotten.
  GetState()->SetDynamicConfig(std::move(c));
}

void PrometheusHandler::AddRoutes(mux::Router& router) {
  // Serves the same default registry in which RegisterPrometheus registers the collector.
  router.Methods({"GET"})->Path("/metrics")->Handler(prom::HandlerFor(prom::DefaultRegistry()));
}

// Unregistering lets the next RegisterPrometheus register the collector afresh. The state object
// itself lives on, and handles made earlier can still activate their series in it.
void resetPrometheusState() {
  GetState()->Reset();
  prom::DefaultRegistry().Unregister(GetState().get());
}

}  // namespace korvane::metrics
