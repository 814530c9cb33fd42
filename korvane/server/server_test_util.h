// Test support of this room: backends that say who answered, and a proxy server whose entry
// points are served on loopback as the entry-point set-up serves them (internal router, entry
// point chain, switcher), fed with dynamic configurations in JSON through its reload.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvane/server/server.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server_test_util.h"
#include "platform/reflect/json.h"
#include "platform/reflect/toml.h"
#include "test/httptest/httptest.h"

namespace korvane::server::testing {

// Answers every request with 200 and "<name> <target>" after `delay`; keeps the requests.
class NamedBackend {
 public:
  explicit NamedBackend(std::string name, std::chrono::milliseconds delay = {})
      : name_(std::move(name)),
        delay_(delay),
        server_([this](httptest::BackendConn& c) { return Serve(c); }) {}

  std::string URL() const { return server_.URL(); }
  std::vector<httptest::ParsedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Requests received so far, answered or not.
  int Received() const { return received_.load(); }

 private:
  // Serves one connection as a coroutine, request after request, until reading or writing fails or
  // the client does not want the connection kept alive.
  http::Task<void> Serve(httptest::BackendConn& c) {
    while (true) {
      auto r = co_await c.ReadRequest();
      if (!r) {
        co_return;
      }
      {
        // The block ends the lock before the suspensions below; held across the sleep, it would
        // make Requests() and the other connections wait for the whole delay.
        std::lock_guard lock(mu_);
        requests_.push_back(*r);
      }
      // Counted after the request is stored and before the delay: a test that sees Received()
      // reach n finds at least n requests in Requests(), and can act while the answer is still
      // pending.
      received_++;
      if (delay_.count() > 0) {
        co_await c.Sleep(delay_);
      }
      std::string body = name_ + " " + r->Target;
      // The exact length lets the client find the end of the body on a connection that stays open:
      // name a and target /x give the body `a /x` and length 4.
      std::string out =
          base::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s", body.size(), body);
      if (!co_await c.Write(out) || !r->KeepAlive) {
        co_return;
      }
    }
  }

  std::string name_;
  std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  std::vector<httptest::ParsedRequest> requests_;
  std::atomic<int> received_{0};
  httptest::Backend server_;  // last: it calls Serve as soon as it runs
};

// "http://127.0.0.1:<a port nobody listens on>".
inline std::string ClosedPort() {
  return "http://127.0.0.1:" + std::to_string(httptest::FreePort());
}

// A parse error is recorded as a test failure but does not end the test: the fatal ASSERT macros
// cannot be used in a function that returns a value, so the caller still gets a configuration.
inline configuration::GlobalConfiguration StaticConfiguration(std::string_view toml) {
  configuration::GlobalConfiguration global;
  auto st = reflect::UnmarshalTOML(toml, global);
  EXPECT_TRUE(st) << st.error().Message();
  return global;
}

inline std::shared_ptr<types::Configuration> DynamicConfiguration(std::string_view json) {
  auto config = std::make_shared<types::Configuration>();
  auto st = reflect::UnmarshalJSON(json, *config);
  EXPECT_TRUE(st) << st.error().Message();
  return config;
}

// A proxy server whose entry points (all of the static configuration) are served on loopback.
class Proxy {
 public:
  // Takes the static configuration through settings, server and opened entry points, then gives
  // each running entry point its own loopback test server. `inputs` is filled before `global` is
  // moved away, and is not moved itself, because its TLS settings are read again in the loop.
  explicit Proxy(configuration::GlobalConfiguration global,
                 std::map<std::string, std::shared_ptr<types::InternalRouter>> internal = {},
                 std::function<void(BuilderSettings&)> configure = {}) {
    std::map<std::string, EntryPoint> inputs;
    for (const auto& [name, ep] : global.EntryPoints) {
      EntryPoint input;
      input.Configuration = ep ? *ep : configuration::EntryPoint();
      if (auto it = internal.find(name); it != internal.end()) {
        input.InternalRouter = it->second;
      }
      inputs[name] = std::move(input);
    }
    BuilderSettings settings = NewBuilderSettings(std::move(global), inputs);
    if (configure) {
      configure(settings);
    }
    server = std::make_unique<Server>(std::move(settings), nullptr);
    server->EntryPoints().Open(server->Settings());
    Builder builder(server->Settings());
    for (const auto& [name, ep] : server->EntryPoints().Running()) {
      auto middlewares = builder.buildServerEntryPointMiddlewares(name);
      EXPECT_TRUE(middlewares) << middlewares.error().Message();
      // An entry point whose chain cannot be built is left without a test server, so Port() and
      // URL() throw for it.
      if (!middlewares) {
        continue;
      }
      // Built round the switcher, not round one fixed router, so a later Load() reaches the test
      // server without rebuilding it.
      http::HandlerPtr handler = builder.buildEntryPointHandler(name, ep->httpRouter, *middlewares);
      std::shared_ptr<http::TLSConfig> tlsConfig;
      const auto& tlsSettings = inputs.at(name).Configuration.TLS;
      if (tlsSettings) {
        auto built = createTLSConfig(name, tlsSettings, ep, nullptr);
        EXPECT_TRUE(built) << built.error().Message();
        tlsConfig = built ? *built : nullptr;
      }
      servers_[name] = std::make_unique<http::testing::TestServer>(
          handler, [tlsConfig](http::Server& s) { s.TLS = tlsConfig; });
    }
  }

  // Reloads with `json` as the configuration of `providerName`.
  void Load(std::string_view json, std::string providerName = "file") {
    server->loadConfiguration(
        types::ConfigMessage{std::move(providerName), DynamicConfiguration(json)});
  }

  int Port(const std::string& entryPoint) const { return servers_.at(entryPoint)->port; }
  std::string URL(const std::string& entryPoint, std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(Port(entryPoint)) + std::string(path);
  }

  // One request on `entryPoint`; redirects are not followed.
  base::Result<http::Response> Do(const std::string& entryPoint, std::string_view method,
                                  std::string_view path,
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  std::string body = "") const {
    http::Request req = httptest::NewRequest(method, URL(entryPoint, path), std::move(body));
    for (const auto& [k, v] : headers) {
      // The host belongs to the request itself and not to its header map, so it is set apart,
      // whatever the letter case of the name. Other headers are added rather than set, which keeps
      // repeated names.
      if (http::EqualFold(k, "Host")) {
        req.SetHost(v);
      } else {
        req.Header.Add(k, v);
      }
    }
    return client_.Do(std::move(req));
  }
  base::Result<http::Response> Get(
      const std::string& entryPoint, std::string_view path,
      std::vector<std::pair<std::string, std::string>> headers = {}) const {
    return Do(entryPoint, "GET", path, std::move(headers));
  }
  // "<status> <body>", or the error's text.
  std::string Answer(const std::string& entryPoint, std::string_view path,
                     std::vector<std::pair<std::string, std::string>> headers = {}) const {
    // With a backend named b and a path forwarded unchanged, /x gives `200 b /x`.
    auto res = Get(entryPoint, path, std::move(headers));
    if (!res) {
      return res.error().Message();
    }
    return std::to_string(res->StatusCode) + " " + std::string(http::BodyText(*res));
  }

  // Declared before `servers_` and so destroyed after them: the handlers they run do not outlive
  // the server whose routers they use.
  std::unique_ptr<Server> server;

 private:
  std::map<std::string, std::unique_ptr<http::testing::TestServer>> servers_;
  // ErrUseLastResponse makes the client return the redirect response itself, so a test can check
  // its status and headers. The timeout turns a proxy that never answers into an error after 10
  // seconds.
  http::Client client_ = [] {
    http::Client c;
    c.Transport = *http::Transport::New();
    c.Timeout = std::chrono::seconds(10);
    c.CheckRedirect = [](const http::Request&, const std::vector<http::Request>&) {
      return base::Status(http::ErrUseLastResponse);
    };
    return c;
  }();
};

}  // namespace korvane::server::testing
