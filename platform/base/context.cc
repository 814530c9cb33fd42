#include "platform/base/context.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include "platform/base/block_cache.h"
#include "platform/base/context_bundle.h"
#include "platform/base/timer.h"

namespace base {
namespace context_internal {

struct Callback;
using CallbackList =
    std::list<std::shared_ptr<Callback>, CachedAllocator<std::shared_ptr<Callback>>>;

struct Callback {
  // After its node ended, who has the callback: the thread that ended the node runs it unless
  // its registration stopped it first, and a Stop() that comes while it runs waits for its end.
  enum State : uint8_t { kWaiting, kRunning, kRan, kStopped };

  std::function<void()> fn;
  // Or a plain function on a weakly held target.
  std::weak_ptr<void> target;
  void (*call)(void*) = nullptr;
  // Where it is in its node's list while registered (under the node's lock), so that a
  // registration stops without searching: a node has one per child and per watcher.
  CallbackList::iterator at;
  bool listed = false;
  std::atomic<State> state{kWaiting};
  // The thread running it, set before state becomes kRunning: its own Stop() does not wait.
  std::thread::id runner;

  void Run() {
    if (call == nullptr) {
      fn();
    } else if (auto t = target.lock()) {
      call(t.get());
    }
  }
  // Runs it for the node that ended, unless its registration stopped first.
  void RunOnce() {
    runner = std::this_thread::get_id();
    State waiting = kWaiting;
    if (!state.compare_exchange_strong(waiting, kRunning, std::memory_order_acq_rel)) {
      return;
    }
    Run();
    state.store(kRan, std::memory_order_release);
    state.notify_all();
  }
  // For a registration that stops once the callback left the node's list: true when it will
  // never run; otherwise it ran or is running, and this waits for a run of a function on
  // another thread (a call on a weak target holds the target while it runs).
  bool StopUnlisted() {
    State waiting = kWaiting;
    if (state.compare_exchange_strong(waiting, kStopped, std::memory_order_acq_rel)) {
      return true;
    }
    if (waiting == kRunning && call == nullptr && runner != std::this_thread::get_id()) {
      state.wait(kRunning, std::memory_order_acquire);
    }
    return false;
  }
};

struct CancelNode;

// A value node is small (most nodes are: one per value a request carries); the nodes that can
// end carry the rest.
struct Node {
  std::shared_ptr<Node> parent;
  // Nearest node that can end (itself for cancel nodes); null under the background root.
  CancelNode* canceler = nullptr;

  // Value nodes.
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

struct CancelNode final : Node {
  std::optional<Context::Clock::time_point> deadline;
  std::mutex mutex;
  // Why it ended: ErrCanceled or ErrDeadlineExceeded, which live as long as the program, so
  // that ending copies no message. Set once, under the lock, and never unset, so that a reader
  // who finds it unset needs no lock.
  std::atomic<const Error*> err{nullptr};
  // Made on the first Done(): most contexts are never waited on through a channel, and an
  // empty channel costs more than the rest of the node.
  std::optional<Chan<Unit>> done;
  CallbackList callbacks;
  ContextRegistration parentRegistration;
  TimerHandle timer;

  void Cancel(const Error* e) {
    CallbackList run;
    TimerHandle t;
    ContextRegistration reg;
    std::optional<Chan<Unit>> ch;
    {
      std::lock_guard lock(mutex);
      if (err != nullptr) {
        return;
      }
      err.store(e, std::memory_order_release);
      run.swap(callbacks);
      for (auto& cb : run) {
        cb->listed = false;
      }
      t = std::move(timer);
      reg = std::move(parentRegistration);
      ch = done;
    }
    if (ch) {
      ch->Close();
    }
    t.Stop();
    for (auto& cb : run) {
      cb->RunOnce();
    }
    reg.Stop();
  }
};

}  // namespace context_internal

using context_internal::CancelNode;
using context_internal::Node;

ContextRegistration::ContextRegistration(ContextRegistration&& o) noexcept
    : node_(std::move(o.node_)), callback_(std::move(o.callback_)) {}

ContextRegistration& ContextRegistration::operator=(ContextRegistration&& o) noexcept {
  if (this != &o) {
    Stop();
    node_ = std::move(o.node_);
    callback_ = std::move(o.callback_);
  }
  return *this;
}

ContextRegistration::~ContextRegistration() { Stop(); }

bool ContextRegistration::Stop() {
  if (!node_ || !callback_) {
    return false;
  }
  bool removed = false;
  {
    std::lock_guard lock(node_->mutex);
    if (callback_->listed) {
      callback_->listed = false;
      node_->callbacks.erase(callback_->at);
      removed = true;
    }
  }
  if (!removed) {
    removed = callback_->StopUnlisted();
  }
  node_.reset();
  callback_.reset();
  return removed;
}

Context::Context() = default;

Context Context::Background() { return Context(); }

std::optional<Error> Context::Err() const {
  if (!node_ || node_->canceler == nullptr) {
    return std::nullopt;
  }
  const Error* e = node_->canceler->err.load(std::memory_order_acquire);
  if (e == nullptr) {
    return std::nullopt;
  }
  return *e;
}

bool Context::Ended() const { return Err().has_value(); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  for (CancelNode* n = node_ ? node_->canceler : nullptr; n != nullptr;
       n = n->parent ? n->parent->canceler : nullptr) {
    if (n->deadline) {
      return n->deadline;
    }
  }
  return std::nullopt;
}

Chan<Unit> Context::Done() const {
  if (!node_ || node_->canceler == nullptr) {
    return Chan<Unit>::NilChan();
  }
  CancelNode* c = node_->canceler;
  std::lock_guard lock(c->mutex);
  if (!c->done) {
    c->done = Chan<Unit>(0);
    if (c->err != nullptr) {
      c->done->Close();
    }
  }
  return *c->done;
}

bool Context::WaitFor(Duration timeout) const {
  if (!node_ || node_->canceler == nullptr) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  bool timedOut = false;
  Done().RecvFor(timeout, &timedOut);
  return !timedOut;
}

void Context::Wait() const { Done().Recv(); }

namespace {
void Register(const std::shared_ptr<Node>& node, std::shared_ptr<context_internal::Callback> cb,
              std::shared_ptr<CancelNode>& regNode,
              std::shared_ptr<context_internal::Callback>& regCallback) {
  CancelNode* c = node->canceler;
  {
    std::lock_guard lock(c->mutex);
    if (c->err == nullptr) {
      cb->at = c->callbacks.insert(c->callbacks.end(), cb);
      cb->listed = true;
      // The registration keeps the node alive through a shared_ptr to the owning chain.
      regNode = std::shared_ptr<CancelNode>(node, c);
      regCallback = std::move(cb);
      return;
    }
  }
  cb->Run();
}
}  // namespace

ContextRegistration Context::OnDone(std::function<void()> fn) const {
  ContextRegistration reg;
  if (!node_ || node_->canceler == nullptr) {
    return reg;
  }
  auto cb = MakeCachedShared<context_internal::Callback>();
  cb->fn = std::move(fn);
  Register(node_, std::move(cb), reg.node_, reg.callback_);
  return reg;
}

ContextRegistration Context::OnDone(std::weak_ptr<void> target, void (*call)(void*)) const {
  ContextRegistration reg;
  if (!node_ || node_->canceler == nullptr) {
    return reg;
  }
  auto cb = MakeCachedShared<context_internal::Callback>();
  cb->target = std::move(target);
  cb->call = call;
  Register(node_, std::move(cb), reg.node_, reg.callback_);
  return reg;
}

Context Context::NewValueNode(const Context& parent, const void* key,
                              std::shared_ptr<const void> value) {
  auto n = MakeCachedShared<Node>();
  n->parent = parent.node_;
  n->canceler = parent.node_ ? parent.node_->canceler : nullptr;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

const ContextKey<ContextBundlePtr> kContextBundleKey("context-bundle");

const void* Context::FindValue(const void* key) const {
  for (Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) {
      return n->value.get();
    }
    if (n->key == &kContextBundleKey) {
      if (const void* v = (*static_cast<const ContextBundlePtr*>(n->value.get()))->Find(key)) {
        return v;
      }
    }
  }
  return nullptr;
}

namespace {

// Made for every request's context: from the thread's block cache.
std::shared_ptr<CancelNode> NewCancelNode(const Context& /*parent*/,
                                          const std::shared_ptr<Node>& parentNode) {
  auto n = MakeCachedShared<CancelNode>();
  n->parent = parentNode;
  n->canceler = n.get();
  return n;
}

// The parent of `child` ended: the child ends with the parent's error.
void CancelWithParent(void* child) {
  auto* n = static_cast<CancelNode*>(child);
  const Error* e = &ErrCanceled;
  if (CancelNode* p = n->parent ? n->parent->canceler : nullptr) {
    if (const Error* pe = p->err.load(std::memory_order_acquire); pe != nullptr) {
      e = pe;
    }
  }
  n->Cancel(e);
}

}  // namespace

void Canceler::Cancel() const {
  if (node_) {
    node_->Cancel(&ErrCanceled);
  }
}

bool Canceler::Unobserved(const Context& ctx) const {
  if (!node_) {
    return false;
  }
  // Each node from ctx down holds the next one as its parent: a count of one on each says that
  // no other handle, child or registration holds it. The canceler's own node is held by its
  // child (or ctx) and by this canceler.
  Node* n = ctx.node_.get();
  long holders = ctx.node_.use_count();
  while (n != node_.get()) {
    if (n == nullptr || n->canceler != node_.get() || holders != 1) {
      return false;
    }
    holders = n->parent.use_count();
    n = n->parent.get();
  }
  if (holders != 2) {
    return false;
  }
  std::lock_guard lock(node_->mutex);
  return node_->err == nullptr && node_->callbacks.empty() && !node_->done;
}

std::pair<Context, Canceler> WithCanceler(const Context& parent) {
  auto n = NewCancelNode(parent, parent.node_);
  Canceler cancel;
  cancel.node_ = n;
  if (!parent.node_ || parent.node_->canceler == nullptr) {
    // A parent that never ends (Background and its values) has nothing to tell the child: no
    // registration, and no callback made only to be dropped.
    return {Context(std::move(n)), std::move(cancel)};
  }
  // The child ends with its parent; the registration is dropped when the child ends first. It
  // holds the child weakly and makes no function object.
  auto reg = parent.OnDone(std::weak_ptr<CancelNode>(n), CancelWithParent);
  {
    std::lock_guard lock(n->mutex);
    if (n->err == nullptr) {
      n->parentRegistration = std::move(reg);
    }
  }
  return {Context(std::move(n)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, canceler] = WithCanceler(parent);
  return {std::move(ctx), [c = std::move(canceler)] { c.Cancel(); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  auto parentDeadline = parent.Deadline();
  if (parentDeadline && *parentDeadline <= deadline) {
    return WithCancel(parent);
  }
  auto [ctx, cancel] = WithCancel(parent);
  CancelNode* n = ctx.node_->canceler;
  n->deadline = deadline;
  if (Context::Clock::now() >= deadline) {
    n->Cancel(&ErrDeadlineExceeded);
    return {ctx, cancel};
  }
  std::weak_ptr<CancelNode> weak = std::shared_ptr<CancelNode>(ctx.node_, n);
  TimerHandle timer = AtFunc(deadline, [weak] {
    if (auto node = weak.lock()) {
      node->Cancel(&ErrDeadlineExceeded);
    }
  });
  bool ended;
  {
    std::lock_guard lock(n->mutex);
    ended = n->err != nullptr;
    if (!ended) {
      n->timer = timer;
    }
  }
  if (ended) {
    timer.Stop();
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace base
