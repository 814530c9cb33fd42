// The Application Insights log sink: a hook of the process-wide logger that turns every entry
// from info level up into a trace telemetry envelope (the message, a severity, the entry's
// fields as properties) and posts them in batches to the ingestion endpoint, from a routine of
// its own. Fields named like credentials are sent as "xxxx", URL passwords and "token="
// parameters masked, and the instrumentation key never appears anywhere but in the envelope's
// "iKey". The logger never waits for the endpoint: while the queue is full, entries are dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/logging/logger.h"

namespace apiclient {
class Client;
}  // namespace apiclient

namespace korvane_extra_service_fabric {

// Where the envelopes go unless this environment variable names another URL.
inline constexpr std::string_view kAppInsightsEndpointEnv = "KORVANE_APPINSIGHTS_ENDPOINT";
inline constexpr std::string_view kAppInsightsDefaultEndpoint =
    "https://dc.services.visualstudio.com/v2/track";

struct AppInsightsConfig {
  std::string ClientName;  // the cloud role of every envelope
  std::string Key;         // the instrumentation key
  int32_t MaxBatchSize = 10;
  base::Duration MaxBatchInterval = std::chrono::seconds(5);
  std::string Endpoint;  // the track URL; empty: the environment's, else the default
  size_t MaxQueued = 10000;
};

class AppInsightsHook final : public logging::Hook {
 public:
  // Fails without a key, or when the endpoint does not parse.
  static base::Result<std::shared_ptr<AppInsightsHook>> New(AppInsightsConfig config);
  ~AppInsightsHook() override;

  // Fields left out of the properties.
  void AddIgnore(std::string field);

  std::vector<logging::Level> Levels() const override;
  base::Status Fire(logging::Entry& entry) override;

  // Entries dropped because the queue was full, and batches the endpoint did not take.
  uint64_t Dropped() const { return dropped_.load(); }
  uint64_t FailedBatches() const { return failed_.load(); }

 private:
  explicit AppInsightsHook(AppInsightsConfig config);
  void sendLoop();
  std::string envelope(const logging::Entry& entry) const;
  std::string mask(std::string_view text) const;

  AppInsightsConfig cfg_;
  std::shared_ptr<apiclient::Client> api_;
  std::string path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::set<std::string, std::less<>> ignored_;
  bool stopping_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> failed_{0};
  // Ends the post in flight when the sink goes.
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread sender_;
};

// The text of a field value or message with URL passwords and "token=" values masked, and
// `secret` (when not empty) replaced by "xxxx".
std::string MaskLogText(std::string_view text, std::string_view secret);
// Whether a field of that name holds a credential (password, secret, token, key, authorization,
// credential, whatever the case).
bool IsCredentialField(std::string_view name);

// Creates the sink, leaves out the field "private", and adds it to the process-wide logger.
base::Status createAppInsightsHook(const std::string& clientName, const std::string& key,
                                   int32_t batchSize, base::Duration interval);

}  // namespace korvane_extra_service_fabric
