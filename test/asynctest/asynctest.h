// Test support: drives a coroutine to its end on an io_context of its own, so that tests of
// request-path code can await handlers, matchers and writers from a plain test body.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <utility>

#include "platform/http/core/stream.h"

namespace asynctest {

// Runs `task` on `io` until it and everything posted to `io` have finished; rethrows what the
// task threw. `io` may be reused for the next task.
template <class T>
void Run(boost::asio::io_context& io, http::Task<T> task) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, auto&&...) { failure = e; });
  io.restart();
  io.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// The same on an io_context of its own.
template <class T>
void Run(http::Task<T> task) {
  boost::asio::io_context io;
  Run(io, std::move(task));
}

}  // namespace asynctest
