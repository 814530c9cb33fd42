// Test support for the druvel rooms' tests only: drives a handler's coroutine to its end on an
// io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <utility>

#include "platform/http/http.h"
#include "platform/http/recorder.h"

namespace druvel::utils::testutil {

// Runs `task` on `io` until everything posted to `io` has run; rethrows what the task threw.
template <class T>
void RunTask(boost::asio::io_context& io, http::Task<T> task) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, auto&&...) { failure = e; });
  io.restart();
  io.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// Serves one request.
inline void Serve(boost::asio::io_context& io, http::Handler& h, http::ResponseWriter& w,
                  http::Request& r) {
  RunTask(io, h.ServeHTTP(w, r));
}

}  // namespace druvel::utils::testutil
