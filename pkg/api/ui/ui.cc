/*
 * Answers the dashboard's JSON requests. AddRoutes copies the Handler once and the route closures
 * share that copy. Both cluster handlers follow one path: the blocking cluster call runs off the
 * worker and leaves its result in a shared slot, the coroutine resumes and checks it, and either
 * fail() sends a 500 or writeJSON() sends the rendered value. For metrics, parseMetrics() stands
 * between, reducing the stored records to a few totals by matching family names.
 */
#include "pkg/api/ui/ui.h"

#include <cmath>
#include <limits>

#include "korvane/api/stats.h"
#include "korvane/log/log.h"
#include "mux/mux.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/version/version.h"
#include "platform/http/core/handler.h"
#include "platform/http/core/off_worker.h"
#include "platform/http/core/status.h"
#include "platform/reflect/json.h"

namespace quorvessa::api::ui {
namespace {

namespace log = korvane::log;
namespace v1 = qvorch::v1;

constexpr std::string_view kConfigReloads = "korvane_config_reloads_total";
constexpr std::string_view kServerUp = "korvane_backend_server_up";
constexpr std::string_view kBackendRequests = "korvane_backend_requests_total";
constexpr std::string_view kEntrypointRequests = "korvane_entrypoint_requests_total";
// The status code totals come from this family's counts, while the entry point request total comes
// from the one above, so the two need not agree.
constexpr std::string_view kEntrypointDuration = "korvane_entrypoint_request_duration_seconds";
constexpr std::string_view kBackendDuration = "korvane_backend_request_duration_seconds";

// A count toward zero; a count beyond the integers (or not a number) is clamped, never left to
// the conversion.
int64_t truncate(double v) {
  // Tested first, since NaN compares false with both bounds below and would reach the cast.
  if (std::isnan(v)) {
    return 0;
  }
  // This is 2^63, which a double holds exactly; the largest int64_t, 2^63-1, has no double of its
  // own, so the test is >= against the next value up. Infinity is caught here as well.
  if (v >= 9.2233720368547748e18) {
    return std::numeric_limits<int64_t>::max();
  }
  if (v <= -9.2233720368547748e18) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(v);
}

// Answers 500 with the error's text, logged with `format`.
http::Task<void> fail(http::ResponseWriter& w, const char* format, const base::Error& err) {
  log::Errorf(format, err);
  // A local of this coroutine, so the text lives until the answer has been written.
  const std::string message = err.Message();
  co_await http::Error(w, message, http::StatusInternalServerError);
}

// The body is taken by reference across suspensions, so callers keep it in a named local until
// this finishes.
http::Task<void> writeJSON(http::ResponseWriter& w, const base::Result<std::string>& body) {
  if (!body) {
    // Nothing has been sent yet at this point, so a rendering error can still become a 500.
    co_await fail(w, "Error during rendering json: %v", body.error());
    co_return;
  }
  w.Header().Set("Content-Type", "application/json; charset=UTF-8");
  w.WriteHeader(http::StatusOK);
  (void)co_await w.Write(*body);
}

using Shared = std::shared_ptr<const Handler>;

http::Task<void> getClusterInformation(Shared h, http::ResponseWriter& w, http::Request&) {
  // The listing waits on the cluster: off the worker, whose other connections go on.
  auto nodes =
      std::make_shared<base::Result<std::vector<action::Node>>>(std::vector<action::Node>{});
  // A named function, moved in: g++ 12 may destroy a temporary of a co_await expression twice.
  std::function<void()> list = [h, nodes] {
    // h points to a const Handler, so each request runs Do on a copy of its own.
    action::ListNodes listing = h->listNodes;
    *nodes = listing.Do();
  };
  co_await http::RunOffWorker(std::move(list));
  // One dereference reaches the Result, two reach the list inside it.
  if (!*nodes) {
    co_await fail(w, "Error during list nodes: %v", nodes->error());
    co_return;
  }
  auto out = reflect::Map<apiNode>::Empty();
  for (const action::Node& n : **nodes) {
    // Filled by position, so the order must follow apiNode: the node's Status lands in State and
    // its Role in Type.
    out[n.ID] = apiNode{n.ID, n.Name, n.Status, n.Role, n.IsLeader, n.IP, n.CreatedAt};
  }
  const auto body = reflect::MarshalJSON(out);
  co_await writeJSON(w, body);
}

// The handle is taken by value, which keeps the shared Handler alive in the coroutine's frame
// while the read is pending.
http::Task<void> getMetrics(Shared h, http::ResponseWriter& w, http::Request&) {
  auto config = std::make_shared<base::Result<std::optional<v1::Config>>>(std::nullopt);
  std::function<void()> read = [h, config] { *config = h->cluster->GetMetricsConfig(); };
  co_await http::RunOffWorker(std::move(read));
  if (!*config) {
    co_await fail(w, "Error when getting metrics: %v", config->error());
    co_return;
  }
  // The read can succeed without finding a config, or find one with no data yet; both get the same
  // fixed message, before the parser would see empty text.
  if (!**config || (**config)->spec().data().empty()) {
    log::Error("Unable to get metrics.");
    co_await http::Error(w, "Unable to get metrics.", http::StatusInternalServerError);
    co_return;
  }
  auto metric = parseMetrics((**config)->spec().data());
  if (!metric) {
    co_await fail(w, "Error when parsing metrics: %v", metric.error());
    co_return;
  }
  const auto body = reflect::MarshalJSON(*metric);
  co_await writeJSON(w, body);
}

}  // namespace

void Handler::AddRoutes(mux::Router& router) const {
  // The copy is made here, so changing this Handler afterwards, exposeMetrics included, does not
  // affect routes already added.
  const Shared h = std::make_shared<Handler>(*this);
  router.Methods({"GET"})
      ->Path("/api/cluster")
      ->HandlerFunc([h](http::ResponseWriter& w, http::Request& r) {
        return getClusterInformation(h, w, r);
      });
  if (exposeMetrics) {
    router.Methods({"GET"})
        ->Path("/api/cluster/metrics")
        ->HandlerFunc(
            [h](http::ResponseWriter& w, http::Request& r) { return getMetrics(h, w, r); });
  }
  version::Handler{}.AddRoutes(router);
}

base::Result<Metric> parseMetrics(std::string_view data) {
  reflect::List<types::CollectedMetric> metrics;
  if (auto st = reflect::UnmarshalJSON(data, metrics); !st) {
    return st.error();
  }
  Metric m;
  m.Time = korvane::api::NowText();
  m.ConfigReloads = getCountValue(kConfigReloads, metrics);
  m.ServerUp = getCountValue(kServerUp, metrics);
  m.TotalRequestBackend = getCountValue(kBackendRequests, metrics);
  m.TotalRequestEntrypoint = getCountValue(kEntrypointRequests, metrics);
  m.TotalStatusCodeCount = getTotalStatusCount(metrics);
  m.AverageResponseTimeSec = getAverageValue(kBackendDuration, metrics);
  return m;
}

int64_t getCountValue(std::string_view familyName, const std::vector<types::CollectedMetric>& m) {
  int64_t sum = 0;
  for (const auto& c : m) {
    if (c.FamilyName == familyName) {
      // Each record is cut before adding: 2.9 and 3.9 give 2 + 3 = 5, not 6.
      sum += truncate(c.Count);
    }
  }
  return sum;
}

double getAverageValue(std::string_view familyName, const std::vector<types::CollectedMetric>& m) {
  for (const auto& c : m) {
    if (c.FamilyName == familyName) {
      // Later records are neither averaged in nor weighted by their counts: averages of 0.25 and 9
      // give 0.25.
      return c.Avg;
    }
  }
  return 0;
}

reflect::Map<int64_t> getTotalStatusCount(const std::vector<types::CollectedMetric>& m) {
  auto out = reflect::Map<int64_t>::Empty();
  for (const auto& c : m) {
    if (c.FamilyName == kEntrypointDuration) {
      // Records that differ only in other labels meet under one code: 3.7 and 2.2 for "200" add up
      // to 5.
      out[getLabelByName("code", c.Labels)] += truncate(c.Count);
    }
  }
  return out;
}

std::string getLabelByName(std::string_view name, const std::vector<types::LabelPair>& labels) {
  for (const auto& l : labels) {
    if (l.Name == name) {
      return l.Value;
    }
  }
  return {};
}

}  // namespace quorvessa::api::ui
