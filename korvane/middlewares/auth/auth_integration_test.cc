// The authentication middleware in front of a backend handler, served on loopback: users files
// made by Debian's htpasswd and htdigest, curl as the digest client, and forward authentication
// against an authentication server of the test.
#include <gtest/gtest.h>
#include <opentracing/mocktracer/in_memory_recorder.h>
#include <opentracing/mocktracer/tracer.h>
#include <opentracing/noop.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "korvane/middlewares/auth/auth.h"
#include "korvane/middlewares/auth/forward.h"
#include "korvane/middlewares/auth/httpauth.h"
#include "korvane/middlewares/auth/testing.h"
#include "korvane/middlewares/client_username.h"
#include "korvane/middlewares/tracing/tracing.h"
#include "platform/clients/tracer/tracer.h"
#include "platform/http/server/server_test_util.h"
#include "platform/http/server/tls.h"
#include "test/httptest/httptest.h"
#include "test/tlsfixture/tls_fixture.h"

namespace korvane::middlewares::auth {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies the fields in stored order without merging or respelling them, so a header with two
// values gives two pairs and tests can check both spelling and repetition.
Fields FieldsOf(const http::Header& h) {
  Fields f;
  for (const auto& field : h.Fields()) {
    f.emplace_back(field.Key, field.Value);
  }
  return f;
}

// What the handler behind the middleware saw of each request.
struct Seen {
  std::string user;  // ClientUsername of the request's context
  Fields headers;    // as stored, keys in their stored spelling
  std::string requestURI;
};

// Records what gets past the middleware, so an empty record proves a refusal. The handler captures
// `this`, so the object must outlive the server that uses it.
class Backend {
 public:
  // Answers 200 "hello <user>".
  http::HandlerPtr Handler() {
    return http::HandlerFunc::New(
        [this](http::ResponseWriter& w, http::Request& r) { return Serve(w, r); });
  }
  // Returns a copy made under the lock, because the server may be appending while the test reads.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  http::Task<void> Serve(http::ResponseWriter& w, http::Request& r) {
    Seen s;
    // Without a user in the context the name stays empty and the answer is "hello ", which is what
    // forward authentication gives below.
    if (const std::string* user = r.Context().Value(ClientUsernameKey)) {
      s.user = *user;
    }
    s.headers = FieldsOf(r.Header);
    s.requestURI = r.RequestURI();
    {
      // The inner block releases the lock before the co_await, so the mutex is not held while the
      // coroutine is suspended.
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    co_await w.Write("hello " + s.user);
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Compares names exactly, case included, and returns the first match. A missing field and an empty
// one both give "", so repeated fields have to be collected by hand.
std::string Get(const Fields& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) {
      return v;
    }
  }
  return "";
}

// A chained handler served in front of the backend.
class Served {
 public:
  using Chained =
      std::function<http::Task<void>(http::ResponseWriter&, http::Request&, http::Handler&)>;
  // Members are initialized in declaration order: the backend, the chained handler and `next_`
  // exist before the server can call them, and on destruction the server goes first. Moving
  // `server` up among the members would break that.
  explicit Served(Chained chained)
      : chained_(std::move(chained)),
        next_(backend.Handler()),
        server(http::HandlerFunc::New([this](http::ResponseWriter& w, http::Request& r) {
          return chained_(w, r, *next_);
        })) {}
  // The lambda holds a shared_ptr, so the Authenticator lives as long as the server can call it.
  explicit Served(std::shared_ptr<Authenticator> a)
      : Served([a](http::ResponseWriter& w, http::Request& r, http::Handler& next) {
          return a->ServeHTTP(w, r, next);
        }) {}

  // Sends one GET and waits for the whole answer. `target` starts with "/", as it is appended to
  // the host and port. A transport failure is recorded as a test failure and yields a default
  // result, so the caller's checks still run.
  httptest::Fetched Fetch(const std::string& target, const Fields& headers = {}) {
    http::Request req = httptest::NewRequest("GET", "http://" + server.addr + target);
    for (const auto& [k, v] : headers) {
      req.Header.Add(k, v);
    }
    auto res = io_.Run(httptest::Fetch(*transport_, std::move(req)));
    EXPECT_TRUE(res) << res.error().Message();
    return res ? std::move(*res) : httptest::Fetched{};
  }
  std::string URL() const { return "http://" + server.addr; }

  Backend backend;

 private:
  Chained chained_;
  http::HandlerPtr next_;

 public:
  http::testing::TestServer server;

 private:
  httptest::IOThread io_;
  http::TransportPtr transport_ = *http::Transport::New();
};

// Lets a scratch request build the header value, so the encoding is not repeated here.
std::string BasicCredentials(const std::string& user, const std::string& password) {
  http::Request r;
  r.SetBasicAuth(user, password);
  return std::string(r.Header.Get("Authorization"));
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/auth-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One file holds a user for each htpasswd format, and each of them is tried with one good login
// and four bad ones.
TEST(Basic, UsersFileMadeByHtpasswd) {
  TempDir dir;
  struct User {
    std::string name, flag, password;
  };
  // The flags are htpasswd's own: B for bcrypt, m for its MD5 variant, s for SHA-1 and p for plain
  // text.
  const User users[] = {{"bcrypt", "B", "b-secret"},
                        {"md5", "m", "m-secret"},
                        {"sha", "s", "s-secret"},
                        {"plain", "p", "p-secret"}};
  std::ofstream file(dir.File("users"));
  file << "# users of the test\n\n";
  for (const auto& u : users) {
    auto line = testing::Htpasswd(u.flag, u.name, u.password);
    ASSERT_TRUE(line) << line.error().Message();
    // The padding around each entry, like the comment and blank line above, checks that the parser
    // skips what is not part of a user.
    file << "  " << *line << "  \n";
  }
  // Flushes the entries to disk; the authenticator reads the file when it is built, just below.
  file.close();
  types::Auth settings;
  settings.Basic = types::Basic{.UsersFile = dir.File("users")};
  auto a = NewAuthenticator(&settings);
  ASSERT_TRUE(a) << a.error().Message();
  Served s(*a);

  for (const auto& u : users) {
    SCOPED_TRACE(u.name);
    auto ok = s.Fetch("/", {{"Authorization", BasicCredentials(u.name, u.password)}});
    EXPECT_EQ(ok.Res.StatusCode, 200);
    EXPECT_EQ(ok.Body, "hello " + u.name);
    // A wrong password, an unknown user, credentials that are not valid base64 and no header at
    // all must look the same to the client, so the answer does not tell whether a user exists.
    for (const Fields& refused : {Fields{{"Authorization", BasicCredentials(u.name, "wrong")}},
                                  Fields{{"Authorization", BasicCredentials("nobody", u.password)}},
                                  Fields{{"Authorization", "Basic !!!"}}, Fields{}}) {
      auto res = s.Fetch("/", refused);
      EXPECT_EQ(res.Res.StatusCode, 401);
      EXPECT_EQ(res.Res.Header.Get("WWW-Authenticate"), "Basic realm=\"korvane\"");
      EXPECT_EQ(res.Res.Header.Get("Content-Type"), "text/plain");
      EXPECT_EQ(res.Body, "401 Unauthorized\n");
    }
  }
  // Four users make 20 requests, 4 accepted and 16 refused, and only the 4 accepted ones may have
  // reached the backend.
  EXPECT_EQ(s.backend.Requests().size(), std::size(users));
}

TEST(Basic, HeaderFieldAndRemovedAuthorization) {
  for (bool removeHeader : {false, true}) {
    SCOPED_TRACE(removeHeader);
    types::Auth settings;
    settings.Basic = types::Basic{.Users = {"alice:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ="},
                                  .RemoveHeader = removeHeader};
    settings.HeaderField = "x-webauth-user";
    auto a = NewAuthenticator(&settings);
    ASSERT_TRUE(a) << a.error().Message();
    Served s(*a);
    // The client sends its own X-Webauth-User, which must not survive next to the name the
    // middleware sets.
    auto res = s.Fetch("/", {{"Authorization", BasicCredentials("alice", "secret")},
                             {"X-Webauth-User", "forged"}});
    EXPECT_EQ(res.Res.StatusCode, 200);
    auto seen = s.backend.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].user, "alice");
    // The field is stored under the lower-case spelling from the settings, and the client's
    // canonical spelling is gone. Get compares case, so the two checks are distinct.
    EXPECT_EQ(Get(seen[0].headers, "x-webauth-user"), "alice");
    EXPECT_EQ(Get(seen[0].headers, "X-Webauth-User"), "");
    EXPECT_EQ(Get(seen[0].headers, "Authorization").empty(), removeHeader);
  }
}

// curl is the digest client: its answers to our challenges are computed by another hand.
TEST(Digest, UsersFileMadeByHtdigestWithCurl) {
  // Fails instead of skipping, so a machine without curl cannot pass as if digest authentication
  // had been tested.
  if (::access("/usr/bin/curl", X_OK) != 0) {
    FAIL() << "/usr/bin/curl is missing: install the Debian package curl";
  }
  TempDir dir;
  const std::string file = dir.File("digest");
  ASSERT_TRUE(testing::Htdigest(file, "korvane", "alice", "wonderland"));
  // Goes into the same file under another realm. The password is right, so only the realm can
  // cause the refusal expected below.
  ASSERT_TRUE(testing::Htdigest(file, "elsewhere", "bob", "builder"));
  types::Auth settings;
  settings.Digest = types::Digest{.UsersFile = file};
  auto a = NewAuthenticator(&settings);
  ASSERT_TRUE(a) << a.error().Message();
  Served s(*a);

  struct Case {
    std::string credentials;
    std::string want;  // "<status> <body>"
  };
  const Case cases[] = {
      {"alice:wonderland", "200 hello alice"},
      {"alice:Wonderland", "401 401 Unauthorized\n"},
      {"bob:builder", "401 401 Unauthorized\n"},  // a realm other than "korvane"
  };
  for (const auto& c : cases) {
    // curl appends a space and the status to the body. The single quotes keep the shell from
    // interpreting the "?" in the URL.
    std::string out = http::testing::Shell("curl -s --digest -u '" + c.credentials +
                                           "' -w ' %{http_code}' '" + s.URL() + "/dir/x?y=1'");
    // The body, then the last status.
    size_t sp = out.rfind(' ');
    // The search runs from the end because bodies contain spaces too. "hello alice 200" splits at
    // index 11 and is compared as "200 hello alice".
    ASSERT_NE(sp, std::string::npos) << out;
    EXPECT_EQ(out.substr(sp + 1) + " " + out.substr(0, sp), c.want) << c.credentials;
  }
  auto seen = s.backend.Requests();
  // curl first asks without credentials and repeats the request after the 401, yet only the repeat
  // by alice gets through; the two refused logins leave no trace here.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].user, "alice");
  EXPECT_EQ(seen[0].requestURI, "/dir/x?y=1");

  auto challenge = s.Fetch("/");
  EXPECT_EQ(challenge.Res.StatusCode, 401);
  // A challenge has the same scheme and key=value form as the client's header, so the same parser
  // reads it.
  auto params = ParseDigestAuthorization(challenge.Res.Header.Get("WWW-Authenticate"));
  ASSERT_TRUE(params);
  EXPECT_EQ(params->Realm, "korvane");
  EXPECT_EQ(params->Qop, "auth");
  EXPECT_EQ(params->Algorithm, "MD5");
}

// --- forward authentication ---

// An authentication server: answers by path and records what it was sent.
class AuthServer {
 public:
  // Without a TLS configuration the server speaks plain HTTP, and the scheme in URL() follows the
  // same choice.
  explicit AuthServer(std::shared_ptr<http::TLSConfig> tls = nullptr)
      : server(http::HandlerFunc::New(
                   [this](http::ResponseWriter& w, http::Request& r) { return Serve(w, r); }),
               [tls](http::Server& s) { s.TLS = tls; }),
        scheme_(tls ? "https" : "http") {}
  std::string URL() const { return scheme_ + "://" + server.addr; }
  std::vector<Fields> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  http::Task<void> Serve(http::ResponseWriter& w, http::Request& r) {
    Fields f = FieldsOf(r.Header);
    // Method and target are stored as extra pairs. A colon cannot occur in a real header name, so
    // they never clash with one.
    f.emplace_back(":method", r.Method());
    f.emplace_back(":target", r.RequestURI());
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(f));
    }
    const std::string& path = r.URL().Path;
    // Sends X-Auth-Roles twice to check that repeated values are kept, and leaves out
    // X-Auth-Missing although the settings ask for it.
    if (path == "/ok") {
      w.Header().Set("X-Auth-User", "alice");
      w.Header().Add("X-Auth-Roles", "admin");
      w.Header().Add("X-Auth-Roles", "ops");
      w.WriteHeader(204);
    } else if (path == "/redirect") {
      // A relative location, which the client would resolve against the proxy if it were passed on
      // as it stands.
      w.Header().Set("Location", "/login?from=app");
      w.WriteHeader(302);
    } else {
      // Any other path is refused, with a cookie, a custom header and a body that should all reach
      // the client.
      w.Header().Add("Set-Cookie", "attempt=1");
      w.Header().Set("X-Reason", "no token");
      w.WriteHeader(403);
      co_await w.Write("go away");
    }
  }

  std::mutex mu_;
  std::vector<Fields> requests_;

 public:
  // Declared after the mutex and the records, so it is destroyed before them and no late request
  // touches freed members.
  http::testing::TestServer server;

 private:
  std::string scheme_;
};

// Asks for three response headers, one in lower case and one the server never sends. Returns null
// after a recorded failure if the settings are rejected.
std::shared_ptr<Authenticator> ForwardTo(const std::string& address,
                                         std::optional<types::ClientTLS> tls = {}) {
  types::Auth settings;
  settings.Forward =
      types::Forward{.Address = address,
                     .TLS = std::move(tls),
                     .AuthResponseHeaders = {"x-auth-user", "X-Auth-Roles", "X-Auth-Missing"}};
  auto a = NewAuthenticator(&settings);
  EXPECT_TRUE(a) << a.error().Message();
  return a ? *a : nullptr;
}

// Follows one accepted request in both directions: what the authentication server is told about
// it, and what the backend then receives.
TEST(Forward, AcceptedRequestCarriesTheAnswersHeaders) {
  AuthServer authServer;
  Served s(ForwardTo(authServer.URL() + "/ok"));
  auto res = s.Fetch("/app?x=1", {{"X-Auth-User", "forged"},
                                  {"X-Auth-Missing", "forged"},
                                  {"X-Forwarded-For", "203.0.113.9"},
                                  {"X-Forwarded-Port", "1234"},
                                  {"Authorization", "Bearer token"}});
  EXPECT_EQ(res.Res.StatusCode, 200);
  EXPECT_EQ(res.Body, "hello ");

  auto sent = authServer.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Get(sent[0], ":method"), "GET");
  EXPECT_EQ(Get(sent[0], ":target"), "/ok");
  EXPECT_EQ(Get(sent[0], "Authorization"), "Bearer token");
  EXPECT_EQ(Get(sent[0], "X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(Get(sent[0], "X-Forwarded-Port"), "");
  EXPECT_EQ(Get(sent[0], "X-Forwarded-Method"), "GET");
  EXPECT_EQ(Get(sent[0], "X-Forwarded-Proto"), "http");
  EXPECT_EQ(Get(sent[0], "X-Forwarded-Host"), s.server.addr);
  EXPECT_EQ(Get(sent[0], "X-Forwarded-Uri"), "/app?x=1");

  auto seen = s.backend.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(Get(seen[0].headers, "X-Auth-User"), "alice");
  // A configured header is removed even when the authentication server does not send it; otherwise
  // the client's forged value would reach the backend as if it had been vouched for.
  EXPECT_EQ(Get(seen[0].headers, "X-Auth-Missing"), "");
  Fields roles;
  for (const auto& [k, v] : seen[0].headers) {
    if (k == "X-Auth-Roles") {
      roles.emplace_back(k, v);
    }
  }
  // Both values arrive as separate fields in their original order, neither merged nor cut to the
  // first.
  EXPECT_EQ(roles, (Fields{{"X-Auth-Roles", "admin"}, {"X-Auth-Roles", "ops"}}));
  EXPECT_EQ(seen[0].requestURI, "/app?x=1");
}

TEST(Forward, RefusalsReachTheClient) {
  AuthServer authServer;
  {
    Served s(ForwardTo(authServer.URL() + "/deny"));
    auto res = s.Fetch("/app");
    EXPECT_EQ(res.Res.StatusCode, 403);
    EXPECT_EQ(res.Body, "go away");
    EXPECT_EQ(res.Res.Header.Get("Set-Cookie"), "attempt=1");
    EXPECT_EQ(res.Res.Header.Get("X-Reason"), "no token");
    EXPECT_TRUE(s.backend.Requests().empty());
  }
  {
    Served s(ForwardTo(authServer.URL() + "/redirect"));
    auto res = s.Fetch("/app");
    EXPECT_EQ(res.Res.StatusCode, 302);
    // The relative "/login?from=app" has become absolute on the authentication server's address,
    // so the browser goes there and not to the proxy.
    EXPECT_EQ(res.Res.Header.Get("Location"), authServer.URL() + "/login?from=app");
    EXPECT_TRUE(s.backend.Requests().empty());
  }
  // The redirect was handed on, not followed.
  EXPECT_EQ(authServer.Requests().size(), 2u);
}

TEST(Forward, FailedCallsAnswer500) {
  // A port that was free a moment ago, so the connection should be refused at once.
  int closedPort = httptest::FreePort();
  Served unreachable(ForwardTo("http://127.0.0.1:" + std::to_string(closedPort) + "/auth"));
  // The bracket of the IPv6 host is never closed. ForwardTo still expects the authenticator to be
  // built, so a bad address or certificate shows up only when a request comes in.
  Served badAddress(ForwardTo("http://[::1/auth"));
  Served badTLS(ForwardTo("https://127.0.0.1:1/auth",
                          types::ClientTLS{.CA = "not a certificate", .InsecureSkipVerify = true}));
  for (Served* s : {&unreachable, &badAddress, &badTLS}) {
    auto res = s->Fetch("/app");
    EXPECT_EQ(res.Res.StatusCode, 500);
    EXPECT_EQ(res.Body, "");
    // A failed call must never count as consent, so the backend stays untouched in all three
    // cases.
    EXPECT_TRUE(s->backend.Requests().empty());
  }
}

TEST(Forward, TLSToTheAuthenticationServer) {
  using test::tlsfixture::MakeCertificate;
  const auto ca = MakeCertificate({.CommonName = "auth test CA", .CA = true});
  const auto other = MakeCertificate({.CommonName = "other CA", .CA = true});
  const auto leaf = MakeCertificate({.CommonName = "auth",
                                     .DNSNames = {"localhost"},
                                     .IPAddresses = {"127.0.0.1"},
                                     .Issuer = &ca});
  const auto client = MakeCertificate({.CommonName = "proxy", .Issuer = &ca});
  auto cert = http::Certificate::FromPEM(leaf.Cert, leaf.Key);
  ASSERT_TRUE(cert) << cert.error().Message();
  http::TLSOptions options;
  options.Certificates = {*cert};
  auto tls = http::TLSConfig::New(options);
  ASSERT_TRUE(tls) << tls.error().Message();
  AuthServer authServer(*tls);

  Served trusted(
      ForwardTo(authServer.URL() + "/ok",
                types::ClientTLS{.CA = ca.Cert, .Cert = client.Cert, .Key = client.Key}));
  // Differs from the accepted setup only in the CA, so the 500 below comes from the server
  // certificate not being trusted.
  Served distrusted(
      ForwardTo(authServer.URL() + "/ok",
                types::ClientTLS{.CA = other.Cert, .Cert = client.Cert, .Key = client.Key}));
  EXPECT_EQ(trusted.Fetch("/app").Res.StatusCode, 200);
  EXPECT_EQ(trusted.backend.Requests().size(), 1u);
  EXPECT_EQ(distrusted.Fetch("/app").Res.StatusCode, 500);
  EXPECT_TRUE(distrusted.backend.Requests().empty());
}

TEST(Forward, SpanOfTheCall) {
  auto recorder = std::make_unique<opentracing::mocktracer::InMemoryRecorder>();
  // The recorder's ownership moves into the tracer, so a plain pointer is kept to read it later.
  // It stays valid while `tracer` is alive.
  auto* spans = recorder.get();
  opentracing::mocktracer::MockTracerOptions options;
  options.recorder = std::move(recorder);
  auto tracer = std::make_shared<opentracing::mocktracer::MockTracer>(std::move(options));
  // The global tracer is process-wide, so the no-op one is installed again after the request and
  // later tests do not record into this one.
  clients::tracer::InstallGlobal(tracer);
  tracing::Tracing tracingSettings;
  tracingSettings.tracer = tracer;

  AuthServer authServer;
  types::Auth settings;
  settings.Forward = types::Forward{.Address = authServer.URL() + "/deny"};
  auto a = NewAuthenticator(&settings, &tracingSettings);
  ASSERT_TRUE(a) << a.error().Message();
  {
    // The block shuts the proxy down before the spans are read.
    Served s(*a);
    EXPECT_EQ(s.Fetch("/app").Res.StatusCode, 403);
  }
  clients::tracer::InstallGlobal(opentracing::MakeNoopTracer());

  auto recorded = spans->spans();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& span = recorded[0];
  EXPECT_EQ(span.operation_name, "Auth Forward");
  auto tag = [&](const std::string& key) {
    auto it = span.tags.find(key);
    return it == span.tags.end() ? std::string("<none>")
                                 : clients::tracer::TagText(clients::tracer::FromValue(it->second));
  };
  EXPECT_EQ(tag("span.kind"), "client");
  EXPECT_EQ(tag("http.method"), "GET");
  EXPECT_EQ(tag("http.url"), authServer.URL() + "/deny");
  EXPECT_EQ(tag("http.status_code"), "403");
  // The refusal marks the span as failed although the call itself went through.
  EXPECT_EQ(tag("error"), "true");
  // The authentication server can continue the trace.
  auto sent = authServer.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(Get(sent[0], "X-Ot-Span-Context"), "");
}

// An authentication server that reads the request and never answers; it notes when the
// proxy's side of the connection closes.
struct SilentAuthServer {
  // Declared before the server whose connection handlers increment it, so it outlives them; atomic
  // because the test thread reads it meanwhile.
  std::atomic<int> closed{0};
  httptest::Backend server{[this](httptest::BackendConn& c) -> http::Task<void> {
    co_await c.ReadRequest();
    char buf[256];
    // Discards whatever arrives until the read reports the end of the connection, and only then is
    // the closing counted.
    while (co_await c.ReadSome(buf)) {
    }
    closed++;
  }};
};

TEST(Forward, CallsAreLimitedInTimeAndEndWithTheClient) {
  SilentAuthServer silent;
  types::Forward settings{.Address = silent.server.URL() + "/auth"};
  // Built directly and not through NewAuthenticator, because the time limit is an argument of this
  // constructor and the test wants a short one.
  auto forward = std::make_shared<ForwardAuth>(settings, 300ms);
  Served s([forward](http::ResponseWriter& w, http::Request& r, http::Handler& next) {
    return forward->Forward(w, r, next);
  });

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Fetch("/app").Res.StatusCode, 500);
  // Only the lower bound is checked: an answer before 300 ms would mean the call failed for some
  // other reason, while an upper bound would fail on a slow machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(s.backend.Requests().empty());

  auto waitFor = [](auto done) {
    // Polls every 5 ms up to 1000 times, about five seconds, and checks once more at the end. A
    // condition met early ends the wait early.
    for (int i = 0; i < 1000 && !done(); i++) {
      std::this_thread::sleep_for(5ms);
    }
    return done();
  };
  // Answering the client is not enough: the timed-out call must also close its connection to the
  // authentication server.
  EXPECT_TRUE(waitFor([&] { return silent.closed.load() == 1; }));

  // A client that goes away: the call to the authentication server ends with it.
  int fd = http::testing::Dial(s.server.port);
  http::testing::SendAll(fd, "GET /app HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waits until the second call has reached the authentication server. Closing the client's socket
  // earlier could end the request before there was a call to cancel.
  ASSERT_TRUE(waitFor([&] { return silent.server.Connections() == 2; }));
  ::close(fd);
  EXPECT_TRUE(waitFor([&] { return silent.closed.load() == 2; }));
}

}  // namespace
}  // namespace korvane::middlewares::auth
