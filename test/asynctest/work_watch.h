// Test support: an executor of an io_context that notes where the work it tracks ends.
//
// Code that hands a coroutine's work to another thread (a blocking job on a pool, say) must not
// let that thread end the coroutine's tracked work: once the coroutine is resumed it may finish
// at once and its context be stopped and destroyed, and a release from the other thread then
// lands on a freed context. That race needs a loaded machine to show; this executor shows the
// cause every time, as a release of tracked work made on a thread other than the context's.
#pragma once

#include <atomic>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "test/asynctest/asynctest.h"

namespace asynctest {

struct WorkLedger {
  std::thread::id owner = std::this_thread::get_id();
  // Copies of a tracked executor (each one holds the context's work) dropped by other threads.
  std::atomic<int> foreignReleases{0};
};

template <class Inner>
class WatchedExecutor {
 public:
  WatchedExecutor(Inner inner, std::shared_ptr<WorkLedger> ledger) noexcept
      : inner_(std::move(inner)), ledger_(std::move(ledger)) {}
  WatchedExecutor(const WatchedExecutor&) noexcept = default;
  WatchedExecutor(WatchedExecutor&&) noexcept = default;
  WatchedExecutor& operator=(const WatchedExecutor& other) noexcept {
    Release();
    inner_ = other.inner_;
    ledger_ = other.ledger_;
    return *this;
  }
  WatchedExecutor& operator=(WatchedExecutor&& other) noexcept {
    Release();
    inner_ = std::move(other.inner_);
    ledger_ = std::move(other.ledger_);
    return *this;
  }
  ~WatchedExecutor() { Release(); }

  template <class P>
  auto query(const P& p) const noexcept -> decltype(boost::asio::query(std::declval<Inner>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> WatchedExecutor<std::decay_t<decltype(boost::asio::require(std::declval<Inner>(), p))>> {
    return {boost::asio::require(inner_, p), ledger_};
  }
  template <class P>
  auto prefer(const P& p) const
      -> WatchedExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<Inner>(), p))>> {
    return {boost::asio::prefer(inner_, p), ledger_};
  }
  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }
  friend bool operator==(const WatchedExecutor& a, const WatchedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.ledger_ == b.ledger_;
  }
  friend bool operator!=(const WatchedExecutor& a, const WatchedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class>
  friend class WatchedExecutor;

  void Release() noexcept {
    if (ledger_ && boost::asio::query(inner_, boost::asio::execution::outstanding_work) ==
                       boost::asio::execution::outstanding_work.tracked) {
      if (std::this_thread::get_id() != ledger_->owner) {
        ledger_->foreignReleases.fetch_add(1);
      }
    }
  }

  Inner inner_;
  std::shared_ptr<WorkLedger> ledger_;
};

// Runs `task` to its end on an io_context of its own, on this thread, through a watched
// executor; returns how many releases of its tracked work other threads made.
template <class T>
int ForeignWorkReleases(http::Task<T> task) {
  boost::asio::io_context io;
  auto ledger = std::make_shared<WorkLedger>();
  WatchedExecutor<boost::asio::io_context::executor_type> ex(io.get_executor(), ledger);
  std::exception_ptr failure;
  boost::asio::co_spawn(ex, std::move(task), [&](std::exception_ptr e, auto&&...) { failure = e; });
  io.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return ledger->foreignReleases.load();
}

}  // namespace asynctest
