// Test support for the druvel rooms' tests only: drives a handler's coroutine to its end on an
// io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <utility>

#include "platform/http/core/http.h"
#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"

namespace druvel::utils::testutil {

template <class T>
void RunTask(boost::asio::io_context& io, http::Task<T> task) {
  asynctest::Run(io, std::move(task));
}

// Serves one request.
inline void Serve(boost::asio::io_context& io, http::Handler& h, http::ResponseWriter& w,
                  http::Request& r) {
  RunTask(io, h.ServeHTTP(w, r));
}

}  // namespace druvel::utils::testutil
