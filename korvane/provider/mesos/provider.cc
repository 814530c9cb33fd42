// The watch of the Mesos provider: master detection (a static list at once, or the ZooKeeper
// detector's reports), the refresh ticker, the one-shot detection time-out, and a build and a
// send for every tick and every new list of masters.
#include "korvane/provider/mesos/provider.h"

#include <cstdio>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/loop.h"
#include "korvane/safe/pool.h"
#include "korvane/safe/routine.h"
#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/base/strings.h"
#include "platform/clients/mesos/detector.h"

namespace korvane::provider::mesos {

namespace {

using MasterList = std::vector<std::string>;

// Keeps a configuration in step with a Mesos cluster by waiting for events and rebuilding from the
// master's state. Provide runs a copy of the settings in the pool; provide then repeats an attempt
// under RunWithRetry. Each attempt sets up its own detection, ticker and time-out timer, whose
// threads reach the loop only through channels. The loop alone writes Masters, which getTasks
// reads to fetch the state and taskRecords turns into tasks for the build. A failed send cancels
// the shared context, which ends the loop and the retry together.
constexpr std::string_view kProviderName = "mesos";

// The lists of masters the loop receives: one pending list at most, so a new list waits while
// one is pending.
struct Detection {
  base::Chan<MasterList> lists{1};
  // Unset for static masters and when the detector could not be created, hence the test in the
  // destructor.
  base::CancelFunc cancel;
  std::unique_ptr<::mesos::MasterDetector> detector;

  ~Detection() {
    if (cancel) {
      cancel();  // ends a report waiting on the full channel, then the detector
    }
    detector.reset();
  }
};

// Blocks until the list is taken into the channel or `ctx` ends; false means that the list was
// dropped because the context ended.
bool Offer(const base::Context& ctx, const base::Chan<MasterList>& ch, MasterList list) {
  bool sent = false;
  base::Select()
      .Send(ch, std::move(list), [&](bool ok) { sent = ok; })
      .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
      .Wait();
  return sent;
}

std::unique_ptr<Detection> detectMasters(const base::Context& ctx, const std::string& zkURL,
                                         const MasterList& masters) {
  auto d = std::make_unique<Detection>();
  if (zkURL.empty()) {
    // The channel is new and has room for one list, so this cannot fail, and the loop finds the
    // masters on its first wait.
    d->lists.TrySend(masters);
    return d;
  }
  log::Debugf("Starting master detector for ZK %s", zkURL);
  auto detector = ::mesos::MasterDetector::New(zkURL, kZkSessionTimeout);
  if (!detector) {
    log::Errorf("Failed to create master detector: %v", detector.error());
    // The list channel stays empty in this case, so the loop runs on without masters from this
    // detection and hears only the ticker and the time-out.
    return d;
  }
  auto [dctx, cancel] = base::WithCancel(ctx);
  d->cancel = cancel;
  // The observer's list: the leader's address (empty while there is none), then the others.
  auto list = std::make_shared<MasterList>();
  // Position 0 is reserved for the leader; both callbacks below rely on the list never being
  // empty.
  list->push_back("");
  list->insert(list->end(), masters.begin(), masters.end());
  ::mesos::MasterObserver observer;
  // Puts the new leader first and removes its address from the others. From {a, b, c} with b as
  // the new leader the result is {b, c}: the old leader at position 0 is not carried over and
  // returns only with a later OnMastersChanged. A null leader gives {"", b, c}.
  observer.OnMasterChanged = [list, ch = d->lists, dctx](const ::mesos::MasterInfo* leader) {
    std::string address = leader != nullptr ? masterAddress(*leader) : "";
    MasterList next = {address};
    for (size_t i = 1; i < list->size(); ++i) {
      if ((*list)[i] != address) {
        next.push_back((*list)[i]);
      }
    }
    *list = next;
    // The shared list was updated first because `next` is moved away here; the following report
    // starts from that stored copy.
    Offer(dctx, ch, std::move(next));
  };
  observer.OnMastersChanged = [list, ch = d->lists,
                               dctx](const std::vector<::mesos::MasterInfo>& all) {
    // Keeps the leader already known and replaces all the others, leaving out empty addresses and
    // the leader's own so that it is not listed twice.
    MasterList next = {list->front()};
    for (const auto& m : all) {
      std::string address = masterAddress(m);
      if (!address.empty() && address != next.front()) {
        next.push_back(std::move(address));
      }
    }
    *list = next;
    Offer(dctx, ch, std::move(next));
  };
  if (auto st = (*detector)->Detect(dctx, std::move(observer)); !st) {
    log::Errorf("Failed to initialize master detector: %v", st.error());
  }
  // The detector is kept even when Detect failed, and lives until the Detection is destroyed at
  // the end of the attempt.
  d->detector = std::move(*detector);
  return d;
}

// The one-shot detection time-out: once armed, sends its error on the loop's unbuffered error
// channel after the time-out (waiting until the loop takes it), unless stopped or re-armed first.
class DetectionTimer {
 public:
  DetectionTimer(const base::Context& ctx, base::Chan<base::Error> errors, base::Duration timeout)
      : ctx_(ctx), errors_(std::move(errors)), timeout_(timeout) {}
  ~DetectionTimer() { Stop(); }
  DetectionTimer(const DetectionTimer&) = delete;
  DetectionTimer& operator=(const DetectionTimer&) = delete;

  void Arm() {
    // Ends the earlier wait before a new one starts, so at most one thread runs and re-arming
    // starts the full time-out again. With 30 seconds, re-arming after 20 moves the error to
    // second 50.
    Stop();
    // A time-out of zero or less turns the timer off.
    if (timeout_ <= base::Duration::zero()) {
      return;
    }
    auto [tctx, cancel] = base::WithCancel(ctx_);
    cancel_ = cancel;
    // The thread works on copies of the context, channel and time-out, and does not touch the
    // timer object.
    thread_ = std::thread([tctx, errors = errors_, timeout = timeout_] {
      if (tctx.WaitFor(timeout)) {
        return;
      }
      // The loop that receives this error is also the one that calls Stop. Without the Done case,
      // Stop would join a thread that waits for the loop to receive, and neither could go on.
      base::Select()
          .Send(errors,
                base::Errorf("master detection timed out after %s", base::FormatDuration(timeout)),
                [](bool) {})
          .Recv(tctx.Done(), [](std::optional<base::Unit>) {})
          .Wait();
    });
  }

  // Cancels before joining, since the join would otherwise last for the rest of the time-out.
  // Calling it again, or before Arm, does nothing.
  void Stop() {
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  base::Context ctx_;
  base::Chan<base::Error> errors_;
  base::Duration timeout_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

void WriteDiagnostic(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

MasterSources parseEndpoint(std::string_view endpoint) {
  if (endpoint.starts_with("zk://")) {
    return {std::string(endpoint), {}};
  }
  return {"", base::strings::Split(endpoint, ",")};
}

std::string masterAddress(const ::mesos::MasterInfo& master) {
  if (master.Address) {
    return base::net::JoinHostPort(master.Address->IP,
                                   std::to_string(master.Address->Port.value_or(0)));
  }
  uint32_t ip = master.IP;
  std::string host = base::Sprintf("%d.%d.%d.%d", ip & 0xff, (ip >> 8) & 0xff, (ip >> 16) & 0xff,
                                   (ip >> 24) & 0xff);
  return base::net::JoinHostPort(host, std::to_string(master.Port.value_or(5050)));
}

std::vector<Task> taskRecords(const ::mesos::State& state) {
  // A later slave of the same id wins, as a scan of every slave would leave it.
  std::unordered_map<std::string_view, std::string> hosts;
  for (const auto& slave : state.Slaves) {
    // A slave without a PID is passed over, so it does not erase the host of an earlier slave with
    // the same id.
    if (!slave.PID.empty()) {
      hosts.insert_or_assign(slave.ID, ::mesos::PIDHost(slave.PID));
    }
  }
  std::vector<Task> tasks;
  for (const auto& framework : state.Frameworks) {
    for (const auto& task : framework.Tasks) {
      if (task.State != "TASK_RUNNING") {
        continue;
      }
      Task t{task};
      if (auto it = hosts.find(task.SlaveID); it != hosts.end()) {
        t.SlaveAddress = it->second;
      }
      tasks.push_back(std::move(t));
    }
  }
  return tasks;
}

std::optional<std::vector<Task>> Provider::getTasks(const base::Context& ctx) const {
  auto state = ::mesos::GetState(ctx, Masters, std::chrono::seconds(StateTimeoutSecond));
  if (!state) {
    log::Errorf("Failed to create a client for Mesos, error: %v", state.error());
    if (state.error().Is(&::mesos::kUndecodableState)) {
      return std::nullopt;
    }
    // An empty list is still a value, so the loop goes on to build from no tasks; the nullopt
    // above skips the build altogether.
    return std::vector<Task>();
  }
  return taskRecords(*state);
}

base::Status Provider::Provide(base::Chan<types::ConfigMessage> configurationChan,
                               safe::Pool& pool) const {
  // provide changes Masters as it runs, so it gets its own copy; the shared pointer keeps that
  // copy alive for as long as the pool's routine needs it.
  auto settings = std::make_shared<Provider>(*this);
  pool.GoCtx([settings, configurationChan](base::Context ctx) {
    settings->provide(ctx, configurationChan);
  });
  return base::Ok();
}

void Provider::provide(const base::Context& ctx,
                       const base::Chan<types::ConfigMessage>& configurationChan,
                       const WatchHooks& hooks) {
  // Ends with `ctx`, and when the configuration channel closes.
  auto [wctx, cancel] = base::WithCancel(ctx);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};

  auto send = [&](std::optional<types::Configuration> configuration) {
    if (!configuration) {
      return;
    }
    types::ConfigMessage message{.ProviderName = std::string(kProviderName)};
    message.Configuration = std::make_shared<types::Configuration>(std::move(*configuration));
    if (!SendConfiguration(wctx, configurationChan, std::move(message))) {
      cancel();
    }
  };

  // One attempt of the watch. Its locals are destroyed in reverse order, so the timer's thread is
  // joined before the detection and the error channel go away. Masters is a member and keeps its
  // value into the next attempt.
  auto operation = [&]() -> base::Status {
    log::Debugf("%s", IPSources);
    MasterSources sources = parseEndpoint(Endpoint);
    base::Chan<base::Error> errors;  // unbuffered: the time-out hands its error to the loop
    auto detection = detectMasters(wctx, sources.ZkURL, sources.Static);
    auto ticker = Ticker::New(wctx, std::chrono::seconds(RefreshSeconds));
    if (!ticker) {
      return ticker.error();
    }
    DetectionTimer timer(wctx, errors, std::chrono::seconds(ZkDetectionTimeout));
    timer.Arm();
    base::Chan<base::Unit> ticks = (*ticker)->C();
    if (!Watch) {
      (*ticker)->Stop();
      timer.Stop();
      // A nil channel is never ready, so ticks drop out of the wait while new lists of masters
      // still trigger a build. The timer stays off until a list without a leader arms it again.
      ticks = base::Chan<base::Unit>::NilChan();
    }

    base::Status result = base::Ok();
    safe::RunProtected(
        [&] {
          while (!wctx.Ended()) {
            bool tick = false;
            std::optional<MasterList> masters;
            std::optional<base::Error> err;
            base::Select()
                .Recv(ticks, [&](std::optional<base::Unit> t) { tick = t.has_value(); })
                .Recv(detection->lists,
                      [&](std::optional<MasterList> l) { masters = std::move(l); })
                .Recv(errors, [&](std::optional<base::Error> e) { err = std::move(e); })
                .Recv(wctx.Done(), [](std::optional<base::Unit>) {})
                .Wait();
            // The wait may have picked another event although the context ended meanwhile; this
            // keeps such an event from starting a build.
            if (wctx.Ended()) {
              return;
            }
            if (hooks.OnEvent) {
              hooks.OnEvent();
            }
            // A detection time-out is only logged: the attempt goes on, and a list that arrives
            // later is handled as usual.
            if (err) {
              log::Errorf("%s", *err);
              continue;
            }
            if (masters) {
              // No leader starts the time-out afresh, and a known leader ends it. In both cases
              // the list is stored and a build is tried.
              if (masters->empty() || masters->front().empty()) {
                timer.Arm();
              } else {
                timer.Stop();
              }
              log::Debugf("new masters detected: %v", *masters);
              Masters = reflect::List<std::string>(std::move(*masters));
            } else if (!tick) {
              // Reached when a channel gave no value; without a tick or a list there is nothing to
              // rebuild.
              continue;
            }
            if (auto tasks = getTasks(wctx)) {
              send(buildConfiguration(*tasks));
            }
          }
        },
        [&](const base::Panic& p) {
          // The value as Go's %#v writes a text: quoted.
          std::string line =
              base::Sprintf("Recovered from panic: %q (%v)\n%v", p.Value(), p.Value(), p.Stack());
          (hooks.Diagnostic ? hooks.Diagnostic : WriteDiagnostic)(line);
          // Turning the panic into an error makes the attempt count as failed, so RunWithRetry
          // starts a new one instead of ending the watch.
          result = base::Errorf("the Mesos watch ended in a panic: %s", p.Value());
        });
    return result;
  };
  auto notify = [](const base::Error& err, base::Duration wait) {
    log::Errorf("Mesos connection error %+v, retrying in %s", err, base::FormatDuration(wait));
  };
  LoopClock& clock = hooks.Clock != nullptr ? *hooks.Clock : SystemLoopClock();
  // An error that comes with an ended context is an ordinary stop and is not logged.
  if (auto st = RunWithRetry(wctx, operation, notify, clock); !st && !wctx.Ended()) {
    log::Errorf("Cannot connect to Mesos server %+v", st.error());
  }
}

}  // namespace korvane::provider::mesos
