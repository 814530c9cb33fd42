/*
 * Runs a periodic push on its own routine. Start and Stop share loop_ under mu_, and a null loop_
 * means that nothing is running, so a stopped Pusher can be started again with a new interval and
 * callback.
 */
#include "korvane/metrics/push.h"

#include "korvane/log/log.h"
#include "korvane/safe/routine.h"
#include "platform/base/chan.h"
#include "platform/base/timer.h"

namespace korvane::metrics {

struct Pusher::Loop {
  explicit Loop(base::Duration interval) : ticker(interval) {}
  base::Ticker ticker;
  base::Chan<base::Unit> stop;
};

base::Duration pushInterval(std::string_view text) {
  auto d = base::ParseDuration(text);
  if (!d) {
    log::Warnf("Unable to parse %s into pushInterval, using 10s as default value", text);
    return std::chrono::seconds(10);
  }
  return *d;
}

void logPushError(const base::Error& err) {
  log::Info(base::Sprintf("[during WriteTo err %s]", err.Message()));
}

bool Pusher::Start(base::Duration interval, std::function<void()> push) {
  std::lock_guard lock(mu_);
  if (loop_ != nullptr) {
    return false;
  }
  loop_ = std::make_shared<Loop>(interval);
  // The routine holds its own reference to the loop, so Stop may drop loop_ while the routine
  // still waits on its channels. Stop does not wait for a push in progress.
  safe::Go([loop = loop_, push = std::move(push)] {
    for (bool stopped = false; !stopped;) {
      base::Select()
          .Recv(loop->ticker.C(), [&](auto) { push(); })
          .Recv(loop->stop, [&](auto) { stopped = true; })
          .Wait();
    }
  });
  return true;
}

void Pusher::Stop() {
  std::lock_guard lock(mu_);
  if (loop_ != nullptr) {
    loop_->ticker.Stop();
    loop_->stop.Close();
    loop_ = nullptr;
  }
}

}  // namespace korvane::metrics
