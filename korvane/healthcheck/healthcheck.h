// korvane/healthcheck: probes the servers of every backend that has a health check, takes a
// server out of its balancer when a probe fails and puts it back with its weight when one passes.
// The reload hands each configuration's checks to the process-wide HealthCheck, which stops the
// previous ones; each backend is checked by its own control-path routine.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "druvel/roundrobin/balancer.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/http/client/transport.h"
#include "platform/http/core/url.h"

namespace korvane::healthcheck {

using druvel::roundrobin::BalancerHandler;

// What the health check needs of the metrics registry: the backend-server-up gauge, labelled
// "backend" = backend name and "url" = the server URL's text, set to 1 (up) or 0 (down). May be
// called from many routines at once.
class metricsRegistry {
 public:
  virtual ~metricsRegistry() = default;
  virtual void SetBackendServerUp(std::string_view backend, std::string_view url, double value) = 0;
};

// What the configuration asks of one backend's checks.
struct Options {
  std::map<std::string, std::string> Headers;  // set on every probe
  std::string Hostname;                        // the probe's Host when not empty
  std::string Scheme;                          // replaces the server's scheme when not empty
  std::string Path;                            // resolved against the server's URL
  int Port = 0;                                // replaces the server's port when not 0
  http::RoundTripperPtr Transport;             // null: the default transport
  base::Duration Interval{};                   // between checks; positive
  std::shared_ptr<BalancerHandler> LB;         // whose servers are checked

  // "[Hostname: %s Headers: %v Path: %s Port: %d Interval: %s]"
  std::string String() const;
};

// A server taken out by the check, with the weight to give back.
struct backendURL {
  http::URL url;
  int weight = 1;
};

// The check of one backend; touched only by its own routine once the checks run.
struct BackendConfig : Options {
  std::string name;
  std::vector<backendURL> disabledURLs;
  base::Duration requestTimeout = std::chrono::seconds(5);  // the whole exchange of one probe
};

// A check with a 5 s probe time-out and no disabled servers.
BackendConfig NewBackendConfig(Options options, std::string backendName);

class HealthCheck {
 public:
  explicit HealthCheck(std::shared_ptr<metricsRegistry> registry) : metrics_(std::move(registry)) {}
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // Replaces the checked set: cancels the running checks (a check in progress finishes on the
  // balancer it started with), then starts one routine per backend under a new child of
  // `parent`, each checking at once and then every Interval.
  void SetBackendsConfiguration(const base::Context& parent,
                                std::map<std::string, std::shared_ptr<BackendConfig>> backends);

  // The set of the current configuration. Called from the reload alone, like the setter.
  const std::map<std::string, std::shared_ptr<BackendConfig>>& Backends() const {
    return backends_;
  }

 private:
  std::map<std::string, std::shared_ptr<BackendConfig>> backends_;
  std::shared_ptr<metricsRegistry> metrics_;
  base::CancelFunc cancel_;
};

// The process-wide checker; the first call makes it with `registry` (null: no gauge), later
// calls return it and ignore their argument.
HealthCheck& GetHealthCheck(std::shared_ptr<metricsRegistry> registry);

// One probe of `serverURL`: a GET of the backend's path with its overrides, passing on a status
// from 200 to 399. Errors: "failed to create HTTP request: %s", "HTTP request failed: %s",
// "received error status code: %v".
base::Status checkHealth(const BackendConfig& b, const http::URL& serverURL);
// One check: the disabled servers first (back on success), then every server in rotation
// (out on failure).
void checkBackend(BackendConfig& b, metricsRegistry* metrics);
// The probe request for a server, before headers and host are added.
base::Result<http::Request> newRequest(const BackendConfig& b, const http::URL& serverURL);

}  // namespace korvane::healthcheck
