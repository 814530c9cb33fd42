// Cancellation, deadlines and request-scoped values, as Go's context package: a Context is a
// cheap handle to an immutable node; children end when their parent ends. The control path waits
// on Done() (with Select); the request path registers OnDone callbacks that post to its executor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/base/block_cache.h"
#include "platform/base/chan.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace base {

namespace context_internal {
struct Node;
struct CancelNode;
struct Callback;
}  // namespace context_internal

// A key for Context values. Keys compare by address: declare them as static objects.
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(std::string_view name) : name_(name) {}
  std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

// Unregisters an OnDone callback when destroyed or when Stop() is called. Stop() returns whether
// it was removed before it ran; a function running on another thread is waited for, so that what
// it uses may be freed once Stop() is back: hold no lock it takes when calling Stop() or the
// destructor. A callback may stop its own registration. A call on a weak target holds the target
// while it runs: Stop() does not wait for it.
class ContextRegistration {
 public:
  ContextRegistration() = default;
  ContextRegistration(ContextRegistration&&) noexcept;
  ContextRegistration& operator=(ContextRegistration&&) noexcept;
  ContextRegistration(const ContextRegistration&) = delete;
  ContextRegistration& operator=(const ContextRegistration&) = delete;
  ~ContextRegistration();
  bool Stop();

 private:
  friend class Context;
  std::shared_ptr<context_internal::CancelNode> node_;
  std::shared_ptr<context_internal::Callback> callback_;
};

using CancelFunc = std::function<void()>;

class Context;

// The end of a context made by WithCanceler: what WithCancel's CancelFunc does, without the
// function object and its allocation, for an owner that keeps it for long. It can also tell
// whether anyone but its owner could see the context end (Unobserved), so that an owner whose
// work on it is done may reuse it for the next work instead of ending it and making another.
class Canceler {
 public:
  Canceler() = default;
  explicit operator bool() const { return node_ != nullptr; }
  // Ends the context (ErrCanceled); more calls do nothing.
  void Cancel() const;
  // Whether `ctx`, the context made by WithCanceler or one made from it by WithValue alone, is
  // the only handle on it and on each node between them, and nothing is registered on it, waits
  // on its channel or has ended it: no one but the caller could tell it from a new one.
  bool Unobserved(const Context& ctx) const;

 private:
  friend std::pair<Context, Canceler> WithCanceler(const Context& parent);
  std::shared_ptr<context_internal::CancelNode> node_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never ends, holds no values. A default-constructed Context is it too.
  Context();
  static Context Background();

  // None while the context lives; ErrCanceled or ErrDeadlineExceeded once it has ended.
  std::optional<Error> Err() const;
  bool Ended() const;
  std::optional<Clock::time_point> Deadline() const;

  // A channel that is closed when the context ends (receives then yield nullopt at once).
  Chan<Unit> Done() const;

  // Blocks the calling thread until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Duration timeout) const;
  void Wait() const;

  // Calls `fn` once when the context ends, on the thread that ends it (at once, on this thread,
  // when it has already ended). Keep the registration alive for as long as the callback may run.
  [[nodiscard]] ContextRegistration OnDone(std::function<void()> fn) const;
  // As OnDone(fn), calling call(target) if the target still lives: for a callback on an object
  // held by a shared_ptr, without the std::function allocation its weak handle would cost.
  [[nodiscard]] ContextRegistration OnDone(std::weak_ptr<void> target, void (*call)(void*)) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend std::pair<Context, Canceler> WithCanceler(const Context& parent);
  friend class Canceler;
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  template <class T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

  explicit Context(std::shared_ptr<context_internal::Node> node) : node_(std::move(node)) {}
  static Context NewValueNode(const Context& parent, const void* key,
                              std::shared_ptr<const void> value);
  const void* FindValue(const void* key) const;

  std::shared_ptr<context_internal::Node> node_;
};

inline Context Background() { return Context::Background(); }

// A child that ends when `cancel` is called or the parent ends. Calling cancel more than once
// does nothing; every caller should call it when done, to free the child.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel, ended by a Canceler.
std::pair<Context, Canceler> WithCanceler(const Context& parent);
// A child that also ends at `deadline` (the earlier of it and the parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::NewValueNode(parent, &key,
                               std::shared_ptr<const T>(MakeCachedShared<T>(std::move(value))));
}

}  // namespace base
