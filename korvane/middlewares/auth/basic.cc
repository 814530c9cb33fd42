#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "korvane/middlewares/auth/httpauth.h"
#include "korvane/middlewares/auth/password.h"
#include "platform/http/handoff.h"
#include "platform/http/status.h"

namespace korvane::middlewares::auth {

namespace {

// bcrypt is slow on purpose (tens of milliseconds at common costs): its checks run here rather
// than on a request worker, whose other connections would wait meanwhile.
boost::asio::thread_pool& SlowChecks() {
  static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency() / 4));
  return pool;
}

// Runs the check on the pool and resumes the caller on its own worker. The way back holds the
// worker's executor untracked: the pool thread drops its copy after the caller may already have
// finished and its server gone, and dropping a tracked copy then would touch a freed context.
// The pool thread is also still inside its post (waking the worker) when the worker may already
// run the answer; were the caller to finish then and its context go, that post would end on
// freed memory. So the answer first waits for the post to return, a few instructions at most.
//
// The pool works on copies of the password and the hash: the checker, the hashes it reads and
// the request may all go while the check runs.
http::Task<bool> CheckOffWorker(std::string_view password, std::string_view stored) {
  struct secrets {
    std::string password;
    std::string stored;
  };
  auto copies = std::make_shared<const secrets>(std::string(password), std::string(stored));
  auto ex = co_await boost::asio::this_coro::executor;
  auto back = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.untracked);
  auto init = [copies, back](auto handler) {
    auto posting = std::make_shared<std::mutex>();
    auto handOff = std::make_unique<http::HandOff>();
    boost::asio::post(SlowChecks(), [copies, back, posting, handOff = std::move(handOff),
                                     handler = std::move(handler)]() mutable {
      bool ok = CheckPassword(copies->password, copies->stored);
      std::lock_guard lock(*posting);
      boost::asio::post(back, [handler = std::move(handler), ok, posting]() mutable {
        { std::lock_guard posted(*posting); }
        std::move(handler)(ok);
      });
      handOff.reset();
    });
  };
  auto check = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
      std::move(init), boost::asio::use_awaitable);
  bool ok = co_await std::move(check);
  co_return ok;
}

}  // namespace

http::Task<void> WriteUnauthorized(http::ResponseWriter& w, std::string_view challenge) {
  w.Header().Set("WWW-Authenticate", challenge);
  w.Header().Set(http::KnownHeader::kContentType, "text/plain");
  w.WriteHeader(http::StatusUnauthorized);
  co_await w.Write("401 Unauthorized\n");
}

BasicAuth::BasicAuth(std::string realm, SecretProvider secrets)
    : realm_(std::move(realm)),
      challenge_("Basic realm=\"" + realm_ + "\""),
      secrets_(std::move(secrets)) {}

http::Task<std::string> BasicAuth::CheckAuth(const http::Request& r) const {
  auto credentials = http::ParseBasicAuth(r.Header.Get("Authorization"));
  if (!credentials) {
    co_return std::string();
  }
  auto& [user, password] = *credentials;
  std::string_view stored = secrets_(user, realm_);
  if (stored.empty()) {
    co_return std::string();
  }
  bool ok = false;
  if (KindOf(stored) == HashKind::kBcrypt) {
    auto check = CheckOffWorker(password, stored);
    ok = co_await std::move(check);
  } else {
    ok = CheckPassword(password, stored);
  }
  co_return ok ? std::move(user) : std::string();
}

http::Task<void> BasicAuth::RequireAuth(http::ResponseWriter& w) const {
  return WriteUnauthorized(w, challenge_);
}

}  // namespace korvane::middlewares::auth
