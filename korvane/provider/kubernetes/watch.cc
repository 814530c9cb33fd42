// The provider loop: one watch task per provider, retried with the job back-off; each attempt
// starts the caches, then rebuilds the configuration on every change and sends it when it
// differs from the last one sent, sleeping the throttle duration after each build.
#include <memory>

#include "korvane/log/log.h"
#include "korvane/provider/kubernetes/client.h"
#include "korvane/provider/kubernetes/ingresses.h"
#include "korvane/provider/kubernetes/provider.h"
#include "korvane/provider/loop.h"
#include "korvane/provider/secrets.h"
#include "korvane/safe/pool.h"
#include "korvane/safe/routine.h"
#include "korvane/safe/safe.h"
#include "platform/tmplreflect/tmplreflect.h"

namespace korvane::provider::kubernetes {
namespace {

constexpr std::string_view kTemplateName = "templates/kubernetes.tmpl";
constexpr auto kWatchFailurePause = std::chrono::seconds(1);

// What outlives the attempts of one watch task.
struct watchTask {
  watchTask(Provider settings, std::shared_ptr<Client> client,
            base::Chan<types::ConfigMessage> configurationChan, LoopClock* clock)
      : settings(std::move(settings)),
        client(std::move(client)),
        configurationChan(std::move(configurationChan)),
        clock(clock) {}

  // A copy of the provider's settings, because the task runs on after Provide has returned and
  // must not depend on the Provider it was started from.
  Provider settings;
  std::shared_ptr<Client> client;
  base::Chan<types::ConfigMessage> configurationChan;
  LoopClock* clock;
  // Lives here and not in an attempt, so a retry still compares its first build with the last one
  // made before the failure.
  safe::Safe<types::Configuration> lastConfiguration;

  base::Status attempt(const base::Context& poolCtx) {
    auto [ctx, cancel] = base::WithCancel(poolCtx);
    // Declared before cancelFirst because locals are destroyed in reverse order: the context is
    // cancelled first, then the thread inside is joined. The thread's function takes no stop
    // token, so only the context or a closed event channel ends it; joining before the cancel
    // could block forever.
    std::optional<throttledEvents> throttled;
    // The informers and the throttle task end with the attempt, an exception's included; the
    // cancel runs before the throttle task is joined.
    struct cancelOnExit {
      base::CancelFunc f;
      ~cancelOnExit() { f(); }
    } cancelFirst{cancel};
    return watch(poolCtx, ctx, throttled);
  }

  base::Status watch(const base::Context& poolCtx, const base::Context& ctx,
                     std::optional<throttledEvents>& throttled) {
    auto events = client->WatchAll(settings.Namespaces, ctx);
    if (!events) {
      log::Errorf("Error watching kubernetes events: %v", events.error().Message());
      // The pause listens to the pool's context. A sleep cut short means the pool is stopping, so
      // the attempt ends with Ok and not with an error to retry.
      if (!clock->Sleep(poolCtx, kWatchFailurePause)) {
        return base::Ok();
      }
      return events.error();
    }
    base::Chan<::kubernetes::Object> wakeUps = *events;
    // Stored in the caller's optional so that the throttle thread lives as long as the attempt.
    // With a zero duration it stays empty and the loop reads the client's events directly.
    throttled = throttleEvents(settings.ThrottleDuration.Std(), ctx, *events);
    if (throttled) {
      wakeUps = throttled->C;
    }
    while (true) {
      std::optional<::kubernetes::Object> event;
      bool ended = false;
      base::Select()
          .Recv(wakeUps, [&](std::optional<::kubernetes::Object> e) { event = std::move(e); })
          .Recv(poolCtx.Done(), [&](std::optional<base::Unit>) { ended = true; })
          .Wait();
      // An empty event means the channel was closed; like a stopped pool, it ends the attempt
      // without an error.
      if (ended || !event) {
        return base::Ok();
      }
      std::string_view kind = eventKind(*event);
      log::Debugf("Received Kubernetes event kind %s", kind);
      // The event only wakes the loop and names a kind for the log. Each build reads all the
      // cached objects again, which is why dropped events lose no change.
      auto templateObjects = settings.loadIngresses(*client);
      if (!templateObjects) {
        return templateObjects.error();
      }
      // The comparison uses the objects before rendering, so an unchanged build skips the template
      // as well as the send.
      auto last = lastConfiguration.Get();
      if (last && *last == *templateObjects) {
        log::Debugf("Skipping Kubernetes event kind %s", kind);
      } else {
        auto held = std::make_shared<const types::Configuration>(std::move(*templateObjects));
        // Recorded before rendering, so objects that fail to render are remembered too: the
        // message then goes out without a configuration, and an equal next build is skipped.
        lastConfiguration.Set(held);
        types::ConfigMessage message{.ProviderName = std::string(kProviderName)};
        if (auto rendered = settings.loadConfig(*held)) {
          message.Configuration = std::make_shared<types::Configuration>(std::move(*rendered));
        }
        if (!SendConfiguration(poolCtx, configurationChan, std::move(message))) {
          return base::Ok();
        }
      }
      // Skipped builds sleep as well. With 2 s, builds start at least 2 s apart however many
      // events arrive.
      if (settings.ThrottleDuration.Nanoseconds() > 0 &&
          !clock->Sleep(poolCtx, settings.ThrottleDuration.Std())) {
        return base::Ok();
      }
    }
  }
};

}  // namespace

std::string_view eventKind(const ::kubernetes::Object& object) {
  // The order must match the alternatives of Object, since index() picks the name. The views point
  // at static text and stay valid after the object is moved.
  static constexpr std::string_view kinds[] = {"*v1beta1.Ingress", "*v1.Service", "*v1.Endpoints",
                                               "*v1.Secret"};
  return kinds[object.index()];
}

std::optional<throttledEvents> throttleEvents(base::Duration throttleDuration,
                                              const base::Context& stop,
                                              const base::Chan<::kubernetes::Object>& events) {
  if (throttleDuration.count() == 0) {
    return std::nullopt;
  }
  // Room for one event: a single pending wake-up is enough to make the loop build again.
  throttledEvents out{base::Chan<::kubernetes::Object>(1), {}};
  out.task = std::jthread([stop, events, slot = out.C] {
    while (true) {
      std::optional<::kubernetes::Object> event;
      bool ended = false;
      base::Select()
          .Recv(events, [&](std::optional<::kubernetes::Object> e) { event = std::move(e); })
          .Recv(stop.Done(), [&](std::optional<base::Unit>) { ended = true; })
          .Wait();
      if (ended || !event) {
        return;
      }
      // Taken before the move below, because the log line needs the kind after the event may be
      // gone.
      std::string_view kind = eventKind(*event);
      // TrySend does not wait for the loop, so the client's events keep being drained while the
      // loop sleeps. If the slot is full, the event already in it will cause the build that covers
      // this one.
      if (!slot.TrySend(std::move(*event))) {
        log::Debugf("Dropping event kind %s due to throttling", kind);
      }
    }
  });
  return out;
}

std::optional<types::Configuration> Provider::loadConfig(
    const types::Configuration& templateObjects) const {
  auto configuration =
      GetConfiguration(*this, kTemplateName, {}, tmplreflect::Borrow(templateObjects));
  if (!configuration) {
    // A value the output checks refused is quoted in the error: keep private keys out of the log.
    log::Error(MaskSecrets(configuration.error().Message()));
    return std::nullopt;
  }
  return std::move(*configuration);
}

base::Status Provider::Provide(base::Chan<types::ConfigMessage> configurationChan,
                               safe::Pool& pool) const {
  log::Debugf("Using Ingress label selector: %q", LabelSelector);
  auto client = newK8sClient(*this, LabelSelector);
  if (!client) {
    // A client that cannot be created is reported to the caller at once; the retries cover only
    // what happens inside the task.
    return client.error();
  }
  return provide(std::move(configurationChan), pool, std::shared_ptr<Client>(std::move(*client)),
                 nullptr);
}

base::Status Provider::provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool,
                               std::shared_ptr<Client> client, LoopClock* clock) const {
  // Shared with the pool's function, since this method returns while the task is still running. A
  // null clock selects the system one.
  auto task = std::make_shared<watchTask>(*this, std::move(client), std::move(configurationChan),
                                          clock != nullptr ? clock : &SystemLoopClock());
  pool.GoCtx([task](base::Context ctx) {
    auto operation = [&]() { return task->attempt(ctx); };
    auto notify = [](const base::Error& err, base::Duration wait) {
      log::Errorf("Provider connection error: %s; retrying in %s", err.Message(),
                  base::FormatDuration(wait));
    };
    // The recover wrapper turns an exception into an error, so a throwing build is retried like a
    // failed one, after the attempt's own clean-up has run.
    auto status = RunWithRetry(ctx, safe::OperationWithRecover(operation), notify, *task->clock);
    if (!status) {
      log::Errorf("Cannot connect to Provider: %s", status.error().Message());
    }
  });
  return base::Ok();
}

}  // namespace korvane::provider::kubernetes
