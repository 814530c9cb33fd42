#include <functional>
#include <memory>
#include <string>

#include "korvane/middlewares/auth/httpauth.h"
#include "korvane/middlewares/auth/password.h"
#include "platform/http/core/off_worker.h"
#include "platform/http/core/status.h"

namespace korvane::middlewares::auth {

namespace {

// bcrypt is slow on purpose (tens of milliseconds at common costs): its checks run off the
// request worker, whose other connections would wait meanwhile. The check works on copies of
// the password and the hash: the checker, the hashes it reads and the request may all go while
// it runs.
http::Task<bool> CheckOffWorker(std::string_view password, std::string_view stored) {
  struct check {
    std::string password;
    std::string stored;
    bool ok = false;
  };
  auto c = std::make_shared<check>(std::string(password), std::string(stored));
  std::function<void()> work = [c] { c->ok = CheckPassword(c->password, c->stored); };
  co_await http::RunOffWorker(std::move(work));
  co_return c->ok;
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
