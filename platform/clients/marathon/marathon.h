// A client of the scheduler's REST API: the application listing (with tasks, deployments and
// readiness results embedded on request) and the server-sent event stream, kept open across
// drops. One or several endpoints (comma-separated), basic credentials or a DC/OS token. The
// decoders are separate so that answers can be checked on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/apiclient/client.h"

namespace marathon {

// Text labels; values of other JSON types are left out.
using Labels = std::map<std::string, std::string, std::less<>>;

struct Task {
  std::string ID;
  std::string Host;
  std::string State;
  std::vector<int> Ports;
  std::vector<std::string> IPAddresses;  // each entry's "ipAddress"
  std::string StartedAt;                 // RFC 3339 as the scheduler wrote it
};

struct ReadinessCheckResult {
  std::string TaskID;
  bool Ready = false;
};

struct Network {
  std::string Mode;
};

struct Application {
  std::string ID;
  std::optional<marathon::Labels> Labels;
  std::vector<Task> Tasks;
  size_t Deployments = 0;  // deployments in progress
  // Each check's "timeoutSeconds" (0 when absent); empty without checks.
  std::vector<int64_t> ReadinessCheckTimeouts;
  std::vector<ReadinessCheckResult> ReadinessCheckResults;
  // Each definition's "port", when it has one; empty when the list is absent or empty.
  std::vector<std::optional<int>> PortDefinitions;
  // Present when the application asks for an IP address per task.
  bool HasIPAddress = false;
  // The "number" of each "ipAddress.discovery.ports" entry.
  std::vector<int> DiscoveryPorts;
  std::optional<std::vector<Network>> Networks;
  std::vector<std::vector<std::string>> Constraints;
};

// {"apps": [...]}; fails when the answer is not that shape.
base::Result<std::vector<Application>> DecodeApplications(std::string_view body);

// The event types, numbered from bit 0 in this order.
inline constexpr std::string_view kEventTypes[] = {
    "api_post_event",
    "status_update_event",
    "framework_message_event",
    "subscribe_event",
    "unsubscribe_event",
    "event_stream_attached",
    "event_stream_detached",
    "add_health_check_event",
    "remove_health_check_event",
    "failed_health_check_event",
    "health_status_changed_event",
    "group_change_success",
    "group_change_failed",
    "deployment_success",
    "deployment_failed",
    "deployment_info",
    "deployment_step_success",
    "deployment_step_failure",
    "app_terminated_event",
};
// The bit of an event type; 0 for a type not in the list.
uint64_t EventBit(std::string_view type);

struct Event {
  uint64_t ID = 0;   // its bit
  std::string Name;  // its type
  std::string Data;  // the JSON object it carried
  // "{ID:2 Name:status_update_event}".
  std::string String() const;
};

// The event a record of the stream carries, when its type is in `filter`: the "event:" field,
// else the data's "eventType". Nothing for other types (their data is not read); fails when a
// wanted record's data is not a JSON object.
base::Result<std::optional<Event>> DecodeEvent(const apiclient::ServerSentEvent& record,
                                               uint64_t filter);

struct Config {
  // One URL or several separated by commas, tried in order.
  std::string URL;
  // Basic authentication when the user or the password is set.
  std::string HTTPBasicAuthUser;
  std::string HTTPBasicPassword;
  // "Authorization: token=<DCOSToken>" when set, instead of the basic credentials.
  std::string DCOSToken;
  // The HTTP client: connect, keep-alive, response-header and TLS-handshake limits, TLS.
  apiclient::Options HTTP;
  // Where the client's request log goes (one line each); nothing when unset.
  std::function<void(std::string_view line)> LogOutput;
  // Told of a record it skips and of a stream that dropped (always worth a line).
  std::function<void(const base::Error& err)> StreamError;
  // Between reopening a dropped stream: the first wait, doubled up to the longest.
  base::Duration ReconnectWait{std::chrono::milliseconds(500)};
  base::Duration MaxReconnectWait{std::chrono::seconds(30)};
};

// An open event subscription: events of the wanted types, one at a time, until it is closed
// (or the context it was made with ends).
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  // Receives one event at a time; closed when the subscription ends.
  const base::Chan<Event>& Events() const { return events_; }
  // Ends the stream and waits for its reader.
  void Close();

 private:
  friend class Client;
  Subscription() = default;
  base::Chan<Event> events_;
  base::CancelFunc cancel_;
  std::thread reader_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static base::Result<std::shared_ptr<Client>> New(Config config);

  // GET /v2/apps with the parameters, in order ("embed" may come several times).
  base::Result<std::vector<Application>> Applications(
      const base::Context& ctx,
      const std::vector<std::pair<std::string, std::string>>& query) const;

  // Opens GET /v2/events and hands on the events whose bit is in `filter`. Fails when the first
  // opening does not succeed; after that a dropped stream is reopened after a growing wait.
  base::Result<std::unique_ptr<Subscription>> Subscribe(const base::Context& ctx,
                                                        uint64_t filter) const;

  const apiclient::Client& HTTP() const { return *http_; }

 private:
  Client() = default;
  // Reads the stream until it ends; `opened` once its head is in.
  base::Status ReadEvents(const base::Context& ctx, uint64_t filter, const base::Chan<Event>& out,
                          const std::function<void()>& opened) const;

  Config config_;
  std::shared_ptr<apiclient::Client> http_;
};

}  // namespace marathon
