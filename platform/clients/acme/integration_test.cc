// The client against pebble, with named answering pebble's lookups and taking the DNS-01
// records. Every test starts its own peers and responders.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/strings.h"
#include "platform/clients/acme/acme.h"
#include "platform/clients/dns/dns.h"
#include "test/bind9/bind9.h"
#include "test/httptest/httptest.h"
#include "test/pebble/pebble.h"

namespace clients::acme {
namespace {

// c.qv.test hands its DNS-01 record on to another name.
const std::vector<std::string> kRecords = {"_acme-challenge.c IN CNAME _acme-challenge.delegated"};
// The names the tests order certificates for, except c.qv.test, which kRecords covers. Both lists
// go to named when it starts.
const std::vector<std::string> kNames = {"a.qv.test",     "b.qv.test",     "tls.qv.test",
                                         "wrong.qv.test", "renew.qv.test", "w.qv.test"};

// Serves HTTP-01 tokens from a table.
class HTTPResponder {
 public:
  // The handler runs for each connection pebble opens: it reads one request, looks the token up
  // and closes. An unknown token or any other path gets a 404 with an empty body.
  HTTPResponder()
      : backend_([this](httptest::BackendConn& c) -> httptest::Task<void> {
          auto req = co_await c.ReadRequest();
          if (!req) {
            co_return;
          }
          static constexpr std::string_view prefix = "/.well-known/acme-challenge/";
          std::string body;
          bool found = false;
          if (base::strings::HasPrefix(req->Target, prefix)) {
            // Held for the lookup alone. The body is copied out, so the lock is gone before the
            // coroutine suspends in Write.
            std::lock_guard lock(mu_);
            auto it = tokens_.find(req->Target.substr(prefix.size()));
            if (it != tokens_.end()) {
              body = it->second;
              found = true;
            }
          }
          (void)co_await c.Write(
              base::Sprintf("HTTP/1.1 %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                            found ? "200 OK" : "404 Not Found", body.size(), body));
          c.Close();
        }) {}

  int Port() const { return backend_.Port(); }
  void Set(const std::string& token, const std::string& value) {
    std::lock_guard lock(mu_);
    tokens_[token] = value;
  }
  void Remove(const std::string& token) {
    std::lock_guard lock(mu_);
    tokens_.erase(token);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> tokens_;
  // Declared last: the handler uses the mutex and the table, so they are built before the backend
  // and destroyed after it.
  httptest::Backend backend_;
};

// Answers "acme-tls/1" handshakes with the challenge certificate of the server name.
class TLSALPNResponder {
 public:
  TLSALPNResponder() {
    // The validating side hangs up right after the handshake.
    signal(SIGPIPE, SIG_IGN);
    // The callbacks pick the certificate and the protocol for each handshake; the context itself
    // holds no certificate. ServerName gets `this` as its argument, while SelectALPN needs no
    // state.
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_alpn_select_cb(ctx_, &TLSALPNResponder::SelectALPN, nullptr);
    SSL_CTX_set_tlsext_servername_callback(ctx_, &TLSALPNResponder::ServerName);
    SSL_CTX_set_tlsext_servername_arg(ctx_, this);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still 0 here, so the kernel picks a free one and getsockname reads it back.
    // Tests running side by side do not collide.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the context and the listening socket that Serve() uses are ready.
    thread_ = std::thread([this] { Serve(); });
  }
  ~TLSALPNResponder() {
    // The order matters: the flag is set first, then shutdown() wakes the blocked accept4, so that
    // the loop sees the flag and ends. The descriptor and the context are released only after the
    // join, when the thread no longer uses them.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }
  void Set(const std::string& domain, ChallengeCertificate cert) {
    std::lock_guard lock(mu_);
    certs_[domain] = std::move(cert);
  }
  void Remove(const std::string& domain) {
    std::lock_guard lock(mu_);
    certs_.erase(domain);
  }
  int Handshakes() const { return handshakes_.load(); }

 private:
  static int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void*) {
    // ALPN wire format: a length byte, 0x0a for the ten characters, then the name. The literal is
    // split because "\x0a" directly followed by "ac" would be read as one longer hex escape.
    // `sizeof proto - 1` drops the closing NUL and leaves 11 bytes.
    static const unsigned char proto[] =
        "\x0a"
        "acme-tls/1";
    unsigned char* sel = nullptr;
    // A client that does not offer this protocol has its handshake refused, so an ordinary TLS
    // connection never counts as a validation.
    if (SSL_select_next_proto(&sel, outlen, proto, sizeof proto - 1, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
  // Runs inside SSL_accept on the serving thread, while the tests call Set() and Remove() from
  // others; hence the lock. A handshake without a server name, or with one that has no challenge
  // pending, is refused.
  static int ServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<TLSALPNResponder*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->mu_);
    auto it = name != nullptr ? self->certs_.find(name) : self->certs_.end();
    if (it == self->certs_.end()) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    BIO* cb = BIO_new_mem_buf(it->second.CertPEM.data(), int(it->second.CertPEM.size()));
    BIO* kb = BIO_new_mem_buf(it->second.KeyPEM.data(), int(it->second.KeyPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_use_certificate(ssl, cert);
    SSL_use_PrivateKey(ssl, key);
    // The SSL object took its own references to the certificate and the key, so these can be
    // dropped.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    return SSL_TLSEXT_ERR_OK;
  }
  // Handles one connection at a time on the responder's thread. A failed accept goes back to the
  // loop condition, which is how the destructor's shutdown() ends it.
  void Serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        continue;
      }
      // A peer that connects and sends nothing would otherwise hold the only serving thread, and
      // with it the join in the destructor.
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        handshakes_++;
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      // OpenSSL's error queue belongs to the thread; what a failed handshake left there must not
      // carry over to the next one.
      ERR_clear_error();
      close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::mutex mu_;
  // Guarded by `mu_`; keyed by the server name the client sends.
  std::map<std::string, ChallengeCertificate> certs_;
  std::thread thread_;
};

std::shared_ptr<DNSProvider> RFC2136For(const test::bind9::Server& dns) {
  // Handed over through a lookup function and not through setenv, so the process environment stays
  // untouched. These are the names DNSProviderSettings builds from "rfc2136": the prefix
  // "RFC2136_" and the key.
  const std::map<std::string, std::string> env = {
      {"RFC2136_NAMESERVER", dns.Address()},
      {"RFC2136_TSIG_KEY", dns.Key().Name},
      {"RFC2136_TSIG_SECRET", dns.SecretBase64()},
      {"RFC2136_TSIG_ALGORITHM", "hmac-sha256"},
      {"RFC2136_TTL", "1"},
      {"RFC2136_PROPAGATION_TIMEOUT", "30s"},
      {"RFC2136_POLLING_INTERVAL", "100ms"},
  };
  // The map is captured by value, so the lookup does not depend on this function's locals if it is
  // kept.
  auto p = NewDNSProviderByName("rfc2136", [env](const std::string& k) {
    auto it = env.find(k);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return p.value_or(nullptr);
}

// named, the two responders and pebble validating against them. Pebble refuses half the valid
// nonces, so every flow shows that a refused nonce is retried with the fresh one.
struct Peers {
  // Members are destroyed in reverse order: pebble goes first, then the responders and named that
  // it connects to.
  std::unique_ptr<test::bind9::Server> dns;
  HTTPResponder http;
  TLSALPNResponder tls;
  std::unique_ptr<test::pebble::Pebble> ca;
  PrivateKey accountKey;  // of the last client made

  explicit Peers(int nonceRejectPercent = 50) {
    auto d = test::bind9::Server::Start({.Names = kNames, .Records = kRecords});
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    // A constructor cannot report failure, so it leaves `dns` or `ca` empty and Up() tells. Tests
    // must check Up() before NewClient() or RFC2136(), which dereference them.
    if (!d) {
      return;
    }
    dns = std::move(*d);
    // The responders are members and already listening when this body runs, so their ports are
    // known and can be passed on.
    auto p = test::pebble::Pebble::Start({.HTTPPort = http.Port(),
                                          .TLSPort = tls.Port(),
                                          .DNSServer = dns->Address(),
                                          .NonceRejectPercent = nonceRejectPercent});
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    if (p) {
      ca = std::move(*p);
      // Overwrites the value, because each Peers has its own pebble with its own CA file. It has
      // to be set before a client is made.
      setenv(kCACertificatesEnv, ca->CAFile().c_str(), 1);
    }
  }
  bool Up() const { return dns && ca; }

  // A client of a new account, so that no authorization of an earlier one is reused.
  std::unique_ptr<Client> NewClient(KeyType type = KeyType::EC256, bool registered = true) {
    // A fresh key is what makes the account new. It is kept in the member so that a test can work
    // out its thumbprint, and it is RSA whatever `type` says, which concerns the certificate's key
    // only.
    accountKey = *PrivateKey::Generate(KeyType::RSA2048);
    auto c = Client::New(Config{.CADirURL = ca->DirectoryURL(),
                                .User = {.Email = "admin@qv.test", .Key = accountKey},
                                .UserAgent = "qv-acme-test",
                                .CertificateKeyType = type});
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) {
      return nullptr;
    }
    // With `registered` false the caller gets a client without an account and can register it
    // itself.
    if (registered) {
      auto reg = (*c)->Register(true);
      EXPECT_TRUE(reg.has_value()) << reg.error().Message();
    }
    return std::move(*c);
  }

  // An HTTP-01 solver over the responder; `served` replaces the key authorization.
  std::shared_ptr<FuncProvider> HTTP01(std::atomic<int>* cleanUps = nullptr,
                                       std::string served = "") {
    auto p = std::make_shared<FuncProvider>();
    p->PresentFunc = [this, served](const std::string&, const std::string& token,
                                    const std::string& keyAuth) {
      // An empty `served` means the real key authorization; anything else makes the validation
      // fail.
      http.Set(token, served.empty() ? keyAuth : served);
      return base::Ok();
    };
    p->CleanUpFunc = [this, cleanUps](const std::string&, const std::string& token,
                                      const std::string&) {
      http.Remove(token);
      if (cleanUps != nullptr) {
        (*cleanUps)++;
      }
      return base::Ok();
    };
    p->TimeoutFunc = [] { return ChallengeTimeout{std::chrono::seconds(30), kPoll}; };
    return p;
  }

  std::shared_ptr<DNSProvider> RFC2136() { return RFC2136For(*dns); }

  static constexpr base::Duration kPoll = std::chrono::milliseconds(100);
};

using X509Ptr = std::unique_ptr<X509, void (*)(X509*)>;

// Reads the first certificate of the text. The result is null when nothing parses, which the
// caller has to check.
X509Ptr ParseCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return X509Ptr(x, X509_free);
}

// The chain verifies against pebble's root, its leaf holds the resource's key and the names,
// and it asks for no must-staple.
void ExpectGoodCertificate(const Resource& r, const std::string& rootPEM,
                           const std::vector<std::string>& names) {
  auto chain = SplitPEMChain(r.Certificate);
  ASSERT_TRUE(chain.has_value()) << chain.error().Message();
  // The leaf and at least one issuer, so this helper fits bundled results only.
  ASSERT_GE(chain->size(), 2u);
  EXPECT_EQ((*chain)[1], r.IssuerCertificate);
  X509Ptr leaf = ParseCert((*chain)[0]);
  X509Ptr root = ParseCert(rootPEM);
  // Checked before the OpenSSL objects below are made, so an early return here has nothing to
  // free.
  ASSERT_TRUE(leaf && root);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack stores bare pointers and sk_X509_free releases just the stack, so this vector owns
  // the intermediates and must live until the verification is done.
  std::vector<X509Ptr> held;
  // Starts at 1: the leaf at index 0 is what gets verified, and the rest only help to build the
  // path to the root.
  for (size_t i = 1; i < chain->size(); i++) {
    held.push_back(ParseCert((*chain)[i]));
    sk_X509_push(untrusted, held.back().get());
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted);
  EXPECT_EQ(X509_verify_cert(ctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);

  auto key = PrivateKey::FromPEM(r.PrivateKey);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(X509_check_private_key(leaf.get(), static_cast<EVP_PKEY*>(key->Native())), 1);
  // The search returns a negative index when the extension is absent.
  EXPECT_LT(X509_get_ext_by_NID(leaf.get(), NID_tlsfeature, -1), 0);
  auto got = CertificateNames((*chain)[0]);
  ASSERT_TRUE(got.has_value());
  // Sorted copies, since the order of names in the certificate is not under test. `names` itself
  // stays as it was, because the first requested name must be the resource's Domain.
  std::vector<std::string> sortedGot = *got, sortedWant = names;
  std::sort(sortedGot.begin(), sortedGot.end());
  std::sort(sortedWant.begin(), sortedWant.end());
  EXPECT_EQ(sortedGot, sortedWant);
  EXPECT_EQ(r.Domain, names[0]);
  EXPECT_FALSE(r.CertURL.empty());
}

TEST(Pebble, AccountRegistersWithContactAndAgreement) {
  Peers peers;
  ASSERT_TRUE(peers.Up());
  // Made without an account, so that the refusal and then the registration can both be seen.
  auto client = peers.NewClient(KeyType::EC256, false);
  ASSERT_TRUE(client);
  // Nothing can be ordered before the account exists.
  auto early = client->Obtain({.Domains = {"a.qv.test"}});
  ASSERT_FALSE(early.has_value());
  EXPECT_NE(early.error().Message().find("not registered"), std::string::npos);

  auto reg = client->Register(true);
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  EXPECT_EQ(reg->Body.Status, "valid");
  EXPECT_EQ(reg->Body.Contact, std::vector<std::string>{"mailto:admin@qv.test"});
  EXPECT_TRUE(reg->Body.TermsOfServiceAgreed);
  // The account URL is the Location pebble answered with, on its own listener.
  const std::string base = peers.ca->DirectoryURL().substr(0, peers.ca->DirectoryURL().size() - 3);
  // `base` is the directory URL less its last three characters, so ".../dir" leaves ".../".
  // Finding the text at position 0 makes this a prefix test.
  EXPECT_EQ(reg->URI.rfind(base + "my-account/", 0), 0u) << reg->URI;
  EXPECT_EQ(client->GetRegistration()->URI, reg->URI);
}

TEST(Pebble, HTTP01CertificatesOfEachKeyType) {
  Peers peers;
  ASSERT_TRUE(peers.Up());
  struct Case {
    KeyType type;
    bool rsa;
    int bits;
  };
  // The key type is fixed when a client is made, so each case needs its own client and thereby its
  // own account.
  for (const Case c : {Case{KeyType::EC256, false, 256}, Case{KeyType::RSA2048, true, 2048}}) {
    SCOPED_TRACE(std::string(KeyTypeName(c.type)));
    auto client = peers.NewClient(c.type);
    ASSERT_TRUE(client);
    std::atomic<int> cleanUps{0};
    client->SetHTTP01Provider(peers.HTTP01(&cleanUps));
    const std::vector<std::string> names = {"a.qv.test", "b.qv.test"};
    auto r = client->Obtain({.Domains = names});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ExpectGoodCertificate(*r, peers.ca->RootPEM(), names);
    auto key = PrivateKey::FromPEM(r->PrivateKey);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->IsRSA(), c.rsa);
    EXPECT_EQ(key->Bits(), c.bits);
    // One clean-up for each of the two names. It is read before the second order below, which uses
    // the same counter.
    EXPECT_EQ(cleanUps.load(), 2);
    // Unbundled: the leaf alone, the issuer apart.
    auto single = client->Obtain({.Domains = {"b.qv.test"}, .Bundle = false});
    ASSERT_TRUE(single.has_value()) << single.error().Message();
    EXPECT_EQ(SplitPEMChain(single->Certificate)->size(), 1u);
    EXPECT_FALSE(single->IssuerCertificate.empty());
  }
}

TEST(Pebble, TLSALPN01Certificate) {
  Peers peers;
  ASSERT_TRUE(peers.Up());
  auto client = peers.NewClient();
  ASSERT_TRUE(client);
  auto solver = std::make_shared<FuncProvider>();
  // Builds the challenge certificate from the key authorization and hands it to the responder
  // under the domain, where the handshake finds it by server name. The return type is spelled out
  // because the lambda returns both an error and Ok.
  solver->PresentFunc = [&](const std::string& domain, const std::string&,
                            const std::string& keyAuth) -> base::Status {
    auto cert = TLSALPN01ChallengeCert(domain, keyAuth);
    if (!cert) {
      return cert.error();
    }
    peers.tls.Set(domain, std::move(*cert));
    return base::Ok();
  };
  solver->CleanUpFunc = [&](const std::string& domain, const std::string&, const std::string&) {
    peers.tls.Remove(domain);
    return base::Ok();
  };
  solver->TimeoutFunc = [] { return ChallengeTimeout{std::chrono::seconds(30), Peers::kPoll}; };
  client->SetTLSALPN01Provider(solver);
  auto r = client->Obtain({.Domains = {"tls.qv.test"}});
  ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << peers.ca->LogTail();
  ExpectGoodCertificate(*r, peers.ca->RootPEM(), {"tls.qv.test"});
  // A lower bound, as the CA may connect more than once for one validation.
  EXPECT_GE(peers.tls.Handshakes(), 1);
}

// Asks named directly for the TXT values of a name. Other record types in the answer, such as a
// CNAME, are skipped, and the strings of one record are joined into one value. The list is empty
// both without a record and without a reply.
std::vector<std::string> TXT(const test::bind9::Server& dns, const std::string& name) {
  auto reply = dns::Client().Exchange(dns::NewQuery(name, dns::TypeTXT), dns.Address());
  std::vector<std::string> out;
  for (const auto& r : reply ? reply->Answer : std::vector<dns::Record>{}) {
    if (r.Type == dns::TypeTXT) {
      out.push_back(base::strings::Join(r.Texts, ""));
    }
  }
  return out;
}

// A wildcard with its base name through rfc2136 updates; first with the default propagation
// check asking the zone's authoritative server, then with a replacement that skips it (the
// recursive server named then does not answer, so the default check could not succeed).
TEST(Pebble, DNS01WildcardThroughRFC2136) {
  Peers peers;
  ASSERT_TRUE(peers.Up());
  struct Case {
    const char* name;
    bool replaced;
    bool late;  // the record shows only a while after Present returned
    // The wildcard and its base name share one record name, _acme-challenge.w.qv.test, but each
    // has its own value. The last case overrides this default with a single name.
    std::vector<std::string> names = {"w.qv.test", "*.w.qv.test"};
  };
  const Case cases[] = {{"default check", false, false},
                        {"replaced check", true, false},
                        {"late record", false, true},
                        {"challenge name behind a CNAME", false, false, {"c.qv.test"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string>& names = c.names;
    auto client = peers.NewClient();
    ASSERT_TRUE(client);
    std::atomic<int> checks{0};
    std::shared_ptr<ChallengeProvider> solver = peers.RFC2136();
    std::vector<std::thread> publishers;
    if (c.late) {
      // Pebble validates at once when asked: it finds the record only because the client
      // waited until the authoritative server had it.
      auto late = std::make_shared<FuncProvider>();
      // `solver` is captured by value while it still is the rfc2136 plug-in. A capture by
      // reference would see the assignment below and make the wrapper call itself.
      late->PresentFunc = [&publishers, solver](const std::string& d, const std::string& t,
                                                const std::string& k) {
        // Copies the strings as well: they are references into a call that has returned by the
        // time the thread wakes.
        publishers.emplace_back([=] {
          std::this_thread::sleep_for(std::chrono::milliseconds(700));
          EXPECT_TRUE(solver->Present(d, t, k).has_value());
        });
        return base::Ok();
      };
      late->CleanUpFunc = [&publishers, solver](const std::string& d, const std::string& t,
                                                const std::string& k) {
        // Joined before the record is removed; otherwise a late Present could add it again after
        // the clean-up. The vector is then emptied, so that the clean-up of a second name does not
        // join the same threads twice.
        for (auto& p : publishers) {
          p.join();
        }
        publishers.clear();
        return solver->CleanUp(d, t, k);
      };
      // Passes on the 30 s and 100 ms from the plug-in's settings, which leaves ample time for the
      // 700 ms delay.
      late->TimeoutFunc = [solver] { return solver->Timeout(); };
      solver = late;
    }
    DNS01Options options;
    if (c.replaced) {
      options.Nameservers = {"127.0.0.1:1"};
      options.Check = [&](const std::string& fqdn, const std::string&) -> base::Result<bool> {
        EXPECT_EQ(fqdn, "_acme-challenge.w.qv.test.");
        checks++;
        return true;
      };
    } else {
      options.Nameservers = {peers.dns->Address()};
      // The test's named does not listen on the usual DNS port, so the check has to be told where
      // the authoritative server answers.
      options.AuthoritativePort = static_cast<uint16_t>(peers.dns->Port());
    }
    client->SetDNS01Provider(solver, options);
    auto r = client->Obtain({.Domains = names});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ExpectGoodCertificate(*r, peers.ca->RootPEM(), names);
    // Two names mean two challenges, each asking the replacement once because it says yes at once.
    // In the other cases it is not installed and the counter stays at 0.
    EXPECT_EQ(checks.load(), c.replaced ? 2 : 0);
    // Both possible places are looked at in every case: the wildcard's own name and the CNAME's
    // target, where the record of c.qv.test is written.
    EXPECT_TRUE(TXT(*peers.dns, "_acme-challenge.w.qv.test").empty());
    EXPECT_TRUE(TXT(*peers.dns, "_acme-challenge.delegated.qv.test").empty());
  }
}

TEST(Bind9, PropagationCheckSeesTheRecordOnceItIsOnTheAuthoritativeServer) {
  auto server = test::bind9::Server::Start({.Names = kNames, .Records = kRecords});
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const DNS01Options options{.Nameservers = {(*server)->Address()},
                             .AuthoritativePort = static_cast<uint16_t>((*server)->Port())};
  // A made-up key authorization in the usual "token.thumbprint" form; no CA takes part in this
  // test.
  const DNS01Record record = GetDNS01Record("a.qv.test", "tok.thumb");
  auto zone = FindZone(record.FQDN, {(*server)->Address()});
  ASSERT_TRUE(zone.has_value()) << zone.error().Message();
  EXPECT_EQ(*zone, "qv.test.");
  auto before = CheckAuthoritativeServers(options, record.FQDN, record.Value);
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  // A record that is not there yet is a plain "no" and not an error, so a caller can go on
  // polling.
  EXPECT_FALSE(*before);

  dns::Message update = dns::NewUpdate(*zone);
  dns::UpdateAddTXT(update, record.FQDN, 60, {"another value"});
  ASSERT_TRUE(dns::Client().Exchange(update, (*server)->Address(), (*server)->Key()));
  // A TXT record at the right name with a different value must not satisfy the check.
  EXPECT_FALSE(*CheckAuthoritativeServers(options, record.FQDN, record.Value));

  update = dns::NewUpdate(*zone);
  dns::UpdateAddTXT(update, record.FQDN, 60, {record.Value});
  ASSERT_TRUE(dns::Client().Exchange(update, (*server)->Address(), (*server)->Key()));
  // The first value was never removed, so the expected one has to be found beside it.
  auto after = CheckAuthoritativeServers(options, record.FQDN, record.Value);
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_TRUE(*after);

  // Behind a CNAME, the plug-in writes the target and the check follows the CNAME to it.
  const DNS01Record delegated = GetDNS01Record("c.qv.test", "tok.thumb");
  // The CNAME exists from the start but its target has no TXT record yet.
  EXPECT_FALSE(*CheckAuthoritativeServers(options, delegated.FQDN, delegated.Value));
  auto plugin = RFC2136For(**server);
  ASSERT_TRUE(plugin->Present("c.qv.test", "tok", "tok.thumb").has_value());
  // Read at the target's own name, which shows that the plug-in did not write at the CNAME.
  EXPECT_EQ(TXT(**server, "_acme-challenge.delegated.qv.test"),
            std::vector<std::string>{delegated.Value});
  EXPECT_TRUE(*CheckAuthoritativeServers(options, delegated.FQDN, delegated.Value));
}

TEST(Pebble, RefusedNoncesAreRetriedAndTheLogHoldsNoSecret) {
  Peers peers;
  ASSERT_TRUE(peers.Up());
  std::vector<std::string> lines;
  std::mutex mu;
  SetLogger([&](std::string_view l) {
    // The callback may be entered from more than one thread, so the collected lines are locked
    // here and again when they are read.
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  auto client = peers.NewClient();
  ASSERT_TRUE(client);
  client->SetHTTP01Provider(peers.HTTP01());
  auto r = client->Obtain({.Domains = {"a.qv.test", "b.qv.test"}});
  // The callback refers to the local `lines` and `mu`, so it is removed before they go out of
  // scope.
  SetLogger(nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ExpectGoodCertificate(*r, peers.ca->RootPEM(), {"a.qv.test", "b.qv.test"});
  std::lock_guard lock(mu);
  const bool retried = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return base::strings::Contains(l, "refused a nonce");
  });
  // Pebble refuses half the valid nonces and the account and the order take several signed
  // requests, so at least one refusal is expected in the log.
  EXPECT_TRUE(retried);
  // Nothing secret reached the log: no key, no key authorization (which ends in the
  // account's thumbprint).
  const std::string thumbprint = *Thumbprint(peers.accountKey);
  for (const auto& l : lines) {
    EXPECT_FALSE(base::strings::Contains(l, "PRIVATE KEY")) << l;
    EXPECT_FALSE(base::strings::Contains(l, thumbprint)) << l;
  }
}

TEST(Pebble, WrongKeyAuthorizationFailsTheOrderAndStillCleansUp) {
  Peers peers;
  ASSERT_TRUE(peers.Up());
  auto client = peers.NewClient();
  ASSERT_TRUE(client);
  std::atomic<int> cleanUps{0};
  std::string keyAuth;
  auto solver = peers.HTTP01(&cleanUps, "not-the-key-authorization");
  // A copy of the original callback, taken before it is replaced; calling through `solver` inside
  // the new one would recurse.
  auto present = solver->PresentFunc;
  solver->PresentFunc = [&, present](const std::string& d, const std::string& t,
                                     const std::string& k) {
    // Keeps the real key authorization, so that the test can later show it is missing from the
    // error.
    keyAuth = k;
    return present(d, t, k);
  };
  client->SetHTTP01Provider(solver);
  auto r = client->Obtain({.Domains = {"wrong.qv.test"}});
  ASSERT_FALSE(r.has_value());
  const std::string msg = r.error().Message();
  EXPECT_NE(msg.find("\"wrong.qv.test\""), std::string::npos) << msg;
  EXPECT_NE(msg.find("urn:ietf:params:acme:error:unauthorized"), std::string::npos) << msg;
  EXPECT_NE(msg.find("not-the-key-authorization"), std::string::npos) << msg;  // CA's detail
  ASSERT_FALSE(keyAuth.empty());
  // The message may quote what was served wrongly but must not contain the real key authorization.
  EXPECT_EQ(msg.find(keyAuth), std::string::npos) << msg;
  // The failed validation still removes the token that was presented.
  EXPECT_EQ(cleanUps.load(), 1);
}

TEST(Pebble, RenewalKeepsTheNamesAndTheKey) {
  Peers peers;
  ASSERT_TRUE(peers.Up());
  auto client = peers.NewClient(KeyType::RSA2048);
  ASSERT_TRUE(client);
  client->SetHTTP01Provider(peers.HTTP01());
  // Deliberately not in alphabetical order: ExpectGoodCertificate wants the first one as Domain,
  // after the renewal too.
  const std::vector<std::string> names = {"renew.qv.test", "a.qv.test"};
  auto first = client->Obtain({.Domains = names});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto renewed = client->Renew(*first);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().Message();
  ExpectGoodCertificate(*renewed, peers.ca->RootPEM(), names);
  EXPECT_EQ(renewed->PrivateKey, first->PrivateKey);
  // The same key with a different certificate shows that a new one was issued and the old one was
  // not just returned.
  EXPECT_NE(renewed->Certificate, first->Certificate);
  EXPECT_EQ(*CertificateNames(renewed->Certificate), *CertificateNames(first->Certificate));
  // A held key that does not parse is replaced by a new one of the configured type.
  Resource broken = *first;
  // Changed in a copy, so that `first` still has the old key for the comparison below.
  broken.PrivateKey = "garbage";
  auto fresh = client->Renew(broken);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  EXPECT_NE(fresh->PrivateKey, first->PrivateKey);
  // Also proves that the replacement key belongs to the new leaf, since the helper compares the
  // two.
  ExpectGoodCertificate(*fresh, peers.ca->RootPEM(), names);
}

}  // namespace
}  // namespace clients::acme
