// Test support for the druvel rooms' tests only: a response writer that keeps the answer in
// memory, and a runner that drives a handler's coroutine to its end on an io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <utility>

#include "platform/http/http.h"

namespace druvel::utils::testutil {

class TestWriter final : public http::ResponseWriter, public http::Flusher {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int statusCode) override {
    if (code == 0) {
      code = statusCode;
    }
  }
  http::Task<base::Result<size_t>> Write(std::string_view data) override {
    WriteHeader(http::StatusOK);
    body.append(data);
    co_return data.size();
  }
  http::Task<base::Status> Flush() override {
    ++flushes;
    co_return base::Ok();
  }
  http::Flusher* AsFlusher() override { return flushable ? this : nullptr; }
  std::string_view TypeName() const override { return "*testing.TestWriter"; }

  // The status the client would see: 200 once a handler wrote without setting one.
  int Status() const { return code == 0 ? http::StatusOK : code; }

  int code = 0;
  std::string body;
  int flushes = 0;
  bool flushable = true;

 private:
  http::Header header_;
};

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

// Serves one request and returns the answer.
inline void Serve(boost::asio::io_context& io, http::Handler& h, TestWriter& w, http::Request& r) {
  RunTask(io, h.ServeHTTP(w, r));
}

}  // namespace druvel::utils::testutil
