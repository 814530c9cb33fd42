/*
 * Turns one set of auth settings into a request handler and runs it. The factory picks the method,
 * moves any parsed users into the Authenticator, gives the credential checker a callback into that
 * user table, then wraps the handler for tracing. At request time the Authenticator only passes
 * the call on: a checker looks up the stored hash through the callback, and an empty user name
 * from it means refusal. The user table has to be filled before the first request, since lookups
 * read it without a lock.
 */
#include "korvane/middlewares/auth/auth.h"

#include "korvane/log/log.h"
#include "korvane/middlewares/auth/forward.h"
#include "korvane/middlewares/auth/httpauth.h"
#include "korvane/middlewares/client_username.h"
#include "korvane/middlewares/tracing/tracing.h"

namespace korvane::middlewares::auth {

namespace {

// Basic or digest authentication: the checker's verdict, then its challenge or the rest of the
// chain with the user name for the access log, the user in `HeaderField` when one is set and
// no "Authorization" when asked.
template <class Checker>
class credentialsHandler final : public ChainedHandler {
 public:
  template <class... CheckerArgs>
  credentialsHandler(std::string_view scheme, const types::Auth& settings, bool removeHeader,
                     CheckerArgs&&... checkerArgs)
      : checker_(std::forward<CheckerArgs>(checkerArgs)...),
        scheme_(scheme),
        headerField_(settings.HeaderField),
        removeHeader_(removeHeader) {}

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override {
    std::string user;
    // The basic check is a coroutine and has to be awaited, while the digest check returns its
    // result directly. The choice is made at compile time, so each instantiation contains just its
    // own call.
    if constexpr (std::is_same_v<Checker, BasicAuth>) {
      user = co_await checker_.CheckAuth(r);
    } else {
      user = checker_.CheckAuth(r);
    }
    if (user.empty()) {
      log::Debugf("%s auth failed", scheme_);
      co_await checker_.RequireAuth(w);
      co_return;
    }
    log::Debugf("%s auth succeeded", scheme_);
    if (!headerField_.empty()) {
      // Needs `user` intact, so it comes before the move into the context below. Any value the
      // client sent under this name is replaced.
      r.Header.SetRaw(headerField_, user);
    }
    if (removeHeader_) {
      log::Debugf("Remove the Authorization header from the %s auth", scheme_);
      r.Header.Del("Authorization");
    }
    // The old context is kept and put back once the chain returns, so the user name is visible
    // only to handlers further in.
    base::Context saved = r.Context();
    r.SetContext(base::WithValue(saved, ClientUsernameKey, std::move(user)));
    co_await next.ServeHTTP(w, r);
    r.SetContext(std::move(saved));
  }

 private:
  Checker checker_;
  // A view, not a copy: the text passed in must outlive the handler, as the literals "Basic" and
  // "Digest" do.
  const std::string_view scheme_;
  const std::string headerField_;
  const bool removeHeader_;
};

class forwardHandler final : public ChainedHandler {
 public:
  explicit forwardHandler(const types::Forward& settings) : forward_(settings) {}

  // The forward flow's own coroutine; no frame here.
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override {
    return forward_.Forward(w, r, next);
  }

 private:
  ForwardAuth forward_;
};

}  // namespace

http::Task<void> Authenticator::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                          http::Handler& next) {
  return handler_->ServeHTTP(w, r, next);
}

// Basic users are keyed by name alone, so the realm is ignored; it is there to fit the provider's
// signature.
std::string_view Authenticator::secretBasic(std::string_view user, std::string_view) const {
  if (auto it = users_.find(user); it != users_.end()) {
    return it->second;
  }
  log::Debugf("User not found: %s", user);
  return {};
}

// User "alice" in realm "korvane" is looked up as "alice:korvane", so the same name under another
// realm is a different entry.
std::string_view Authenticator::secretDigest(std::string_view user, std::string_view realm) const {
  std::string key(user);
  key += ':';
  key += realm;
  if (auto it = users_.find(key); it != users_.end()) {
    return it->second;
  }
  log::Debugf("User not found: %s:%s", user, realm);
  return {};
}

base::Result<std::shared_ptr<Authenticator>> NewAuthenticator(const types::Auth* auth,
                                                              const tracing::Tracing* tracing) {
  if (auth == nullptr) {
    return base::NewError("error creating Authenticator: auth is nil");
  }
  // The constructor is private, which rules out std::make_shared; this friend function calls it
  // directly.
  std::shared_ptr<Authenticator> a(new Authenticator());
  std::string spanName;
  bool clientSpanKind = false;
  if (auth->Basic) {
    auto users = parserBasicUsers(*auth->Basic);
    if (!users) {
      return users.error();
    }
    a->users_ = std::move(*users);
    // Captures a raw pointer because the Authenticator owns the handler that holds this callback;
    // a shared_ptr here would form a cycle and neither would be freed.
    SecretProvider secrets = [raw = a.get()](std::string_view user, std::string_view realm) {
      return raw->secretBasic(user, realm);
    };
    a->handler_ = std::make_shared<credentialsHandler<BasicAuth>>(
        "Basic", *auth, auth->Basic->RemoveHeader, std::string(kRealm), std::move(secrets));
    spanName = "Auth Basic";
  } else if (auth->Digest) {
    auto users = parserDigestUsers(*auth->Digest);
    if (!users) {
      return users.error();
    }
    a->users_ = std::move(*users);
    SecretProvider secrets = [raw = a.get()](std::string_view user, std::string_view realm) {
      return raw->secretDigest(user, realm);
    };
    a->handler_ = std::make_shared<credentialsHandler<DigestAuth>>(
        "Digest", *auth, auth->Digest->RemoveHeader, std::string(kRealm), std::move(secrets),
        DigestAuth::Options{.ClientCacheSize = 1000, .ClientCacheTolerance = 100});
    spanName = "Auth Digest";
  } else if (auth->Forward) {
    a->handler_ = std::make_shared<forwardHandler>(*auth->Forward);
    spanName = "Auth Forward";
    clientSpanKind = true;
  } else {
    // Refusing here also means a returned Authenticator has a handler, which ServeHTTP
    // dereferences unchecked.
    return base::NewError(
        "error creating Authenticator: no authentication method (basic, digest or forward) is "
        "set");
  }
  a->handler_ =
      tracing::NewChainHandlerWrapper(tracing, std::move(spanName), a->handler_, clientSpanKind);
  return a;
}

}  // namespace korvane::middlewares::auth
