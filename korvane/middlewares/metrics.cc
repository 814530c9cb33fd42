#include "korvane/middlewares/metrics.h"

#include <chrono>

#include "korvane/log/log.h"
#include "korvane/middlewares/response_recorder.h"
#include "platform/base/utf8.h"

namespace korvane::middlewares {

namespace {

// The fixed label values; "OTHER" and "NON_UTF8_HTTP_METHOD" stand for every other method.
constexpr std::string_view kMethods[] = {"GET",
                                         "HEAD",
                                         "POST",
                                         "PUT",
                                         "DELETE",
                                         "CONNECT",
                                         "OPTIONS",
                                         "TRACE",
                                         "PATCH",
                                         "OTHER",
                                         "NON_UTF8_HTTP_METHOD"};
constexpr size_t kOther = 9;
constexpr size_t kNonUTF8 = 10;
constexpr std::string_view kProtocols[] = {"http", "websocket", "sse"};

size_t MethodIndex(const http::Request& r) {
  const std::string& m = r.Method();
  for (size_t i = 0; i < kOther; i++) {
    if (m == kMethods[i]) {
      return i;
    }
  }
  if (!base::utf8::Valid(m)) {
    log::Warnf("Invalid HTTP method encoding: %s", m);
    return kNonUTF8;
  }
  return kOther;
}

// Whether the first value of the header holds `token` among its comma-separated parts.
bool containsHeader(std::string_view first, std::string_view token) {
  if (first.size() < token.size()) {
    return false;  // most requests: no such header, or "*/*"
  }
  while (true) {
    size_t comma = first.find(',');
    std::string_view part = first.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) {
      part.remove_prefix(1);
    }
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) {
      part.remove_suffix(1);
    }
    if (part.size() == token.size() && http::EqualFold(part, token)) {
      return true;
    }
    if (comma == std::string_view::npos) {
      return false;
    }
    first.remove_prefix(comma + 1);
  }
}

size_t ProtocolIndex(const http::Request& r) {
  if (containsHeader(r.Header.Get(http::KnownHeader::kConnection), "upgrade") &&
      containsHeader(r.Header.Get(http::KnownHeader::kUpgrade), "websocket")) {
    return 1;
  }
  // Accept has no slot of its own in the map: its first value is found by name, the length and
  // first letter telling most other fields apart at once.
  for (const auto& f : r.Header.Fields()) {
    if (f.Key.size() == 6 && (f.Key[0] | 0x20) == 'a' && http::EqualFold(f.Key, "Accept")) {
      return containsHeader(f.Value, "text/event-stream") ? 2 : 0;
    }
  }
  return 0;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

std::string_view getMethod(const http::Request& r) { return kMethods[MethodIndex(r)]; }
std::string_view getRequestProtocol(const http::Request& r) { return kProtocols[ProtocolIndex(r)]; }

// The handles of one method and protocol, and those with a code besides, per code: a few codes
// per recorder, kept in a small table; a code that finds the table full binds its own.
struct metricsMiddleware::Labelled {
  struct Handles {
    std::shared_ptr<metrics::Counter> counter;
    std::shared_ptr<metrics::Histogram> histogram;
  };
  struct Slot {
    std::atomic<int> code{0};
    std::atomic<Handles*> handles{nullptr};
  };

  std::shared_ptr<metrics::Gauge> gauge;
  // The requests in progress of this label set. The gauge is set from it rather than moved by
  // steps: a back-end that forgets a series and stores it again from zero (a scrape dropped
  // it) then still shows the true count, never one below zero.
  std::atomic<int64_t> inFlight{0};
  std::shared_ptr<metrics::Counter> counter;
  std::shared_ptr<metrics::Histogram> histogram;
  std::array<Slot, 16> slots;

  ~Labelled() {
    for (Slot& s : slots) {
      delete s.handles.load();
    }
  }

  // Moves the count by `delta` and sets the gauge from it. Two changes may set the gauge in the
  // other order than they counted: whoever set it looks again, so the last value set is the count.
  void Move(int64_t delta) {
    int64_t now = inFlight.fetch_add(delta) + delta;
    gauge->Set(static_cast<double>(now));
    for (int64_t again; (again = inFlight.load()) != now; now = again) {
      gauge->Set(static_cast<double>(again));
    }
  }

  Handles Bind(int code) const {
    std::string text = std::to_string(code);
    const std::string_view pair[] = {"code", text};
    return {counter->With(pair), histogram->With(pair)};
  }

  // The cached handles for `code`, or null when they cannot be cached (yet).
  Handles* For(int code) {
    if (code == 0) {
      return nullptr;
    }
    size_t h = static_cast<size_t>(code);
    for (size_t i = 0; i < slots.size(); i++) {
      Slot& s = slots[(h + i) % slots.size()];
      int c = s.code.load(std::memory_order_acquire);
      if (c == 0 && s.code.compare_exchange_strong(c, code, std::memory_order_acq_rel)) {
        auto* made = new Handles(Bind(code));
        s.handles.store(made, std::memory_order_release);
        return made;
      }
      if (c == code) {
        return s.handles.load(std::memory_order_acquire);
      }
    }
    return nullptr;
  }
};

metricsMiddleware::metricsMiddleware(std::shared_ptr<metrics::Counter> reqsCounter,
                                     std::shared_ptr<metrics::Histogram> reqDurationHistogram,
                                     std::shared_ptr<metrics::Gauge> openConnsGauge,
                                     std::array<std::string, 2> baseLabels)
    : reqsCounter(std::move(reqsCounter)),
      reqDurationHistogram(std::move(reqDurationHistogram)),
      openConnsGauge(std::move(openConnsGauge)),
      baseLabels(std::move(baseLabels)) {}

metricsMiddleware::~metricsMiddleware() {
  for (auto& l : labelled_) {
    delete l.load();
  }
}

metricsMiddleware::Labelled& metricsMiddleware::For(size_t method, size_t protocol) {
  std::atomic<Labelled*>& slot = labelled_[method * 3 + protocol];
  Labelled* l = slot.load(std::memory_order_acquire);
  if (l != nullptr) {
    return *l;
  }
  const std::string_view labels[] = {
      "method", kMethods[method], "protocol", kProtocols[protocol], baseLabels[0], baseLabels[1]};
  auto made = std::make_unique<Labelled>();
  made->gauge = openConnsGauge->With(labels);
  made->counter = reqsCounter->With(labels);
  made->histogram = reqDurationHistogram->With(labels);
  if (slot.compare_exchange_strong(l, made.get(), std::memory_order_acq_rel)) {
    return *made.release();
  }
  return *l;
}

http::Task<void> metricsMiddleware::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                              http::Handler& next) {
  Labelled& l = For(MethodIndex(r), ProtocolIndex(r));
  // The gauge counts the requests in progress of its own label set, so that a series never
  // keeps a count that belongs to another one.
  openConns.Add(1);
  l.Move(1);
  struct Leave {
    metricsMiddleware& m;
    Labelled& l;
    ~Leave() {
      m.openConns.Add(-1);
      l.Move(-1);
    }
  } leave{*this, l};

  auto start = std::chrono::steady_clock::now();
  responseRecorder recorder(w);
  co_await next.ServeHTTP(recorder, r);
  double seconds = Seconds(std::chrono::steady_clock::now() - start);
  if (Labelled::Handles* h = l.For(recorder.statusCode)) {
    h->counter->Add(1);
    h->histogram->Observe(seconds);
  } else {
    Labelled::Handles bound = l.Bind(recorder.statusCode);
    bound.counter->Add(1);
    bound.histogram->Observe(seconds);
  }
}

std::shared_ptr<ChainedHandler> NewEntryPointMetricsMiddleware(const metrics::Registry& registry,
                                                               std::string_view entryPointName) {
  return std::make_shared<metricsMiddleware>(
      registry.EntrypointReqsCounter(), registry.EntrypointReqDurationHistogram(),
      registry.EntrypointOpenConnsGauge(),
      std::array<std::string, 2>{"entrypoint", std::string(entryPointName)});
}

std::shared_ptr<ChainedHandler> NewBackendMetricsMiddleware(const metrics::Registry& registry,
                                                            std::string_view backendName) {
  return std::make_shared<metricsMiddleware>(
      registry.BackendReqsCounter(), registry.BackendReqDurationHistogram(),
      registry.BackendOpenConnsGauge(),
      std::array<std::string, 2>{"backend", std::string(backendName)});
}

MetricsRetryListener::MetricsRetryListener(const metrics::Registry& retryMetrics,
                                           std::string backendName)
    : retries_(retryMetrics.BackendRetriesCounter()->With({"backend", backendName})) {}

void MetricsRetryListener::Retried(const http::Request&, int) { retries_->Add(1); }

std::shared_ptr<MetricsRetryListener> NewMetricsRetryListener(const metrics::Registry& retryMetrics,
                                                              std::string backendName) {
  return std::make_shared<MetricsRetryListener>(retryMetrics, std::move(backendName));
}

}  // namespace korvane::middlewares
