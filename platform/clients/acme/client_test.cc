// The client's failure paths against a scripted CA on loopback: refused nonces, problem
// documents, Retry-After, and answers too large to read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/acme/acme.h"
#include "test/httptest/httptest.h"

namespace clients::acme {
namespace {

// A CA that answers each path from a script; every answer carries a new nonce.
class FakeCA {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  using Script = std::function<Reply(const std::string& path)>;

  // One connection is served in a loop until a read or write fails. Refusals carry a nonce too, so
  // a client told badNonce gets its next one from that very answer. The nonces sent back are never
  // checked.
  explicit FakeCA(Script script)
      : script_(std::move(script)),
        backend_([this](httptest::BackendConn& c) -> httptest::Task<void> {
          for (;;) {
            auto req = co_await c.ReadRequest();
            if (!req) {
              co_return;
            }
            Reply r = Answer(req->Method, req->Target);
            std::string head = base::Sprintf("HTTP/1.1 %d X\r\nReplay-Nonce: n%d\r\n", r.status,
                                             nonces_.fetch_add(1));
            for (const auto& [k, v] : r.headers) {
              head += k + ": " + v + "\r\n";
            }
            // Taken before the body is dropped below, so a HEAD answer states the length of the
            // body it leaves out.
            head += base::Sprintf("Content-Length: %d\r\n\r\n", r.body.size());
            if (req->Method == "HEAD") {
              r.body.clear();
            }
            if (!(co_await c.Write(head + r.body))) {
              co_return;
            }
          }
        }) {}

  std::string URL(std::string_view path) const { return backend_.URL() + std::string(path); }
  int Count(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }

 private:
  // Counts the request before choosing the answer, HEAD and /dir included. The lock is released
  // before the script runs, so a script with state must guard it itself, as OrderScript does with
  // atomics.
  Reply Answer(const std::string& method, const std::string& path) {
    {
      std::lock_guard lock(mu_);
      counts_[path]++;
    }
    if (path == "/dir") {
      return {200, base::Sprintf(R"({"newNonce":"%s","newAccount":"%s","newOrder":"%s"})",
                                 URL("/nonce"), URL("/acct"), URL("/order"))};
    }
    // A HEAD gets its nonce from the serving loop and never reaches the script, so it can't
    // disturb a script's poll count.
    if (method == "HEAD") {
      return {200, ""};
    }
    return script_(path);
  }

  Script script_;
  std::atomic<int> nonces_{0};
  std::mutex mu_;
  std::map<std::string, int> counts_;
  // Declared last because its handler uses the members above: they exist before it starts and
  // outlive it on destruction.
  httptest::Backend backend_;
};

// The extra text is pasted in as raw JSON after the detail, so it has to begin with a comma;
// nothing is escaped.
FakeCA::Reply Problem(const std::string& type, const std::string& detail,
                      const std::string& extra = "") {
  return {400,
          base::Sprintf(R"({"type":"urn:ietf:params:acme:error:%s","detail":"%s"%s})", type, detail,
                        extra),
          {{"Content-Type", "application/problem+json"}}};
}

// The account key is generated on the first call and shared by later ones, sparing each test an
// RSA generation. ASSERT can't be used in a function that returns a value, so a failure is
// recorded with EXPECT and gives null, which callers must check.
std::unique_ptr<Client> NewClient(const FakeCA& ca) {
  static const PrivateKey key = *PrivateKey::Generate(KeyType::RSA2048);
  auto c = Client::New(Config{.CADirURL = ca.URL("/dir"),
                              .User = {.Email = "a@b.test", .Key = key},
                              .CertificateKeyType = KeyType::EC256});
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

FakeCA::Reply Account(const FakeCA& ca) {
  return {201, R"({"status":"valid"})", {{"Location", ca.URL("/acct/1")}}};
}

TEST(ClientAgainstScriptedCA, NonceRefusalsAreRetriedABoundedNumberOfTimes) {
  FakeCA ca([](const std::string&) { return Problem("badNonce", "stale nonce"); });
  auto client = NewClient(ca);
  ASSERT_TRUE(client);
  auto reg = client->Register(true);
  ASSERT_FALSE(reg.has_value());
  EXPECT_NE(reg.error().Message().find("badNonce"), std::string::npos) << reg.error().Message();
  EXPECT_EQ(ca.Count("/acct"), 21);  // the first try and twenty more
}

TEST(ClientAgainstScriptedCA, ProblemDocumentNamesEachRefusedIdentifier) {
  // The script needs the CA's URL, but the CA is built from the script. The pointer breaks the
  // circle: it is captured by reference and set before NewClient sends the first request.
  FakeCA* self = nullptr;
  FakeCA ca([&](const std::string& path) -> FakeCA::Reply {
    if (path == "/acct") {
      return Account(*self);
    }
    return Problem("rejectedIdentifier", "some names are refused",
                   R"(,"subproblems":[{"type":"urn:ietf:params:acme:error:caa","detail":"CAA)"
                   R"( forbids","identifier":{"type":"dns","value":"b.test"}}])");
  });
  self = &ca;
  auto client = NewClient(ca);
  ASSERT_TRUE(client && client->Register(true));
  auto r = client->Obtain({.Domains = {"a.test", "b.test"}});
  ASSERT_FALSE(r.has_value());
  // The 400 is the HTTP status, as the document has no status member; the subproblem is led by its
  // identifier.
  EXPECT_EQ(r.error().Message(),
            "acme: urn:ietf:params:acme:error:rejectedIdentifier (400): some names are refused; "
            "b.test: urn:ietf:params:acme:error:caa: CAA forbids");
}

// The order of one name whose authorization stays pending twice with "Retry-After: 1".
class OrderScript {
 public:
  // Refers to the caller's pointer itself, so the script can be made while that is still null; the
  // pointer must outlive it. The atomics make this class uncopyable and std::function needs a
  // copyable target, hence the shared_ptr and forwarding lambda in the tests.
  OrderScript(FakeCA*& ca, std::string certificate) : ca_(ca), cert_(std::move(certificate)) {}
  FakeCA::Reply operator()(const std::string& path) {
    const FakeCA& ca = *ca_;
    if (path == "/acct") {
      return Account(ca);
    }
    if (path == "/order") {
      return {201,
              base::Sprintf(R"({"status":"pending","authorizations":["%s"],"finalize":"%s"})",
                            ca.URL("/authz"), ca.URL("/finalize")),
              {{"Location", ca.URL("/order/1")}}};
    }
    if (path == "/authz") {
      polls_++;
      // Fetches made before the challenge was answered count too. Fetch 1 reads the challenges,
      // /challenge is requested, fetches 2 and 3 stay pending and fetch 4 is valid. Without the
      // request to /challenge it stays pending however often it is polled.
      const bool valid = responded_ && polls_ > 3;
      return {200,
              base::Sprintf(R"({"status":"%s","identifier":{"type":"dns","value":"a.test"},)"
                            R"("challenges":[{"type":"http-01","url":"%s","token":"tok"}]})",
                            valid ? "valid" : "pending", ca.URL("/challenge")),
              {{"Retry-After", "1"}}};
    }
    if (path == "/challenge") {
      responded_ = true;
      return {200, R"({"type":"http-01","status":"processing"})"};
    }
    if (path == "/order/1") {
      // Ready on the first fetch, and /finalize is valid at once, so the authorization is the one
      // object the client has to wait for.
      return {200, base::Sprintf(R"({"status":"ready","finalize":"%s"})", ca.URL("/finalize"))};
    }
    if (path == "/finalize") {
      return {200, base::Sprintf(R"({"status":"valid","certificate":"%s"})", ca.URL("/cert"))};
    }
    if (path == "/cert") {
      return {200, cert_, {{"Content-Type", "application/pem-certificate-chain"}}};
    }
    return {404, ""};
  }

 private:
  FakeCA*& ca_;
  std::string cert_;
  std::atomic<int> polls_{0};
  std::atomic<bool> responded_{false};
};

// Sets the timeouts and no other function: OrderScript takes a request to /challenge as proof and
// fetches no token, so none need be served.
std::shared_ptr<FuncProvider> QuickSolver() {
  auto p = std::make_shared<FuncProvider>();
  p->TimeoutFunc = [] {
    return ChallengeTimeout{std::chrono::seconds(30), std::chrono::milliseconds(10)};
  };
  return p;
}

TEST(ClientAgainstScriptedCA, AuthorizationPollHonoursRetryAfter) {
  auto leaf = TLSALPN01ChallengeCert("a.test", "x");
  auto issuer = TLSALPN01ChallengeCert("issuer.test", "y");
  ASSERT_TRUE(leaf && issuer);
  FakeCA* self = nullptr;
  auto script = std::make_shared<OrderScript>(self, leaf->CertPEM + issuer->CertPEM);
  FakeCA ca([script](const std::string& path) { return (*script)(path); });
  self = &ca;
  auto client = NewClient(ca);
  ASSERT_TRUE(client && client->Register(true));
  client->SetHTTP01Provider(QuickSolver());
  // Started after registration, so that only Obtain is timed; the 1900 ms bound leaves 100 ms of
  // slack under two seconds.
  const auto start = std::chrono::steady_clock::now();
  auto r = client->Obtain({.Domains = {"a.test"}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Two waits of the second asked for, not of the solver's 10 ms interval.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_EQ(ca.Count("/authz"), 4);
  EXPECT_EQ(r->Certificate, leaf->CertPEM + issuer->CertPEM);
  EXPECT_EQ(r->IssuerCertificate, issuer->CertPEM);
}

TEST(ClientAgainstScriptedCA, AnswerAboveTheSizeLimitIsAnError) {
  FakeCA* self = nullptr;
  // 2 << 20 is 2097152 bytes, sent from /cert after the earlier steps have succeeded. The body
  // isn't PEM either, so looking for "too large" tells the size limit from a parse failure.
  auto script = std::make_shared<OrderScript>(self, std::string(2 << 20, 'x'));
  FakeCA ca([script](const std::string& path) { return (*script)(path); });
  self = &ca;
  auto client = NewClient(ca);
  ASSERT_TRUE(client && client->Register(true));
  client->SetHTTP01Provider(QuickSolver());
  auto r = client->Obtain({.Domains = {"a.test"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("too large"), std::string::npos) << r.error().Message();
  EXPECT_EQ(ca.Count("/cert"), 1);
}

}  // namespace
}  // namespace clients::acme
