// The serving half of HTTP-01: the CA's GET for a token is answered from the store, read off the
// worker, waiting on timers of the request's own coroutine while the token is not there yet.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvane/log/log.h"
#include "korvane/provider/acme/provider.h"
#include "korvane/provider/acme/token_wait.h"
#include "korvane/safe/routine.h"
#include "mux/mux.h"
#include "platform/base/backoff.h"
#include "platform/base/net.h"
#include "platform/http/core/off_worker.h"

namespace korvane::provider::acme {

namespace {

constexpr std::string_view kChallengePath = "/.well-known/acme-challenge/{token}";

}  // namespace

http::Task<reflect::Bytes> WaitForTokenValue(TokenLookup lookup, base::Duration limit) {
  auto backOff = base::NewExponentialBackOff();
  backOff.MaxInterval = std::chrono::seconds(60);
  backOff.MaxElapsedTime = limit;
  backOff.Reset();
  // A look may read a file or a key-value store: it runs off the worker, holding what it uses.
  auto shared = std::make_shared<TokenLookup>(std::move(lookup));
  while (true) {
    auto outcome = std::make_shared<std::pair<base::Status, std::optional<reflect::Bytes>>>();
    std::function<void()> work = [shared, outcome] {
      outcome->first = safe::OperationWithRecover([&]() -> base::Status {
        auto v = (*shared)();
        if (!v) {
          return v.error();
        }
        outcome->second = v->value_or(reflect::Bytes());
        return base::Ok();
      })();
    };
    co_await http::RunOffWorker(std::move(work));
    base::Status st = outcome->first;
    if (st) {
      co_return std::move(*outcome->second);
    }
    base::Duration wait = backOff.NextBackOff();
    // A wait that would end past the limit gives up now rather than overrun it.
    if (wait == base::BackOff::kStop || backOff.GetElapsedTime() + wait > limit) {
      log::Errorf("Error getting challenge for token: %v", st.error().Message());
      co_return reflect::Bytes();
    }
    log::Errorf("Error getting challenge for token retrying in %s", base::FormatDuration(wait));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

namespace {

// The key authorization stored for the token and domain; empty when it never came within a
// minute.
http::Task<reflect::Bytes> getTokenValue(std::shared_ptr<Store> store, std::string token,
                                         std::string domain) {
  log::Debugf("Looking for an existing ACME challenge for token %v...", token);
  // Named, not a temporary of the co_await expression (which g++ 12 may destroy twice).
  TokenLookup lookup = [store, token, domain]() -> base::Result<std::optional<reflect::Bytes>> {
    auto v = store->GetHTTPChallengeToken(token, domain);
    if (!v) {
      return v.error();
    }
    return std::optional<reflect::Bytes>(std::move(*v));
  };
  reflect::Bytes value = co_await WaitForTokenValue(std::move(lookup));
  co_return value;
}

}  // namespace

http::Task<void> ServeToken(http::ResponseWriter& w, http::Request& r,
                            const TokenValueFunc& tokenValue) {
  const mux::VarMap* vars = mux::Vars(r);
  auto token = vars ? vars->find("token") : mux::VarMap::const_iterator();
  if (!tokenValue || vars == nullptr || token == vars->end()) {
    w.WriteHeader(404);
    co_return;
  }
  std::string domain = r.Host();
  if (auto hp = base::net::SplitHostPort(r.Host()); hp) {
    domain = std::string(hp->first);
  } else {
    log::Debugf("Unable to split host and port: %v. Fallback to request host.",
                hp.error().Message());
  }
  reflect::Bytes value = co_await tokenValue(token->second, domain);
  if (value.empty()) {
    w.WriteHeader(404);
    co_return;
  }
  w.WriteHeader(200);
  auto n =
      co_await w.Write(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  if (!n) {
    log::Errorf("Unable to write token : %v", n.error().Message());
  }
}

void Provider::AddRoutes(mux::Router& router) {
  router
      .HandleFunc(kChallengePath,
                  [store = Store](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
                    TokenValueFunc tokenValue = [store](std::string token, std::string domain) {
                      return getTokenValue(store, std::move(token), std::move(domain));
                    };
                    co_await ServeToken(w, r, tokenValue);
                  })
      ->Methods({"GET"});
}

}  // namespace korvane::provider::acme
