/*
 * Runs an election on a store lock, with one background thread for a campaign. A round sends
 * false, blocks on the lock, sends true once it is held, then waits for its loss, a resignation or
 * a stop before it unlocks and starts over. A store error or a stop ends the loop and closes both
 * channels.
 */
#include "platform/clients/kv/candidate.h"

#include "platform/base/timer.h"

namespace clients::kv {

Candidate::Candidate(StorePtr store, std::string key, std::string node, base::Duration lockTTL)
    : store_(std::move(store)), key_(std::move(key)), node_(std::move(node)), ttl_(lockTTL) {}

Candidate::~Candidate() { Stop(); }

Candidate::Campaign Candidate::RunForElection() {
  std::lock_guard lock(mutex_);
  if (running_.load()) {
    return campaign_;
  }
  if (thread_.joinable()) {
    // Run clears running_ shortly before it returns, so this waits for its last steps; Run takes
    // no mutex, so joining under it cannot deadlock.
    thread_.join();  // the campaign that ended
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  stopped_ = ctx;
  stop_ = cancel;
  campaign_ = Campaign{base::Chan<bool>(), base::Chan<base::Error>(1)};
  running_.store(true);
  thread_ = std::thread([this] {
    base::BlockDispatchedSignals();
    Run();
  });
  return campaign_;
}

void Candidate::Resign() {
  if (leader_.load()) {
    resign_.TrySend(base::Unit{});
  }
}

void Candidate::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mutex_);
    if (stop_) {
      stop_();
    }
    // Ownership moves to the local, so the join happens without the mutex and a later Stop, such
    // as the destructor's, finds nothing to join.
    t.swap(thread_);
  }
  if (t.joinable()) {
    t.join();
  }
}

template <class T>
bool Candidate::Deliver(const base::Chan<T>& ch, T value) {
  bool sent = false;
  base::Select()
      .Send(ch, std::move(value), [&](bool ok) { sent = ok; })
      .Recv(stopped_.Done(), [](std::optional<base::Unit>) {})
      .Wait();
  return sent;
}

void Candidate::Run() {
  while (!stopped_.Ended()) {
    if (!Deliver(campaign_.Elected, false)) {
      break;
    }
    auto locker = store_->NewLock(key_, LockOptions{.Value = node_, .TTL = ttl_});
    if (!locker) {
      Deliver(campaign_.Errors, locker.error());
      break;
    }
    auto lost = (*locker)->Lock(stopped_);
    if (!lost) {
      if (!stopped_.Ended()) {
        Deliver(campaign_.Errors, lost.error());
      }
      break;
    }
    // A resignation asked for before this round belongs to the previous one.
    resign_.TryRecv();
    leader_.store(true);
    bool resigned = false;
    // The lock is held by now, so even when a stop cuts this delivery short, the unlock below
    // still runs.
    if (Deliver(campaign_.Elected, true)) {
      base::Select()
          .Recv(*lost, [](std::optional<base::Unit>) {})
          .Recv(resign_, [&](std::optional<base::Unit>) { resigned = true; })
          .Recv(stopped_.Done(), [](std::optional<base::Unit>) {})
          .Wait();
    }
    leader_.store(false);
    (void)(*locker)->Unlock();
    if (resigned) {
      stopped_.WaitFor(kResignPause);
    }
  }
  leader_.store(false);
  // Marked ended before the channels close, so that a caller who saw them close can start
  // the next campaign (which first waits for this thread).
  running_.store(false);
  campaign_.Elected.Close();
  campaign_.Errors.Close();
}

}  // namespace clients::kv
