// Test support: drives a coroutine to its end on an io_context of its own, so that tests of
// request-path code can await handlers, matchers and writers from a plain test body.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <utility>

#include "platform/http/stream.h"

namespace asynctest {

// Runs `task` until it and everything it posted have finished; rethrows what it threw.
template <class T>
void Run(http::Task<T> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, auto&&...) { failure = e; });
  io.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace asynctest
