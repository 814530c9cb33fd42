/*
 * Probes servers over HTTP and moves them between a balancer's rotation and a per-backend list of
 * disabled servers. SetBackendsConfiguration cancels the previous loops and starts one checkLoop
 * per backend, which calls checkBackend at once and then on each tick. checkBackend takes the
 * servers one at a time through checkHealth, which builds the request with newRequest and blocks
 * in sendProbe until the status is in. The disabled list has no lock, so two loops must not share
 * a BackendConfig.
 */
#include "korvane/healthcheck/healthcheck.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <utility>

#include "druvel/roundrobin/round_robin.h"
#include "korvane/log/log.h"
#include "korvane/safe/routine.h"
#include "platform/base/fmt.h"
#include "platform/base/timer.h"
#include "platform/http/client/client.h"

namespace korvane::healthcheck {

namespace {

void setGauge(metricsRegistry* metrics, const std::string& backend, const http::URL& u,
              double value) {
  if (metrics != nullptr) {
    metrics->SetBackendServerUp(backend, u.String(), value);
  }
}

// The weight to give a server back: a round robin knows it; any other balancer gets 1.
int weightOf(const BackendConfig& b, const http::URL& u) {
  // The cast gives null for another balancer type, and ok is false for a server not in rotation;
  // both fall through to 1.
  if (auto* rr = dynamic_cast<druvel::roundrobin::RoundRobin*>(b.LB.get()); rr != nullptr) {
    if (auto [w, ok] = rr->ServerWeight(u); ok) {
      return w;
    }
  }
  return 1;
}

// Sends the probe from this control thread and waits for the answer's status. The exchange runs
// on the background executor; the body is dropped unread there, as a probe only needs the status.
base::Result<int> sendProbe(const http::Client& client, http::Request req) {
  // Shared with the coroutine, so the promise stays alive until set_value has finished even if the
  // waiting thread has already woken and returned.
  auto done = std::make_shared<std::promise<base::Result<int>>>();
  auto status = done->get_future();
  boost::asio::co_spawn(
      http::BackgroundContext(),
      [client, req = std::move(req), done]() mutable -> http::Task<void> {
        // Made outside the co_await: g++ 12 mishandles temporaries inside co_await expressions.
        http::Task<base::Result<http::Response>> exchange = client.DoAsync(std::move(req));
        auto res = co_await std::move(exchange);
        if (!res) {
          done->set_value(res.error());
          co_return;
        }
        (void)res->Body->Close();
        done->set_value(res->StatusCode);
      },
      boost::asio::detached);
  return status.get();
}

void checkLoop(const base::Context& ctx, const std::shared_ptr<BackendConfig>& b,
               const std::shared_ptr<metricsRegistry>& metrics) {
  korvane::log::Debugf("Initial health check for backend: %q", b->name);
  checkBackend(*b, metrics.get());
  base::Ticker ticker(b->Interval);
  for (;;) {
    bool tick = false;
    base::Select()
        .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
        .Recv(ticker.C(), [&](std::optional<base::SteadyTime>) { tick = true; })
        .Wait();
    // A tick that raced the cancellation does not start another check.
    if (!tick || ctx.Ended()) {
      korvane::log::Debugf("Stopping current health check goroutines of backend: %s", b->name);
      return;
    }
    korvane::log::Debugf("Refreshing health check for backend: %s", b->name);
    // Runs on the loop's own routine, so checks of one backend do not overlap. Two servers that
    // both time out at 5 s make one check last about 10 s, whatever the Interval.
    checkBackend(*b, metrics.get());
  }
}

}  // namespace

std::string Options::String() const {
  return base::Sprintf("[Hostname: %s Headers: %v Path: %s Port: %d Interval: %s]", Hostname,
                       Headers, Path, Port, base::FormatDuration(Interval));
}

BackendConfig NewBackendConfig(Options options, std::string backendName) {
  BackendConfig b;
  // Assigns only the Options base, which leaves requestTimeout and disabledURLs at their defaults.
  static_cast<Options&>(b) = std::move(options);
  b.name = std::move(backendName);
  return b;
}

HealthCheck::~HealthCheck() {
  // Empty until the first SetBackendsConfiguration. Cancelling does not wait for the loops; they
  // own copies of all they use and may outlive this object.
  if (cancel_) {
    cancel_();
  }
}

void HealthCheck::SetBackendsConfiguration(
    const base::Context& parent, std::map<std::string, std::shared_ptr<BackendConfig>> backends) {
  backends_ = std::move(backends);
  if (cancel_) {
    cancel_();
  }
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = std::move(cancel);
  for (const auto& [name, b] : backends_) {
    // The captures copy the context and the shared pointers, so a loop does not depend on
    // backends_, which the next call replaces.
    safe::Go([ctx = ctx, b = b, metrics = metrics_] { checkLoop(ctx, b, metrics); });
  }
}

HealthCheck& GetHealthCheck(std::shared_ptr<metricsRegistry> registry) {
  // Never deleted, so the returned reference stays valid until the process ends and exit does not
  // run the destructor.
  static HealthCheck* hc = new HealthCheck(std::move(registry));
  return *hc;
}

base::Result<http::Request> newRequest(const BackendConfig& b, const http::URL& serverURL) {
  auto u = serverURL.Parse(b.Path);
  if (!u) {
    return u.error();
  }
  if (!b.Scheme.empty()) {
    u->Scheme = b.Scheme;
  }
  if (b.Port != 0) {
    std::string host = u->Hostname();
    // Hostname() gives an IPv6 address without brackets, and a colon can only come from such an
    // address. Thus fd00::1 with port 8081 becomes [fd00::1]:8081.
    if (host.find(':') != std::string::npos) {
      host = "[" + host + "]";
    }
    u->Host = base::Sprintf("%s:%d", host, b.Port);
  }
  http::Request req;
  req.SetMethod("GET");
  req.SetURL(std::move(*u));
  // Taken after the overrides, so Host carries the new port. checkHealth may replace it later
  // without changing where the probe connects.
  req.SetHost(req.URL().Host);
  return req;
}

base::Status checkHealth(const BackendConfig& b, const http::URL& serverURL) {
  auto req = newRequest(b, serverURL);
  if (!req) {
    return base::Errorf("failed to create HTTP request: %s", req.error());
  }
  if (!b.Hostname.empty()) {
    req->SetHost(b.Hostname);
  }
  for (const auto& [name, value] : b.Headers) {
    req->Header.Set(name, value);
  }
  http::Client client;
  client.Transport = b.Transport;
  client.Timeout = b.requestTimeout;
  auto status = sendProbe(client, std::move(*req));
  if (!status) {
    return base::Errorf("HTTP request failed: %s", status.error());
  }
  // 399 still passes and 400 fails. A redirect the client follows is judged by the final answer.
  if (*status < 200 || *status >= 400) {
    return base::Errorf("received error status code: %v", *status);
  }
  return base::Ok();
}

void checkBackend(BackendConfig& b, metricsRegistry* metrics) {
  if (b.LB == nullptr) {
    return;
  }
  // The servers in rotation now: a server that comes back below is not probed twice.
  const std::vector<druvel::roundrobin::ServerURL> enabled = b.LB->Servers();

  std::vector<backendURL> stillDisabled;
  for (backendURL& d : b.disabledURLs) {
    if (auto st = checkHealth(b, d.url); !st) {
      korvane::log::Warnf("Health check still failing. Backend: %q URL: %q Reason: %s", b.name,
                          d.url.String(), st.error());
      setGauge(metrics, b.name, d.url, 0);
      // Moved last, because the log and the gauge above still read d.url.
      stillDisabled.push_back(std::move(d));
      continue;
    }
    korvane::log::Warnf("Health check up: Returning to server list. Backend: %q URL: %q Weight: %d",
                        b.name, d.url.String(), d.weight);
    (void)b.LB->UpsertServer(d.url, {druvel::roundrobin::Weight(d.weight)});
    setGauge(metrics, b.name, d.url, 1);
  }
  // Must come before the loop below, which appends newly failed servers that this assignment would
  // otherwise discard.
  b.disabledURLs = std::move(stillDisabled);

  for (const druvel::roundrobin::ServerURL& u : enabled) {
    if (auto st = checkHealth(b, *u); !st) {
      // Read before RemoveServer, after which the balancer no longer knows the weight and 1 would
      // be stored.
      const int weight = weightOf(b, *u);
      korvane::log::Warnf(
          "Health check failed: Remove from server list. Backend: %q URL: %q Weight: %d Reason: %s",
          b.name, u->String(), weight, st.error());
      (void)b.LB->RemoveServer(*u);
      b.disabledURLs.push_back({*u, weight});
      setGauge(metrics, b.name, *u, 0);
      continue;
    }
    setGauge(metrics, b.name, *u, 1);
  }
}

}  // namespace korvane::healthcheck
