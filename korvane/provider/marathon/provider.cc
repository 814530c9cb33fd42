// The connection step (client, event subscription, first listing and message) retried until it
// succeeds, the watch routine that rebuilds on every event, and the readiness checker.
#include "korvane/provider/marathon/provider.h"

#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/loop.h"
#include "korvane/safe/pool.h"
#include "korvane/safe/routine.h"
#include "korvane/types/client_tls.h"
#include "platform/base/fmt.h"
#include "platform/clients/marathon/marathon.h"
#include "varsk/parse/parse.h"

namespace korvane::provider::marathon {
namespace {

// Connects to Marathon, turns its application list into configuration messages and sends them on a
// channel. Provide calls provide, which runs one connection attempt at a time under RunWithRetry.
// An attempt builds a client, subscribes to events if watching is on, and sends a first message;
// later messages come from a pool routine that shares the attempt's Connection. getConfiguration
// does the listing for both, and the readiness checker it passes along helps decide which tasks
// count. Connection failures are logged and not returned to the caller.
constexpr std::string_view kProviderName = "marathon";
// The event types that change what the configuration holds.
constexpr uint64_t kEvents = 0x7e682;
constexpr int kDebugLevel = 5;
constexpr size_t kMaxTraceLine = 1048576;

// Without a configuration the message carries just the provider name and a null pointer, so a
// receiver has to allow for that.
types::ConfigMessage message(std::optional<types::Configuration> configuration) {
  types::ConfigMessage m{.ProviderName = std::string(kProviderName)};
  if (configuration) {
    m.Configuration = std::make_shared<types::Configuration>(std::move(*configuration));
  }
  return m;
}

template <class... Args>
void trace(const readinessChecker& r, std::string_view format, const Args&... args) {
  if (r.traceLogging) {
    // The text is formatted first and then passed through "%s", so a percent sign in a task or
    // application value is not read as a format directive.
    log::Debugf("%s", "Marathon readiness check: " + base::Sprintf(format, args...));
  }
}

// What the connection step settles for the watch routine.
struct Connection {
  std::shared_ptr<const ::marathon::Client> client;
  // Empty when readiness checks are not respected, which reaches the filters as a null pointer.
  std::optional<readinessChecker> readiness;
};

}  // namespace

// The order matters: no deployment or no configured check means ready, then a reported result for
// this task decides. Without one, the age of the task does: a young task may still be waiting for
// its check, an old one is taken to be outside the deployment.
bool readinessChecker::Do(const Task& task, const Application& app) const {
  if (app.Deployments == 0) {
    trace(*this, "task %s app %s: ready = true [no deployment ongoing]", task.ID, app.ID);
    return true;
  }
  if (app.ReadinessCheckTimeouts.empty()) {
    trace(*this, "task %s app %s: ready = true [no readiness checks on app]", task.ID, app.ID);
    return true;
  }
  for (const auto& result : app.ReadinessCheckResults) {
    if (result.TaskID == task.ID) {
      trace(*this, "task %s app %s: ready = %t [evaluating readiness check ready state]", task.ID,
            app.ID, result.Ready);
      return result.Ready;
    }
  }
  base::Duration window;
  // The first timeout stands for the whole application. Zero means not set and selects the default
  // without the margin; otherwise the margin is added, so 10 seconds with a margin of 5 would give
  // 15.
  if (int64_t seconds = app.ReadinessCheckTimeouts.front(); seconds == 0) {
    window = checkDefaultTimeout;
    trace(*this, "task %s app %s: readiness check timeout not set, using default value %s", task.ID,
          app.ID, window);
  } else {
    window = std::chrono::seconds(seconds) + checkSafetyMargin;
  }
  varsk::parse::TimeValue started;
  if (auto st = started.Set(task.StartedAt); !st) {
    log::Warnf(
        "Failed to parse start-time %s of task %s from application %s: %s (assuming unready)",
        task.StartedAt, task.ID, app.ID, st.error());
    return false;
  }
  const varsk::parse::Time& value = started.Value();
  // Start times are calendar timestamps, so the clock must give wall time and not a monotonic
  // count.
  base::Duration elapsed = clock->Now() - base::UnixTime(value.UnixSeconds, value.Nanos);
  // The bound is exclusive: with a window of 15 seconds, a task aged 14 is unready and one aged
  // exactly 15 is ready.
  if (elapsed < window) {
    trace(*this,
          "task %s app %s: ready = false [task with start-time %s not within assumed check "
          "timeout window of %s (elapsed time since task start: %s)]",
          task.ID, app.ID, task.StartedAt, window, elapsed);
    return false;
  }
  trace(*this,
        "task %s app %s: ready = true [task with start-time %s not involved in deployment "
        "(elapsed time since task start: %s)]",
        task.ID, app.ID, task.StartedAt, elapsed);
  return true;
}

std::optional<types::Configuration> Provider::getConfiguration(
    const base::Context& ctx, const ::marathon::Client& client,
    const readinessChecker* readiness) const {
  // The "embed" key is repeated on purpose, one entry per kind of data. The readiness checker
  // depends on the deployments and readiness results, and the server list on the tasks.
  auto applications = client.Applications(
      ctx, {{"embed", "apps.tasks"}, {"embed", "apps.deployments"}, {"embed", "apps.readiness"}});
  if (!applications) {
    log::Errorf("Failed to retrieve Marathon applications: %v", applications.error());
    return std::nullopt;
  }
  return buildConfiguration(*applications, readiness);
}

base::Status Provider::Provide(base::Chan<types::ConfigMessage> configurationChan,
                               safe::Pool& pool) {
  return provide(std::move(configurationChan), pool, ProvideHooks{});
}

base::Status Provider::provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool,
                               ProvideHooks hooks) {
  // Everything this call starts ends when the pool stops: the retry, the first send, the event
  // stream.
  auto [ctx, cancel] = base::WithCancel(pool.Ctx());
  pool.GoCtx([cancel](base::Context routineCtx) {
    routineCtx.Wait();
    cancel();
  });
  // The watch routine can outlive this call, so it works on its own copy of the settings and not
  // on this object.
  auto settings = std::make_shared<const Provider>(*this);
  LoopClock& clock = hooks.Clock ? *hooks.Clock : SystemLoopClock();
  // Captures by reference, which holds because the retry loop runs it before provide returns. The
  // routine started inside captures by value for the opposite reason.
  auto operation = [&]() -> base::Status {
    ::marathon::Config config;
    config.URL = Endpoint;
    if (Basic) {
      config.HTTPBasicAuthUser = Basic->HTTPBasicAuthUser;
      config.HTTPBasicPassword = Basic->HTTPBasicPassword;
    }
    config.DCOSToken = DCOSToken;
    if (Trace) {
      auto writer = log::CustomWriterLevel(kDebugLevel, kMaxTraceLine);
      config.LogOutput = [writer](std::string_view line) {
        static_cast<void>(writer->Write(std::string(line) + "\n"));
      };
    }
    config.StreamError = [](const base::Error& err) { log::Warnf("%s", err); };
    // Made anew for each attempt, so a failed try leaves no half-built state to the next.
    auto connection = std::make_shared<Connection>();
    if (RespectReadinessChecks) {
      log::Debugf("Enabling Marathon readiness checker");
      connection->readiness = readinessChecker{.traceLogging = Trace};
      if (hooks.WallClock) {
        connection->readiness->clock = hooks.WallClock;
      }
    }
    if (TLS) {
      auto tls = types::CreateHTTPTLSConfig(*TLS);
      if (!tls) {
        return tls.error();
      }
      config.HTTP.TLS = std::move(*tls);
    }
    config.HTTP.ConnectTimeout = DialerTimeout.Std();
    config.HTTP.KeepAlive = KeepAlive.Std();
    config.HTTP.ResponseHeaderTimeout = ResponseHeaderTimeout.Std();
    config.HTTP.TLSHandshakeTimeout = TLSHandshakeTimeout.Std();
    auto client = ::marathon::Client::New(std::move(config));
    if (!client) {
      log::Errorf("Failed to create a client for marathon, error: %s", client.error());
      return client.error();
    }
    for (const auto& w : (*client)->HTTP().Warnings()) {
      log::Warnf("%s", w);
    }
    connection->client = *client;
    const readinessChecker* readiness = connection->readiness ? &*connection->readiness : nullptr;
    // The subscription comes before the first listing, so a change made while that listing runs
    // still raises an event and triggers a rebuild.
    if (Watch) {
      auto subscription = (*client)->Subscribe(ctx, kEvents);
      if (!subscription) {
        log::Errorf("Failed to register for events, %s", subscription.error());
        return subscription.error();
      }
      std::shared_ptr<::marathon::Subscription> events = std::move(*subscription);
      pool.GoCtx([settings, connection, events, configurationChan](base::Context routineCtx) {
        const readinessChecker* r = connection->readiness ? &*connection->readiness : nullptr;
        while (true) {
          std::optional<::marathon::Event> event;
          bool stopped = false;
          base::Select()
              .Recv(routineCtx.Done(), [&](std::optional<base::Unit>) { stopped = true; })
              .Recv(events->Events(),
                    [&](std::optional<::marathon::Event> e) { event = std::move(e); })
              .Wait();
          // An empty event means the stream has closed, which ends the watch just as a stop of the
          // pool does.
          if (stopped || !event) {
            events->Close();
            return;
          }
          log::Debugf("Received provider event %s", event->String());
          auto configuration = settings->getConfiguration(routineCtx, *connection->client, r);
          // A failed listing or rendering sends nothing, so receivers keep the last configuration
          // until a later event succeeds. A failed send ends the routine.
          if (configuration && !SendConfiguration(routineCtx, configurationChan,
                                                  message(std::move(configuration)))) {
            events->Close();
            return;
          }
        }
      });
    }
    // Unlike the watch routine, this sends a message even when no configuration could be built.
    // The attempt then counts as successful, so a failed first listing is not retried.
    SendConfiguration(ctx, configurationChan,
                      message(getConfiguration(ctx, *connection->client, readiness)));
    return base::Ok();
  };
  auto notify = [](const base::Error& err, base::Duration wait) {
    log::Errorf("Provider connection error %+v, retrying in %s", err, wait);
  };
  // A retry loop cut short by the pool stopping is a normal shutdown, so it is not logged as a
  // connection failure.
  if (auto st = RunWithRetry(ctx, safe::OperationWithRecover(operation), notify, clock);
      !st && !ctx.Ended()) {
    log::Errorf("Cannot connect to Provider server %+v", st.error());
  }
  return base::Ok();
}

}  // namespace korvane::provider::marathon
