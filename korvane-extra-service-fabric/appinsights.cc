/*
 * Turns log entries into JSON envelopes on the logging thread and posts them in batches from a
 * thread of the hook's own. Fire builds and masks the envelope, then puts the finished text in a
 * bounded queue; sendLoop takes batches from it when one is full or the interval has passed. The
 * mutex mu_ guards the queue, the ignored field names and the stop flag, and it is released during
 * a post so that logging does not wait for the network. New must set the API client before it
 * starts the thread, and the destructor stops and joins the thread before the members go.
 */
#include "korvane-extra-service-fabric/appinsights.h"

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <tuple>

#include "korvane/log/log.h"
#include "platform/base/strings.h"
#include "platform/clients/apiclient/client.h"

namespace korvane_extra_service_fabric {

namespace {

constexpr std::string_view kMask = "xxxx";
constexpr auto kPostTimeout = std::chrono::seconds(10);

// The severity levels of trace telemetry: verbose 0 ... critical 4.
int severity(logging::Level level) {
  // Panic and fatal share the highest severity; a value outside the listed levels falls through to
  // 1, the same as info.
  switch (level) {
    case logging::Level::kPanic:
    case logging::Level::kFatal:
      return 4;
    case logging::Level::kError:
      return 3;
    case logging::Level::kWarn:
      return 2;
    case logging::Level::kInfo:
      return 1;
    case logging::Level::kDebug:
      return 0;
  }
  return 1;
}

std::string isoTime(std::chrono::system_clock::time_point t) {
  // Whole seconds and the milliseconds left over are formatted apart, because strftime has no
  // fractions: 1.25 s after the epoch gives "1970-01-01T00:00:01.250Z".
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms));
  return buf;
}

// The password of every "scheme://user:password@" in `text` as kMask.
std::string maskURLPasswords(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) {
      break;
    }
    size_t start = scheme + 3;
    size_t end = text.find_first_of("/?# \t\n\"'", start);
    std::string_view authority =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The last "@" ends the password, so one that contains "@" is masked whole: "u:p@q@h" becomes
    // "u:xxxx@h". Without "@", a colon only separates the port and nothing is masked.
    size_t at = authority.rfind('@');
    size_t colon =
        at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
    out.append(text.substr(pos, start - pos));
    if (colon != std::string_view::npos) {
      out.append(authority.substr(0, colon + 1));
      out.append(kMask);
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = start + authority.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

bool IsCredentialField(std::string_view name) {
  // Matches anywhere in the name, so "apiKey" and "X-Auth-Token" count, and so does "keyspace".
  std::string lower = base::strings::ToLower(name);
  for (std::string_view word :
       {"password", "passwd", "secret", "token", "key", "authorization", "credential"}) {
    if (lower.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string MaskLogText(std::string_view text, std::string_view secret) {
  // The secret is replaced last, in the text the other two steps leave, so it is also caught
  // outside URLs and parameters.
  std::string out = apiclient::MaskCredentials(maskURLPasswords(text));
  if (!secret.empty()) {
    out = base::strings::ReplaceAll(out, secret, kMask);
  }
  return out;
}

base::Result<std::shared_ptr<AppInsightsHook>> AppInsightsHook::New(AppInsightsConfig config) {
  if (config.Key.empty()) {
    return base::NewError("the Application Insights instrumentation key is missing");
  }
  // sendLoop relies on a size of at least 1: with 0 its inner loop would take nothing from the
  // queue and post empty batches, and a negative one would turn huge when cast to size_t.
  if (config.MaxBatchSize <= 0) {
    config.MaxBatchSize = 1;
  }
  // Without a positive interval the wait in sendLoop would end at once each time and the thread
  // would spin.
  if (config.MaxBatchInterval <= base::Duration::zero()) {
    config.MaxBatchInterval = std::chrono::seconds(5);
  }
  if (config.Endpoint.empty()) {
    // An environment variable that is set but empty counts as unset.
    const char* env = std::getenv(std::string(kAppInsightsEndpointEnv).c_str());
    config.Endpoint = env != nullptr && *env != '\0' ? env : kAppInsightsDefaultEndpoint;
  }
  apiclient::Options options;
  options.Endpoints = {config.Endpoint};
  options.RequestTimeout = kPostTimeout;
  options.ResponseHeaderTimeout = kPostTimeout;
  auto api = apiclient::Client::New(std::move(options));
  if (!api) {
    return api.error();
  }
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<AppInsightsHook> hook(new AppInsightsHook(std::move(config)));
  hook->api_ = std::move(*api);
  // Started last, since sendLoop uses api_ without a lock. It gets a plain pointer: a shared one
  // would keep the hook alive from its own thread, and the destructor that ends the thread would
  // not run.
  hook->sender_ = std::thread([h = hook.get()] { h->sendLoop(); });
  return hook;
}

AppInsightsHook::AppInsightsHook(AppInsightsConfig config) : cfg_(std::move(config)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

AppInsightsHook::~AppInsightsHook() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that the sender cannot miss it between testing its condition and going
    // to sleep. The cancel then ends a post in flight and the notify ends a wait.
    stopping_ = true;
  }
  cancel_();
  cv_.notify_all();
  if (sender_.joinable()) {
    sender_.join();
  }
}

void AppInsightsHook::AddIgnore(std::string field) {
  // Envelopes are built when an entry is fired, so a name added here affects later entries, not
  // those already queued.
  std::lock_guard lock(mu_);
  ignored_.insert(std::move(field));
}

std::vector<logging::Level> AppInsightsHook::Levels() const {
  return {logging::Level::kPanic, logging::Level::kFatal, logging::Level::kError,
          logging::Level::kWarn, logging::Level::kInfo};
}

std::string AppInsightsHook::mask(std::string_view text) const {
  return MaskLogText(text, cfg_.Key);
}

std::string AppInsightsHook::envelope(const logging::Entry& entry) const {
  nlohmann::json properties = nlohmann::json::object();
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, value] : entry.Data()) {
      // Ignored names go first and leave no trace, credential names keep the key with a masked
      // value, and the rest are written as text and masked by content.
      if (ignored_.contains(key)) {
        continue;
      }
      if (IsCredentialField(key)) {
        properties[key] = kMask;
        continue;
      }
      std::string text;
      value.AppendText(text);
      properties[key] = mask(text);
    }
  }
  nlohmann::json e = {{"name", "Microsoft.ApplicationInsights.Message"},
                      {"time", isoTime(entry.Time())},
                      {"iKey", cfg_.Key},
                      {"tags", {{"ai.cloud.role", cfg_.ClientName}}},
                      {"data",
                       {{"baseType", "MessageData"},
                        {"baseData",
                         {{"ver", 2},
                          {"message", mask(entry.Message())},
                          {"severityLevel", severity(entry.LineLevel())},
                          {"properties", std::move(properties)}}}}}};
  // Replaces invalid UTF-8 in a message or field; the default handler would throw out of the
  // logging call.
  return e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Status AppInsightsHook::Fire(logging::Entry& entry) {
  // Built before the lock is taken: envelope locks mu_ itself, and the mutex is not recursive.
  std::string e = envelope(entry);
  bool full = false;
  {
    std::lock_guard lock(mu_);
    // A full queue drops the new entry and keeps the older ones. The drop is counted, not reported
    // as an error to the logger.
    if (queue_.size() >= cfg_.MaxQueued) {
      dropped_.fetch_add(1);
      return base::Ok();
    }
    queue_.push_back(std::move(e));
    full = queue_.size() >= static_cast<size_t>(cfg_.MaxBatchSize);
  }
  // A smaller queue wakes nobody; its entries go out when the interval ends.
  if (full) {
    cv_.notify_all();
  }
  return base::Ok();
}

void AppInsightsHook::sendLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    auto deadline = std::chrono::steady_clock::now() + cfg_.MaxBatchInterval;
    cv_.wait_until(lock, deadline, [&] {
      return stopping_ || queue_.size() >= static_cast<size_t>(cfg_.MaxBatchSize);
    });
    if (stopping_) {
      return;
    }
    // After a wake-up, posts go on while a full batch is left. With a batch size of 10 and 23
    // entries, two batches of 10 go out and the last 3 wait for the next deadline, unless more
    // arrive to fill a batch.
    while (!queue_.empty()) {
      std::string body = "[";
      for (int32_t i = 0; i < cfg_.MaxBatchSize && !queue_.empty(); ++i) {
        if (i > 0) {
          body += ',';
        }
        body += queue_.front();
        queue_.pop_front();
      }
      body += ']';
      // The entries have already left the queue, so Fire can add new ones during the post. A
      // failed batch is counted and not sent again.
      lock.unlock();
      apiclient::Call call;
      call.Method = "POST";
      call.Body = std::move(body);
      call.Headers = {{"Content-Type", "application/x-json-stream"}};
      // The sink's own failures are written at debug level, which it does not take: a failing
      // endpoint never feeds the queue it drains.
      auto res = api_->Do(ctx_, call);
      if (!res || res->StatusCode < 200 || res->StatusCode > 299) {
        failed_.fetch_add(1);
        korvane::log::Debugf("Application Insights refused a batch: %v",
                             res ? apiclient::StatusError(*res) : res.error());
      }
      lock.lock();
      // The destructor may have notified while this thread was posting and not waiting, so the
      // flag is tested again before another batch.
      if (stopping_) {
        return;
      }
      if (queue_.size() < static_cast<size_t>(cfg_.MaxBatchSize)) {
        break;
      }
    }
  }
}

base::Status createAppInsightsHook(const std::string& clientName, const std::string& key,
                                   int32_t batchSize, base::Duration interval) {
  auto hook = AppInsightsHook::New(AppInsightsConfig{.ClientName = clientName,
                                                     .Key = key,
                                                     .MaxBatchSize = batchSize,
                                                     .MaxBatchInterval = interval});
  if (!hook) {
    return hook.error();
  }
  (*hook)->AddIgnore("private");
  // Added after the ignored field is set, so that no entry reaches the hook with "private" still
  // included.
  korvane::log::AddHook(std::move(*hook));
  return base::Ok();
}

}  // namespace korvane_extra_service_fabric
