/*
 * Turns process signals into channel sends. A detached thread waits for the dispatched signals and
 * looks up the matching entries in a mutex-guarded registration list. Registering runs the
 * one-time setup first, so the dispatcher exists before an entry is added.
 */
#include "platform/base/signal.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/timer.h"

namespace base {
namespace {

struct Registration {
  Chan<int> ch;
  int signal;
};

std::mutex& Mutex() {
  static std::mutex m;
  return m;
}

std::vector<Registration>& Registrations() {
  // Allocated once and not destroyed, so the detached dispatcher can still read it while static
  // objects are torn down at exit.
  static auto* r = new std::vector<Registration>();
  return *r;
}

void Dispatch() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&set, &info);
    if (sig < 0) {
      continue;
    }
    // Channels are copied out so that the lock is not held while sending.
    std::vector<Chan<int>> targets;
    {
      std::lock_guard lock(Mutex());
      for (const auto& r : Registrations()) {
        if (r.signal == sig) {
          targets.push_back(r.ch);
        }
      }
    }
    if (targets.empty()) {
      if (sig == SIGUSR1) {
        continue;
      }
      // Nobody listens: end the process as the default action would.
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      // A raised signal stays pending while this thread blocks it, so it is unblocked first.
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
      continue;
    }
    for (const auto& ch : targets) {
      ch.TrySend(sig);
    }
  }
}

}  // namespace

void SetupSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    BlockDispatchedSignals();
    std::thread(Dispatch).detach();
  });
}

void NotifySignals(const Chan<int>& ch, std::initializer_list<int> signals) {
  SetupSignals();
  std::lock_guard lock(Mutex());
  for (int s : signals) {
    // Duplicates are kept: registering twice sends twice.
    Registrations().push_back(Registration{ch, s});
  }
}

void StopNotifySignals(const Chan<int>& ch) {
  std::lock_guard lock(Mutex());
  std::erase_if(Registrations(), [&](const Registration& r) { return r.ch == ch; });
}

}  // namespace base
