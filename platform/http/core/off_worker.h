// Slow work of a request handler (a bcrypt check, a blocking store read, a question to a remote
// limiter) run on a thread pool, so that the worker's other connections go on meanwhile; the
// handler resumes on its own worker once the work is done.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/http/core/handler.h"
#include "platform/http/core/handoff.h"

namespace http {

namespace internal {
// The completion signature of an answer of type R.
template <class R>
struct answerOf {
  using type = void(R);
};
template <>
struct answerOf<void> {
  using type = void();
};
// Releases what a job's work holds where the job runs.
template <class Work>
void dropped(Work&& work) {
  [[maybe_unused]] std::decay_t<Work> gone = std::move(work);
}
}  // namespace internal

// Runs `work` on `pool` and resumes the caller on its worker with what `work` returned. `work`
// must hold what it uses (copies, shared pointers): the caller's request may go while it runs.
// What `work` holds is released on the pool, before the answer goes back.
//
// The way back holds the worker's executor untracked: the pool thread drops its copy after the
// caller may already have finished and its server gone, and dropping a tracked copy then would
// touch a freed context. The pool thread is also still inside its post (waking the worker) when
// the worker may already run the answer; were the caller to finish then and its context go,
// that post would end on freed memory. So the answer first waits for the post to return, a few
// instructions at most. And the hand-off is counted until that post has returned, so that a
// worker pool stopping meanwhile keeps its loops until then.
template <class Work, class R = std::invoke_result_t<Work&>>
Task<R> RunOffWorker(boost::asio::thread_pool& pool, Work work) {
  namespace asio = boost::asio;
  using Answer = typename internal::answerOf<R>::type;
  auto ex = co_await asio::this_coro::executor;
  auto back = asio::prefer(ex, asio::execution::outstanding_work.untracked);
  // The initiation only points at the work: it is itself a temporary of the co_await.
  auto init = [&pool, workp = &work, back](auto handler) {
    auto posting = std::make_shared<std::mutex>();
    auto handOff = std::make_unique<HandOff>();
    asio::post(pool, [work = std::move(*workp), back, posting, handOff = std::move(handOff),
                      handler = std::move(handler)]() mutable {
      auto answer = [&]<class... Result>(Result&&... result) {
        std::lock_guard lock(*posting);
        asio::post(back, [handler = std::move(handler), posting,
                          ... result = std::forward<Result>(result)]() mutable {
          { std::lock_guard posted(*posting); }
          std::move(handler)(std::move(result)...);
        });
      };
      if constexpr (std::is_void_v<R>) {
        work();
        internal::dropped(std::move(work));
        answer();
      } else {
        R result = work();
        internal::dropped(std::move(work));
        answer(std::move(result));
      }
      handOff.reset();
    });
  };
  auto done = asio::async_initiate<const asio::use_awaitable_t<>, Answer>(std::move(init),
                                                                          asio::use_awaitable);
  co_return co_await std::move(done);
}

// The same on the pool of slow request work.
Task<void> RunOffWorker(std::function<void()> work);

}  // namespace http
