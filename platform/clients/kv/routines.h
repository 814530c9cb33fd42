// The threads behind one store's watches and lock renewals, for the back-ends: each runs until
// its own stop signal or the store's Close, which ends them all and waits for them.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/kv/store.h"

namespace clients::kv {

// A context that ends when a caller's stop signal ends or the store closes.
class BoundContext {
 public:
  BoundContext(const base::Context& stop, const base::Context& closed);
  ~BoundContext() { cancel_(); }
  BoundContext(const BoundContext&) = delete;
  BoundContext& operator=(const BoundContext&) = delete;
  const base::Context& Ctx() const { return ctx_; }
  void Cancel() const { cancel_(); }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::ContextRegistration onClosed_;
};

class Routines {
 public:
  Routines();
  ~Routines() { Close(); }
  Routines(const Routines&) = delete;
  Routines& operator=(const Routines&) = delete;

  // Ends when Close is called.
  const base::Context& Closed() const { return closed_; }
  bool IsClosed() const { return closed_.Ended(); }

  // Runs `fn` on a thread of its own; false (and `fn` not run) once closed.
  bool Go(std::function<void()> fn);

  // Ends Closed() and waits for every thread (a thread calling it does not wait for itself).
  void Close();

 private:
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Context closed_;
  base::CancelFunc close_;
  std::mutex mutex_;
  std::list<Thread> threads_;
};

// The renewal routine of a held lock, for the back-ends' Lockers: `keep` runs on the store's
// routines with a context that ends at Stop or at the store's Close, and renews the lock until
// that context ends or the lock is lost (then it returns). The channel Start gives is closed when
// `keep` returns: the Locker's lost channel.
class LockKeeper {
 public:
  LockKeeper() = default;
  ~LockKeeper() { Stop(); }
  LockKeeper(const LockKeeper&) = delete;
  LockKeeper& operator=(const LockKeeper&) = delete;

  base::Chan<base::Unit> Start(Routines& routines,
                               std::function<void(const base::Context& held)> keep);
  // Ends the routine and waits until `keep` has returned.
  void Stop();

 private:
  base::CancelFunc stop_;
  base::Chan<base::Unit> done_ = base::Chan<base::Unit>::NilChan();
};

// The options with a default TTL when none is given.
LockOptions WithDefaults(LockOptions options);

// Starts a watch on `routines`: `loop` runs on its own thread with a context that ends when
// `stop` ends or the store closes, handing each state to `emit`, which passes it on only when it
// differs from the last one passed; the channel it returns is closed when `loop` returns. The
// channel holds one state: a slow reader gets the latest.
template <class T>
base::Result<base::Chan<T>> StartWatch(
    Routines& routines, const base::Context& stop,
    std::function<void(const base::Context& ctx, const std::function<void(T)>& emit)> loop);

// Implementation.

template <class T>
base::Result<base::Chan<T>> StartWatch(
    Routines& routines, const base::Context& stop,
    std::function<void(const base::Context& ctx, const std::function<void(T)>& emit)> loop) {
  base::Chan<T> ch = base::RingChan<T>(1);
  auto bound = std::make_shared<BoundContext>(stop, routines.Closed());
  bool started = routines.Go([ch, bound, loop = std::move(loop)] {
    std::optional<T> last;
    std::function<void(T)> emit = [&ch, &last](T v) {
      if (!last || *last != v) {
        last = v;
        ch.Send(std::move(v));
      }
    };
    loop(bound->Ctx(), emit);
    ch.Close();
  });
  if (!started) {
    return ErrStoreClosed;
  }
  return ch;
}

}  // namespace clients::kv
