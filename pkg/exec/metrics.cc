/*
 * Gathers the metrics of the worker nodes in cycles and stores one merged list in the cluster.
 * Start reads the address and runs a first cycle with retries; Wait, which needs a successful
 * Start, then begins a cycle on each tick. A cycle lists the nodes, lets one routine per reachable
 * node fetch and convert its series, merges what arrived in aggregate and stores the JSON.
 * Controller and routines share one Shared object, whose pool is stopped before each new cycle and
 * before the controller goes.
 */
#include "pkg/exec/metrics.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>

#include "korvane/log/log.h"
#include "korvane/safe/routine.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/ip/ip.h"
#include "platform/base/backoff.h"
#include "platform/base/chan.h"
#include "platform/base/fmt.h"
#include "platform/base/timer.h"
#include "platform/base/waitgroup.h"
#include "platform/http/client/client.h"
#include "platform/http/core/status.h"
#include "platform/http/core/url.h"
#include "platform/reflect/json.h"

namespace quorvessa::exec {

namespace log = korvane::log;
namespace prom = clients::prometheus;

namespace {

constexpr std::string_view kFamilyPrefix = "korvane_";
constexpr std::string_view kBackendPrefix = "korvane_backend_";
// The families a node answer may hand over; the proxy exposes a fixed set far below it.
constexpr size_t kMaxFamilies = 1024;

class clientMetrics final : public MetricsCluster {
 public:
  explicit clientMetrics(std::shared_ptr<core::ClusterClient> c) : c_(std::move(c)) {}
  base::Result<std::vector<v1::Node>> listDataNodes() override {
    return c_->listNodes({v1::WORKER}, "", std::nullopt);
  }
  base::Status storeMetrics(std::string data) override {
    auto id = c_->createOrUpdateConfig(std::string(core::kMetricsConfigName), {}, std::move(data));
    if (!id) {
      return id.error();
    }
    return base::Ok();
  }

 private:
  std::shared_ptr<core::ClusterClient> c_;
};

}  // namespace

// Outside the file's anonymous namespace: the controller's shared state holds one.
// Calls `fn` when the last copy goes: a routine's count is given back even when its thread
// never started.
class OnRelease {
 public:
  // `fn` must be callable, as the destructor runs it unchecked. Copying is deleted so that it runs
  // once; several holders share one object through a shared pointer.
  explicit OnRelease(std::function<void()> fn) : fn_(std::move(fn)) {}
  OnRelease(const OnRelease&) = delete;
  OnRelease& operator=(const OnRelease&) = delete;
  ~OnRelease() { fn_(); }

 private:
  std::function<void()> fn_;
};

// Background routines started as a group and stopped as a group: Stop cancels the context they
// were given and waits for every one. Unlike the engine's pool it keeps nothing of a routine
// that returned, as each cycle starts routines of its own.
class routineGroup {
 public:
  routineGroup() { renew(); }
  ~routineGroup() { Stop(); }

  void Go(std::function<void(const base::Context&)> fn) {
    // Only mu_ is taken, not runMu_: a routine of the group may start others while Stop is
    // waiting, and would block for ever on a lock that Stop holds until that routine ends.
    std::lock_guard lock(mu_);
    wg_->Add(1);
    auto r = std::make_shared<Routine>(std::make_shared<OnRelease>([wg = wg_] { wg->Done(); }),
                                       ctx_, std::move(fn));
    korvane::safe::Go([r] { r->fn(r->ctx); });
  }

  // The context routines started now are given.
  base::Context Ctx() const {
    std::lock_guard lock(mu_);
    return ctx_;
  }

  void Stop() {
    // Must not be reached from a routine of the group, which would then wait for its own end.
    std::unique_lock run(runMu_);
    {
      std::lock_guard lock(mu_);
      cancel_();
    }
    // Waits without mu_, so that running routines can still call Go and Ctx. A routine started
    // meanwhile gets the cancelled context and is waited for as well, as long as the one that
    // started it is still counted.
    wg_->Wait();
    std::lock_guard lock(mu_);
    // A fresh context makes the group usable again; with the old one every later routine would
    // start cancelled.
    renew();
  }

 private:
  void renew() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // What a routine holds is let go before its count is given back (members go in reverse
  // order), so that Stop also waits for what the routine's function holds.
  struct Routine {
    std::shared_ptr<OnRelease> done;
    base::Context ctx;
    std::function<void(const base::Context&)> fn;
  };

  std::mutex runMu_;       // serialises Stop
  mutable std::mutex mu_;  // guards ctx_ and cancel_
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<base::WaitGroup> wg_ = std::make_shared<base::WaitGroup>();
};

namespace {

// With is_transparent, and std::equal_to<> beside it, the map in aggregate is searched by
// string_view without building a string for each lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// "[name:"code" value:"200" name:"method" value:"GET"]", for the duplicate warning.
std::string LabelsText(const reflect::List<types::LabelPair>& labels) {
  std::string out = "[";
  for (const types::LabelPair& l : labels) {
    if (out.size() > 1) {
      out.push_back(' ');
    }
    out += base::Sprintf("name:%q value:%q", l.Name, l.Value);
  }
  out.push_back(']');
  return out;
}

}  // namespace

struct MetricsController::Shared {
  std::string prometheusAddress;
  std::shared_ptr<MetricsCluster> cluster;
  std::shared_ptr<http::Client> client;
  routineGroup pool;
  std::mutex mu;                            // guards timeoutCtx
  std::optional<base::Context> timeoutCtx;  // of the current or last cycle
  std::atomic<bool> contextDone{false};
};

namespace {

using Shared = MetricsController::Shared;

// Waits until `a` or `b` ends; whether it was `a`.
bool EndsFirst(const base::Context& a, const base::Context& b) {
  bool first = false;
  base::Select().Recv(a.Done(), [&](auto) { first = true; }).Recv(b.Done(), [](auto) {}).Wait();
  return first;
}

struct fetched {
  std::vector<prom::ScrapedFamily> families;
};

// GET "/metrics" of the node at `host` ("ip:port"), its families into `out`, at most
// kMaxFamilies of them; cut short when `ctx` ends.
base::Status decodeContent(const http::Client& client, const base::Context& ctx,
                           const std::string& host, std::vector<prom::ScrapedFamily>& out) {
  const std::string url = base::Sprintf("http://%s/metrics", host);
  auto u = http::Parse(url);
  if (!u) {
    return base::Errorf("creating GET request for URL %q failed: %v", url, u.error());
  }
  http::Request req;
  req.SetMethod("GET");
  req.SetURL(*u);
  req.SetContext(ctx);
  req.Header.Set("Accept", MetricsController::kAccept);

  base::Status st = base::Ok();
  std::exception_ptr thrown;
  // The exchange and the reads run on this routine's own executor, so that parsing a large
  // answer holds up no one else.
  boost::asio::io_context io;
  // The coroutine uses this function's locals by reference, which holds because io.run() below
  // does not return before it has finished.
  boost::asio::co_spawn(
      io,
      [&]() -> http::Task<void> {
        auto res = co_await client.DoAsync(req);
        if (!res) {
          st = base::Errorf("executing GET request for URL %q failed: %v", url, res.error());
          co_return;
        }
        // Declared once there is a response, so every later exit closes the body, error returns
        // included. A failed close is logged and leaves `st` alone.
        struct Closer {
          http::Response& res;
          const std::string& url;
          ~Closer() {
            if (auto c = res.Body->Close(); !c) {
              log::Warnf("Unable to close the body for the request on the URL %q: %v", url,
                         c.error());
            }
          }
        } closer{*res, url};
        if (res->StatusCode != 200) {
          std::string status = res->Status;
          if (status.empty()) {
            status = base::Sprintf("%d %s", res->StatusCode, http::StatusText(res->StatusCode));
          }
          st = base::Errorf("GET request for URL %q returned HTTP status %s", url, status);
          co_return;
        }
        auto parser = prom::ParserFor(res->Header.Get("Content-Type"));
        bool overflow = false;
        prom::FamilySink sink = [&](prom::ScrapedFamily&& f) {
          // The parser may hand over several families from one read, so the limit is checked per
          // family: the 1024th is kept, the 1025th only sets the flag, and the loop then reads no
          // further.
          if (out.size() >= kMaxFamilies) {
            overflow = true;
            return;
          }
          out.push_back(std::move(f));
        };
        std::optional<base::Error> parseErr;
        std::string buf(32 << 10, '\0');
        while (!overflow) {
          auto n = co_await res->Body->Read(std::span<char>(buf.data(), buf.size()));
          if (!n) {
            // End of input is the normal way out. Finish gets the sink too and can still add
            // families, which is why the overflow is looked at after the loop.
            if (!n.error().Is(base::ErrEOF)) {
              parseErr = n.error();
            } else if (auto f = parser->Finish(sink); !f) {
              parseErr = f.error();
            }
            break;
          }
          if (auto f = parser->Feed(std::string_view(buf.data(), *n), sink); !f) {
            parseErr = f.error();
            break;
          }
        }
        if (overflow) {
          parseErr = base::Errorf("more than %d metric families", kMaxFamilies);
        }
        if (parseErr) {
          // Families parsed before the error stay in `out`, and collect uses them. An answer of
          // 1500 families therefore gives 1024 and an error.
          st = base::Errorf("unable to parse metrics from node %q: %v", host, *parseErr);
        }
      },
      [&](std::exception_ptr e) {
        // An exception is carried out of the executor and rethrown by the calling function once
        // run() has returned; stop() lets it return even if other work is still queued.
        thrown = e;
        io.stop();
      });
  io.run();
  if (thrown) {
    std::rethrow_exception(thrown);
  }
  return st;
}

// One node's series of the cycle `ctx`, added to `collected` unless the cycle ended first.
void collect(const Shared& s, const base::Context& ctx, const std::string& host,
             collectedMetrics& collected) {
  auto result = std::make_shared<fetched>();
  auto [decoding, cancel] = base::WithCancel(base::Background());
  auto done = std::make_shared<OnRelease>(cancel);
  korvane::safe::Go([client = s.client, ctx, host, result, done]() mutable {
    if (auto st = decodeContent(*client, ctx, host, result->families); !st) {
      log::Debugf("Unable to get metrics from node %q: %v", host, st.error());
    }
    // Before `done` ends the wait: the controller may go as soon as the collection ends.
    client.reset();
  });
  // With this copy gone only the routine holds `done`; keeping it would make the wait below
  // endless.
  done.reset();
  // The fetch ends with the cycle, and is waited for even then: no fetch outlives its routine,
  // and so none outlives the controller.
  base::Select().Recv(decoding.Done(), [](auto) {}).Wait();
  if (ctx.Ended()) {
    return;
  }
  NodeMetrics metrics;
  for (const prom::ScrapedFamily& f : result->families) {
    if (!f.Name.starts_with(kFamilyPrefix)) {
      continue;
    }
    for (const prom::ScrapedMetric& m : f.Metrics) {
      auto entry = computeCollectedMetric(f.Name, f.Type, m);
      if (!entry) {
        log::Warnf("Metrics %q get from host %s not correctly processed: %v", f.Name, host,
                   entry.error());
        continue;
      }
      // The first value for a key stays and a repeated one is only reported; try_emplace leaves
      // the new value unmoved in that case.
      auto [it, added] = metrics.try_emplace(std::move(entry->first), std::move(entry->second));
      if (!added) {
        log::Warnf("Metrics %q get from host %s has duplicated values for labels %s.", f.Name, host,
                   LabelsText(it->second.Labels));
      }
    }
  }
  // A node without a usable series adds nothing, so an empty list in runCycle means that no node
  // had any.
  if (!metrics.empty()) {
    collected.add(std::move(metrics));
  }
}

base::Status runCycle(const std::shared_ptr<Shared>& s, const base::Context& ctx) {
  auto nodes = s->cluster->listDataNodes();
  if (!nodes) {
    return base::Errorf("unable to get data nodes: %v", nodes.error());
  }
  if (nodes->empty()) {
    return base::Ok();
  }
  // Each cycle has a list of its own: collections of an abandoned cycle that end late add to
  // theirs, never to a later cycle's.
  auto collected = std::make_shared<collectedMetrics>();
  collected->init(nodes->size());
  auto [collecting, cancel] = base::WithCancel(base::Background());
  auto walked = std::make_shared<OnRelease>(cancel);
  // The walk is a routine of the pool, so that stopping the pool waits for it.
  s->pool.Go([s, nodes = std::move(*nodes), ctx, collected, walked](const base::Context&) {
    auto started = std::make_shared<base::WaitGroup>();
    for (const v1::Node& node : nodes) {
      // A cycle that ended starts no more collections.
      if (ctx.Ended()) {
        break;
      }
      // The parts are simply joined, so the configured address must begin with the colon: worker1
      // and :4646 give worker1:4646. The hostname is a second candidate when the node has a
      // description.
      std::vector<std::string> candidates{node.status().addr() + s->prometheusAddress};
      if (node.has_description()) {
        candidates.push_back(node.description().hostname() + s->prometheusAddress);
      }
      auto peer = ip::GetValidPeer(candidates);
      if (!peer) {
        log::Debugf("Unable to reach node %v to get its metrics: %v", candidates, peer.error());
        continue;
      }
      started->Add(1);
      auto done = std::make_shared<OnRelease>([started] { started->Done(); });
      s->pool.Go([s, ctx, host = *peer, collected, done](const base::Context&) {
        collect(*s, ctx, host, *collected);
      });
    }
    started->Wait();
  });
  walked.reset();
  // A cycle that ran out of time stores nothing rather than a summary of some nodes; it is not
  // reported as an error, so Start does not retry it.
  if (EndsFirst(ctx, collecting)) {
    return base::Ok();
  }
  std::vector<NodeMetrics> perNode = collected->get();
  // Keeps the stored summary instead of replacing it with an empty one.
  if (perNode.empty()) {
    return base::Ok();
  }
  reflect::List<types::CollectedMetric> summary(aggregate(perNode));
  auto data = reflect::MarshalJSON(summary);
  if (!data) {
    return base::Errorf("unable to aggregate cluster metrics: %v", data.error());
  }
  if (auto st = s->cluster->storeMetrics(std::move(*data)); !st) {
    return base::Errorf("unable to store cluster metrics: %v", st.error());
  }
  return base::Ok();
}

}  // namespace

std::shared_ptr<MetricsCluster> NewMetricsCluster(std::shared_ptr<core::ClusterClient> client) {
  return std::make_shared<clientMetrics>(std::move(client));
}

void collectedMetrics::init(size_t nodes) {
  std::unique_lock lock(lock_);
  metrics_.clear();
  metrics_.reserve(nodes);
}

void collectedMetrics::add(NodeMetrics metrics) {
  std::unique_lock lock(lock_);
  metrics_.push_back(std::move(metrics));
}

std::vector<NodeMetrics> collectedMetrics::get() const {
  std::shared_lock lock(lock_);
  return metrics_;
}

// The family korvane_requests_total with code 200 and method GET gives
// korvane_requests_total-code_200-method_GET. Labels must come sorted, or one series could get
// different keys on different nodes, and aggregate relies on the first '-' to find the family
// again.
std::string seriesKey(std::string_view family, const reflect::List<types::LabelPair>& labels) {
  std::string key(family);
  for (const types::LabelPair& l : labels) {
    key.push_back('-');
    key += l.Name;
    key.push_back('_');
    key += l.Value;
  }
  return key;
}

base::Result<std::pair<std::string, types::CollectedMetric>> computeCollectedMetric(
    std::string_view family, prom::FamilyType type, const prom::ScrapedMetric& metric) {
  types::CollectedMetric m;
  m.FamilyName = std::string(family);
  switch (type) {
    case prom::FamilyType::kCounter:
    case prom::FamilyType::kGauge:
      m.Count = metric.Value;
      break;
    case prom::FamilyType::kHistogram:
      m.Count = static_cast<double>(metric.SampleCount);
      m.Sum = metric.SampleSum;
      break;
    default:
      return base::Errorf("metric type %q not yet supported", prom::FamilyTypeName(type));
  }
  if (!metric.Labels.empty()) {
    m.Labels.reserve(metric.Labels.size());
    for (const prom::LabelPair& l : metric.Labels) {
      m.Labels.push_back({l.Name, l.Value});
    }
    // Makes the key independent of the order in which a node writes its labels; the sort is
    // stable, so labels of one name keep theirs.
    std::stable_sort(
        m.Labels.begin(), m.Labels.end(),
        [](const types::LabelPair& a, const types::LabelPair& b) { return a.Name < b.Name; });
  }
  std::string key = seriesKey(family, m.Labels);
  return std::pair{std::move(key), std::move(m)};
}

// False for the five families whose value is taken from one node instead of summed. The whole key
// is compared, so a name followed by labels does not match; backend keys match because aggregate
// has already cut them to their family.
bool isAggregated(std::string_view key) {
  static constexpr std::string_view kFromOneNode[] = {
      "korvane_config_reloads_total",
      "korvane_config_last_reload_failure",
      "korvane_backend_server_up",
      "korvane_config_last_reload_success",
      "korvane_config_reloads_failure_total",
  };
  return std::find(std::begin(kFromOneNode), std::end(kFromOneNode), key) == std::end(kFromOneNode);
}

std::vector<types::CollectedMetric> aggregate(const std::vector<NodeMetrics>& nodes) {
  std::unordered_map<std::string, types::CollectedMetric, StringHash, std::equal_to<>> result;
  for (const NodeMetrics& node : nodes) {
    for (const auto& [seriesKey, metric] : node) {
      std::string_view key = seriesKey;
      const types::CollectedMetric* entry = &metric;
      types::CollectedMetric backend;
      if (key.starts_with(kBackendPrefix)) {
        // Backend series are merged across all their labels:
        // korvane_backend_requests_total-code_200-method_GET becomes
        // korvane_backend_requests_total, and the copy carries no labels. A key without '-' stays
        // whole, as find then returns npos.
        key = key.substr(0, key.find('-'));
        backend.FamilyName = metric.FamilyName.substr(0, metric.FamilyName.find('-'));
        backend.Count = metric.Count;
        backend.Sum = metric.Sum;
        backend.Avg = metric.Avg;
        entry = &backend;
      }
      const bool summed = isAggregated(key);
      auto it = result.find(key);
      if (it != result.end() && summed) {
        // Two nodes with Count 2 and 3 and Sum 1.0 and 1.5 for one key give Count 5, Sum 2.5 and,
        // below, Avg 0.5.
        it->second.Count += entry->Count;
        it->second.Sum += entry->Sum;
      } else if (it != result.end()) {
        // The value seen last wins, and the nodes come in the order in which their collections
        // finished.
        it->second = *entry;
      } else {
        it = result.emplace(std::string(key), *entry).first;
      }
      if (summed && it->second.Count > 1) {
        it->second.Avg = it->second.Sum / it->second.Count;
      }
    }
  }
  std::vector<types::CollectedMetric> out;
  out.reserve(result.size());
  for (auto& [key, metric] : result) {
    out.push_back(std::move(metric));
  }
  return out;
}

MetricsController::MetricsController(v1::Task task, std::shared_ptr<MetricsCluster> cluster,
                                     const qvorch::exec::ConfigGetter* configGetter)
    : task_(std::move(task)), configGetter_(configGetter) {
  shared_ = std::make_shared<Shared>();
  shared_->cluster = std::move(cluster);
}

// The routines hold the shared state too. Stopping them while the controller still holds it keeps
// the last reference out of a routine, where the pool's destructor would wait for that very
// routine.
MetricsController::~MetricsController() { shared_->pool.Stop(); }

base::Status MetricsController::initMetricController() {
  if (task_.spec().resources_size() != 1) {
    return base::NewError("unable to get metrics configuration");
  }
  if (configGetter_ == nullptr) {
    return base::NewError("unable to get metrics configuration: no config getter");
  }
  const std::string& id = task_.spec().resources(0).id();
  auto config = configGetter_->Get(id);
  if (!config) {
    return base::Errorf("unable to get metrics configuration: %v", config.error());
  }
  if (*config == nullptr) {
    return base::Errorf("unable to get metrics configuration: config %s not found", id);
  }
  types::BootstrapAPIConfiguration api;
  if (auto st = reflect::UnmarshalJSON((*config)->spec().data(), api); !st) {
    return base::Errorf("unable to unmarshal configuration %q", st.error().Message());
  }
  // A missing metrics section and an empty address both lead to :4646.
  prometheusAddress = api.Metrics && !api.Metrics->Address.empty() ? api.Metrics->Address : ":4646";
  shared_->prometheusAddress = prometheusAddress;
  initialized_ = true;
  return base::Ok();
}

base::Status MetricsController::computeMetrics(const base::Context& ctx) {
  // Runs one cycle without Start: the address is taken from the member as it is now, and the
  // client is made if there is none.
  shared_->prometheusAddress = prometheusAddress;
  if (shared_->client == nullptr) {
    shared_->client = newClient();
  }
  return runCycle(shared_, ctx);
}

std::shared_ptr<http::Client> MetricsController::newClient() {
  http::TransportOptions o;
  o.DialTimeout = std::chrono::seconds(10);
  o.KeepAlive = std::chrono::seconds(10);
  o.TLSHandshakeTimeout = std::chrono::seconds(10);
  o.IdleConnTimeout = std::chrono::seconds(20);
  // Each fetch runs on an executor of its own that ends with it: a connection could not be
  // used again anyway.
  o.DisableKeepAlives = true;
  auto client = std::make_shared<http::Client>();
  if (auto t = http::Transport::New(o)) {
    client->Transport = *t;
  }
  client->Timeout = std::chrono::seconds(120);
  return client;
}

base::Status MetricsController::Start(const base::Context& ctx) {
  if (auto st = initMetricController(); !st) {
    log::Errorf("Unable to initialize cluster metrics: %v", st.error());
    // The failure shows up in Wait, which returns an error because initialized_ is still false.
    return base::Ok();
  }
  shared_->client = newClient();
  // `first` has no time limit of its own; `release` cancels it when Start returns. That reads as
  // cancelled, not as a missed deadline, so it does not by itself make the first tick warn.
  auto [first, cancel] = base::WithCancel(ctx);
  OnRelease release(cancel);
  {
    std::lock_guard lock(shared_->mu);
    shared_->timeoutCtx = first;
  }
  // The waits grow by half each time, from 500 ms to 750 ms and 1125 ms, before the random spread
  // of up to 50 percent, and stop growing at 60 s.
  base::ExponentialBackOff b;
  b.InitialInterval = std::chrono::milliseconds(500);
  b.RandomizationFactor = 0.5;
  b.Multiplier = 1.5;
  b.MaxInterval = std::chrono::seconds(60);
  b.MaxElapsedTime = firstCycleRetryTime;
  auto op =
      korvane::safe::OperationWithRecover([s = shared_, first] { return runCycle(s, first); });
  auto st = base::RetryNotify(
      op, b,
      [](const base::Error&, base::Duration wait) {
        log::Warnf("Error computing cluster metrics, retrying in %s", wait);
      },
      ctx);
  if (!st) {
    // Giving up on the first cycle does not fail the task; the ticks in Wait try again.
    log::Errorf("Unable to compute cluster metrics: %v", st.error());
  }
  return base::Ok();
}

base::Status MetricsController::Wait(const base::Context& ctx) {
  if (!initialized_) {
    return base::NewError("metrics controller is not initialized");
  }
  std::shared_ptr<Shared> s = shared_;
  base::Ticker ticker(period);
  for (bool done = false; !done;) {
    base::Select()
        .Recv(ctx.Done(), [&](auto) { done = true; })
        .Recv(ticker.C(),
              [&](auto) {
                {
                  // Looks at the previous cycle, so a timeout is reported on the tick after it; a
                  // cycle that ended in time was cancelled, not timed out, and gives no warning.
                  std::lock_guard lock(s->mu);
                  if (s->timeoutCtx && s->timeoutCtx->Err() &&
                      s->timeoutCtx->Err()->Is(base::ErrDeadlineExceeded)) {
                    log::Warn("Unable to parse metrics in the allowed time.");
                  }
                }
                // Ends the previous cycle and waits for its routines, so two cycles never overlap;
                // this loop takes neither a tick nor the end of `ctx` in the meantime.
                s->pool.Stop();
                s->pool.Go([s, timeout = cycleTimeout](const base::Context& routine) {
                  // Derived from the routine's context, so that stopping the pool also ends
                  // the cycle.
                  auto [cycle, cancel] = base::WithTimeout(routine, timeout);
                  {
                    std::lock_guard lock(s->mu);
                    s->timeoutCtx = cycle;
                  }
                  if (auto st = runCycle(s, cycle); !st) {
                    log::Warnf("Error during metrics computing: %v", st.error());
                  }
                  // Ends the cycle's context as soon as its work is over, without leaving it to
                  // run into its deadline, which a later tick would report as a timeout.
                  cancel();
                });
              })
        .Wait();
  }
  s->contextDone = true;
  s->pool.Stop();
  ticker.Stop();
  return base::Ok();
}

}  // namespace quorvessa::exec
