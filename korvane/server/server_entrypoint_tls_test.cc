// Entry points served by our HTTP server with the TLS configuration built here, driven by real
// TLS handshakes on loopback: an in-process OpenSSL client, and openssl s_client once.
#include "korvane/server/server_entrypoint_tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "korvane/tls/tables.h"
#include "platform/http/server/server_test_util.h"
#include "platform/testing/testing.h"
#include "test/tlsfixture/log_capture.h"
#include "test/tlsfixture/tls_fixture.h"

namespace korvane::server {
namespace {

using http::testing::Shell;
using test::tlsfixture::CertSpec;
using test::tlsfixture::ClientOptions;
using test::tlsfixture::Connect;
using test::tlsfixture::LogCapture;
using test::tlsfixture::MakeCertificate;
using test::tlsfixture::PEM;

// FileOrContent takes PEM text as well as a path, so certificates made in memory need no files.
tls::Certificate Inline(const PEM& pem) {
  return tls::Certificate{tls::FileOrContent(pem.Cert), tls::FileOrContent(pem.Key)};
}

// The buffer starts zeroed, so a subject without a common name gives an empty string. Names longer
// than 255 characters are cut to fit.
std::string PeerCommonName(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  X509_free(x);
  return cn;
}

// Answers "alpn=<protocol> client=<common name of the client certificate or ->".
http::HandlerPtr EchoTLS() {
  return http::HandlerFunc::New([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    std::string client = "-";
    if (r.TLS && !r.TLS->PeerCertificates.empty()) {
      client = PeerCommonName(r.TLS->PeerCertificates[0]);
    }
    // Built before co_await: g++ 12 mishandles temporaries inside a co_await expression.
    std::string body = "alpn=" + (r.TLS ? r.TLS->NegotiatedProtocol : "") + " client=" + client;
    (void)co_await w.Write(body);
  });
}

// One running TLS entry point, set up as the proxy server does it at start: the store gets the
// strict-SNI flag, the default certificate and the static certificates, then the TLS
// configuration is built, then the server starts.
struct EntryPoint {
  // shareStore decides who files the static certificates: false has this constructor load and file
  // them, true hands the store to createTLSConfig as its inputStore. When the set-up fails, error
  // is filled, server stays null and port stays 0, so tests check error before they connect.
  EntryPoint(const std::string& name, tls::TLS settings, bool shareStore = false,
             CertificateGetter tlsALPN = {}, CertificateGetter onDemand = {}) {
    certs = std::make_shared<CertificateChoice>();
    certs->certs = tls::NewCertificateStore();
    // The getters have to be in place before the server starts, because getCertificate reads them
    // from handshakes without a lock.
    certs->tlsALPNGetter = std::move(tlsALPN);
    certs->onDemandListener = std::move(onDemand);
    tls::CertificateStore& store = *certs->certs;
    store.SniStrict = settings.SniStrict;
    store.DefaultCertificate.Set(*tls::EntryPointDefaultCertificate(name));
    if (!settings.Certificates.empty() && !shareStore) {
      auto loaded = settings.Certificates.CreateTLSConfig(name);
      store.StaticCerts.Set(buildNameOrIPToCertificate(loaded->Certificates));
    }
    auto cfg = createTLSConfig(name, settings, certs, shareStore ? certs->certs : nullptr);
    if (!cfg) {
      error = cfg.error().Message();
      return;
    }
    config = *cfg;
    server = std::make_unique<http::testing::TestServer>(EchoTLS(), [&](http::Server& s) {
      s.TLS = config;
      // The callback is called from the server's side while the test thread reads errors, hence
      // the lock. It captures this, so the EntryPoint must stay at its address; the mutex member
      // already rules out copying and moving it.
      s.ErrorLog = [this](std::string_view m) {
        std::lock_guard lock(mu);
        errors.emplace_back(m);
      };
    });
    port = server->port;
  }

  // What a reload does: the certificates filed for this entry point become the dynamic ones.
  void Reload(const tls::EntryPointCertificates& filed, const std::string& name, bool reset) {
    // An entry point with nothing filed gets an empty map, which clears what an earlier reload
    // left. Passing reset as false keeps the cached choices, so tests can tell a cached answer
    // from a fresh lookup.
    auto it = filed.find(name);
    certs->certs->DynamicCerts.Set(it == filed.end() ? tls::CertificateMap{} : it->second);
    if (reset) {
      // The reset follows the Set: in the other order, a handshake between the two could cache a
      // choice from the old map again.
      certs->certs->ResetCache();
    }
  }

  // The served certificate's common name, or "!" and the error when the handshake failed.
  std::string Served(const std::string& serverName, ClientOptions o = {}) {
    // The options are a copy, so the name set here overrides one in the argument and the caller's
    // object is unchanged.
    o.ServerName = serverName;
    auto r = Connect(port, o);
    if (!r.Handshake) {
      return "!" + r.Error;
    }
    return r.CommonName;
  }

  // Whether the server's error log gets a line holding `text` within 5 s (the server logs a
  // failed handshake after the client has seen the alert).
  bool Logged(const std::string& text) {
    // The lines are searched before the clock is checked, so a line already logged is found at
    // once. The lock ends before the sleep; holding it through the sleep would block the server
    // from adding the awaited line.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
      {
        std::lock_guard lock(mu);
        for (const auto& e : errors) {
          if (e.find(text) != std::string::npos) {
            return true;
          }
        }
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::shared_ptr<CertificateChoice> certs;
  std::shared_ptr<http::TLSConfig> config;
  std::mutex mu;
  std::vector<std::string> errors;  // the server's error log
  std::string error;                // of the set-up
  int port = 0;
  // Members are destroyed in reverse order of declaration. The server's log callback uses mu and
  // errors, so both must still exist while it stops.
  std::unique_ptr<http::testing::TestServer> server;  // stops first
};

tls::TLS WithCertificates(std::initializer_list<PEM> pems) {
  tls::TLS t;
  for (const auto& p : pems) {
    t.Certificates.push_back(Inline(p));
  }
  return t;
}

// Looks for an HTTP answer and not just a finished handshake: in TLS 1.3 a client can complete its
// side before the server rejects its certificate.
bool Answered(const test::tlsfixture::Result& r) {
  return r.Response.find("200 OK") != std::string::npos;
}

// Each entry point has a store of its own, so one name can have two answers: a.dyn.test gets a
// dynamic certificate on https and the default on admin.
TEST(EntryPointTLS, SelectionBySNIOverStaticAndDynamicCertificates) {
  EntryPoint https("https", WithCertificates({
                                MakeCertificate({"www.example.com", {"www.example.com"}}),
                                MakeCertificate({"wildcard", {"*.example.com"}}),
                                MakeCertificate({"loopback", {}, {"127.0.0.1"}}),
                            }));
  EntryPoint admin("admin", WithCertificates({MakeCertificate({"admin.test"})}));
  ASSERT_EQ(https.error, "");
  ASSERT_EQ(admin.error, "");

  // Dynamic certificates from a provider: one for both entry points, one for the defaults.
  reflect::List<std::optional<tls::Configuration>> dynamic;
  dynamic.push_back(tls::Configuration{reflect::List<std::string>({"https", "admin"}),
                                       Inline(MakeCertificate({"api", {"api.example.com"}}))});
  dynamic.push_back(
      tls::Configuration{{}, Inline(MakeCertificate({"dyn", {"*.dyn.test", "dyn.test"}}))});
  dynamic.push_back(
      tls::Configuration{{}, Inline(MakeCertificate({"dyn-www", {"www.example.com"}}))});
  tls::EntryPointCertificates filed;
  // The last argument names the entry points for configurations that list none. So "api" is filed
  // for https and admin, as it asks, while "dyn" and "dyn-www" go to https alone.
  tls::SortTLSPerEntryPoints(dynamic, filed, {"https"});
  https.Reload(filed, "https", true);
  admin.Reload(filed, "admin", true);

  struct Case {
    EntryPoint* ep;
    std::string serverName, want;
  };
  const Case cases[] = {
      {&https, "www.example.com", "www.example.com"},  // exact, static over dynamic
      {&https, "WWW.Example.COM", "www.example.com"},
      {&https, "shop.example.com", "wildcard"},
      {&https, "api.example.com", "api"},  // exact dynamic beats the static wildcard
      {&https, "a.dyn.test", "dyn"},
      {&https, "dyn.test", "dyn"},
      {&https, "a.b.example.com", "KORVANE DEFAULT CERT"},
      {&https, "", "loopback"},  // no SNI: the local address 127.0.0.1
      {&admin, "admin.test", "admin.test"},
      {&admin, "api.example.com", "api"},
      {&admin, "a.dyn.test", "KORVANE DEFAULT CERT"},  // filed for the default entry point only
      {&admin, "", "KORVANE DEFAULT CERT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ep->Served(c.serverName), c.want) << c.serverName;
  }
  // The generated default certificate as clients see it; one per entry point.
  auto r = Connect(https.port, {.ServerName = "unknown.test"});
  // Asserted, because the next check reads element 0.
  ASSERT_EQ(r.DNSNames.size(), 1u);
  EXPECT_TRUE(std::regex_match(r.DNSNames[0],
                               std::regex("[0-9a-f]{32}\\.[0-9a-f]{32}\\.korvane\\.default")));
  auto other = Connect(admin.port, {.ServerName = "unknown.test"});
  EXPECT_NE(other.DNSNames, r.DNSNames);
  EXPECT_TRUE(Answered(r));
}

TEST(EntryPointTLS, StrictSNIRefusesUnknownNames) {
  auto& log = LogCapture::Start();
  tls::TLS settings = WithCertificates({MakeCertificate({"known.test"})});
  settings.SniStrict = true;
  EntryPoint ep("strict", settings);
  ASSERT_EQ(ep.error, "");
  EXPECT_EQ(ep.Served("known.test"), "known.test");
  // Capitals and a trailing blank in the name sent must not turn a known name into a refused one.
  EXPECT_EQ(ep.Served("Known.Test "), "known.test");
  EXPECT_TRUE(ep.Served("unknown.test").starts_with("!")) << ep.Served("unknown.test");
  // Without a server name strict SNI refuses too, since no certificate here covers the local
  // address and there is no default to fall back on.
  EXPECT_TRUE(ep.Served("").starts_with("!"));
  EXPECT_TRUE(ep.Logged("http: TLS handshake error from 127.0.0.1:"));
  EXPECT_TRUE(
      ep.Logged("strict SNI enabled - No certificate found for domain: \"unknown.test\", closing "
                "connection"));
  EXPECT_TRUE(ep.Logged("strict SNI enabled - No certificate found for domain: \"\", closing"));
  // The strict check returns before getCertificate reaches the debug line and the default
  // certificate, so this line must be absent.
  EXPECT_FALSE(log.Has("Serving default cert"));
}

TEST(EntryPointTLS, CachedChoicesLastUntilTheReloadResetsThem) {
  auto& log = LogCapture::Start();
  EntryPoint ep("cache", WithCertificates({MakeCertificate({"static.test"})}));
  ASSERT_EQ(ep.error, "");
  EXPECT_TRUE(ep.certs->certs->DynamicCerts.Get()->empty());  // emptied at set-up
  tls::EntryPointCertificates first;
  ASSERT_TRUE(Inline(MakeCertificate({"old", {"*.app.test"}})).AppendCertificate(first, "cache"));
  ep.Reload(first, "cache", true);
  EXPECT_EQ(ep.Served("a.app.test"), "old");
  // One name has been looked up since the reset, so the cache holds one item.
  EXPECT_EQ(ep.certs->certs->CertCache->ItemCount(), 1u);

  tls::EntryPointCertificates second;
  ASSERT_TRUE(Inline(MakeCertificate({"new", {"*.app.test"}})).AppendCertificate(second, "cache"));
  // Swaps the map but keeps the cache: a.app.test was cached with the first map, while b.app.test
  // has to be looked up in the second.
  ep.Reload(second, "cache", false);
  EXPECT_EQ(ep.Served("a.app.test"), "old");  // answered from the cache
  EXPECT_EQ(ep.Served("b.app.test"), "new");  // not cached yet
  ep.Reload(second, "cache", true);
  EXPECT_EQ(ep.Served("a.app.test"), "new");

  // A name nothing matched is not remembered: the next reload's certificate answers at once.
  EXPECT_EQ(ep.Served("late.test"), "KORVANE DEFAULT CERT");
  EXPECT_TRUE(log.Has("debug: Serving default cert for request: \"late.test\""));
  // Starts from a copy of the second map, so *.app.test stays filed when late.test is added; a
  // reload replaces the whole map and does not merge.
  tls::EntryPointCertificates third = second;
  ASSERT_TRUE(Inline(MakeCertificate({"late.test"})).AppendCertificate(third, "cache"));
  ep.Reload(third, "cache", false);
  EXPECT_EQ(ep.Served("late.test"), "late.test");
  // A reload that brings nothing for the entry point clears its dynamic certificates.
  ep.Reload({}, "cache", true);
  EXPECT_EQ(ep.Served("a.app.test"), "KORVANE DEFAULT CERT");
  // Reload touches only the dynamic map, so the static certificate outlasts a reload that brings
  // nothing.
  EXPECT_EQ(ep.Served("static.test"), "static.test");
}

TEST(EntryPointTLS, ClientCertificatesRequiredOptionalAndRefusedByTheCA) {
  auto& log = LogCapture::Start();
  PEM ca = MakeCertificate({"Test CA", {}, {}, nullptr, true});
  PEM rogueCA = MakeCertificate({"Rogue CA", {}, {}, nullptr, true});
  PEM good = MakeCertificate({"good-client", {}, {}, &ca});
  PEM rogue = MakeCertificate({"rogue-client", {}, {}, &rogueCA});
  // The process id keeps runs at the same time from sharing, and removing, each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("qv-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before any set-up reads it.
  std::ofstream(dir / "ca.pem") << ca.Cert;
  PEM server = MakeCertificate({"mtls.test"});

  struct Case {
    std::string name;
    tls::TLS settings;
    std::string none, withGood, withRogue;  // "ok:<client>" or "refused"
  };
  // The flag applies to ClientCA only; old fills the deprecated list, which has no flag of its
  // own.
  auto settings = [&](tls::FilesOrContents files, bool optional, tls::FilesOrContents old) {
    tls::TLS t = WithCertificates({server});
    t.ClientCA = tls::ClientCA{std::move(files), optional};
    t.ClientCAFiles = std::move(old);
    return t;
  };
  // The CAs come both as paths and as inline text. In the deprecated case ClientCA holds the rogue
  // CA with optional true, yet the settings in force are {ca}, required: the rogue client and the
  // one without a certificate are both refused. With two CAs the pool joins both files, so either
  // client passes.
  Case cases[] = {
      {"required", settings({(dir / "ca.pem").string()}, false, {}), "refused", "ok:good-client",
       "refused"},
      {"optional", settings({ca.Cert}, true, {}), "ok:-", "ok:good-client", "refused"},
      // The deprecated list replaces ClientCA and makes the certificate mandatory.
      {"deprecated", settings({rogueCA.Cert}, true, {ca.Cert}), "refused", "ok:good-client",
       "refused"},
      {"two CAs", settings({rogueCA.Cert, (dir / "ca.pem").string()}, false, {}), "refused",
       "ok:good-client", "ok:rogue-client"},
  };
  for (auto& c : cases) {
    EntryPoint ep(c.name, c.settings);
    ASSERT_EQ(ep.error, "") << c.name;
    auto outcome = [&](const PEM* cert) {
      auto r = Connect(ep.port, {.ServerName = "mtls.test", .ClientCert = cert});
      if (!Answered(r)) {
        return std::string("refused");
      }
      // The body ends with the client's name, so everything after the 7 characters of "client=" is
      // that name.
      return "ok:" + r.Response.substr(r.Response.find("client=") + 7);
    };
    EXPECT_EQ(outcome(nullptr), c.none) << c.name;
    EXPECT_EQ(outcome(&good), c.withGood) << c.name;
    EXPECT_EQ(outcome(&rogue), c.withRogue) << c.name;
  }
  EXPECT_TRUE(
      log.Has("warning: Deprecated configuration found during TLS configuration creation: "
              "tls.ClientCAFiles. Please use tls.ClientCA.files (which allows to make the CA Files "
              "optional)."));

  // Bad client CA settings fail the set-up.
  auto store = std::make_shared<CertificateChoice>();
  // createTLSConfig empties the store's dynamic certificates before it reads the CAs, so even a
  // set-up meant to fail needs a real store.
  store->certs = tls::NewCertificateStore();
  // The text names no file and is read as content. It holds no PEM block, so CertificatesOfPEM
  // returns an empty string and the set-up fails.
  auto bad = settings({"not a certificate"}, false, {});
  auto r = createTLSConfig("bad", bad, store, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid certificate(s) in not a certificate");
  // A directory exists as a path but cannot be read as a file, so this reaches the other failure:
  // the read error, passed on unchanged.
  auto unreadable = settings({dir.string()}, false, {});
  r = createTLSConfig("bad", unreadable, store, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + dir.string() + ": Is a directory");
  std::filesystem::remove_all(dir);
}

TEST(EntryPointTLS, MinimumVersionAndCipherSuites) {
  auto& log = LogCapture::Start();
  PEM ec = MakeCertificate({"ciphers.test"});
  auto with = [&](std::string minVersion, std::optional<std::vector<std::string>> suites) {
    tls::TLS t = WithCertificates({ec});
    t.MinVersion = std::move(minVersion);
    if (suites) {
      t.CipherSuites = reflect::List<std::string>(*suites);
      // MakeEmpty makes the list present with no items, which createTLSConfig treats differently
      // from nil. A nullopt skips the assignment and leaves the default suites.
      if (suites->empty()) {
        t.CipherSuites.MakeEmpty();
      }
    }
    return t;
  };
  const ClientOptions tls12{.MaxVersion = TLS1_2_VERSION};
  const ClientOptions tls13{.MinVersion = TLS1_3_VERSION};
  // The client lowers its own security level to be able to offer TLS 1.1; otherwise a refusal
  // could come from the client and prove nothing about the server.
  const ClientOptions tls11{
      .MinVersion = TLS1_1_VERSION, .MaxVersion = TLS1_1_VERSION, .SeclevelZero = true};
  auto version = [](EntryPoint& ep, ClientOptions o) {
    o.ServerName = "ciphers.test";
    auto r = Connect(ep.port, o);
    return Answered(r) ? r.Version + " " + r.Cipher : "refused";
  };

  // The client stops at TLS 1.2 and the server starts at TLS 1.3, so they share no version.
  EntryPoint only13("v13", with("VersionTLS13", std::nullopt));
  EXPECT_EQ(version(only13, tls12), "refused");
  EXPECT_TRUE(version(only13, tls13).starts_with("TLSv1.3 ")) << version(only13, tls13);

  // TLS 1.0 asked for: the library's security level still refuses TLS 1.1.
  EntryPoint old("v10", with("VersionTLS10", std::nullopt));
  EXPECT_EQ(version(old, tls11), "refused");
  EXPECT_TRUE(version(old, tls12).starts_with("TLSv1.2 "));

  // The table's keys look like "VersionTLS12", so "TLS1.2" is not found. That only warns: the
  // set-up succeeds and TLS 1.2 still works.
  EntryPoint unknown("vx", with("TLS1.2", std::nullopt));
  ASSERT_EQ(unknown.error, "");
  EXPECT_TRUE(version(unknown, tls12).starts_with("TLSv1.2 "));
  EXPECT_TRUE(
      log.Has("warning: Unknown TLS MinVersion \"TLS1.2\" on entry point vx, using the default"));

  // The listed suites in the listed order (the server's order wins); TLS 1.3 is not restricted.
  EntryPoint listed("suites", with("VersionTLS12", std::vector<std::string>{
                                                       "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                                                       "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                                                       "TLS_AES_128_GCM_SHA256",
                                                       "TLS_RSA_WITH_RC4_128_SHA",
                                                   }));
  ASSERT_EQ(listed.error, "");
  // The client prefers AES128 and the server lists AES256 first, so an AES256 result can only come
  // from the server's order.
  ClientOptions both = tls12;
  both.CipherList = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384";
  EXPECT_EQ(version(listed, both), "TLSv1.2 TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384");
  // This suite is not in the server's list, and a TLS 1.2 client offering nothing else has none in
  // common with it.
  ClientOptions chacha = tls12;
  chacha.CipherList = "ECDHE-ECDSA-CHACHA20-POLY1305";
  EXPECT_EQ(version(listed, chacha), "refused");
  // Only the AES128 suite of TLS 1.3 is listed, yet AES256 is negotiated: the list does not govern
  // TLS 1.3.
  EXPECT_EQ(version(listed, tls13), "TLSv1.3 TLS_AES_256_GCM_SHA384");
  EXPECT_TRUE(
      log.Has("warning: CipherSuite TLS_RSA_WITH_RC4_128_SHA of entry point suites is not "
              "supported by the TLS library: left out"));

  // A present but empty list: no TLS 1.2 suite, so only TLS 1.3 handshakes succeed.
  EntryPoint none("nosuites", with("", std::vector<std::string>{}));
  ASSERT_EQ(none.error, "");
  EXPECT_EQ(version(none, tls12), "refused");
  EXPECT_TRUE(version(none, tls13).starts_with("TLSv1.3 "));
  // With no names to go through, belowTLS13 stays false, which triggers the warning.
  EXPECT_TRUE(log.Has(
      "warning: No CipherSuites for TLS 1.2 on entry point nosuites: TLS 1.2 and below will fail"));

  // The first name is valid and the second is not in the table: one unknown name fails the whole
  // set-up, unlike the unsupported suite above, which is only left out.
  EntryPoint bogus("bogus", with("", std::vector<std::string>{"TLS_AES_128_GCM_SHA256", "BOGUS"}));
  EXPECT_EQ(bogus.error, "invalid CipherSuite: BOGUS");
}

TEST(EntryPointTLS, ALPNAndTheTLSALPNChallengeCertificate) {
  PEM real = MakeCertificate({"acme.test"});
  PEM challenge = MakeCertificate({"challenge", {"acme.test"}});
  auto challengeCert = *http::Certificate::FromPEM(challenge.Cert, challenge.Key);
  // Guards asked, which the getter fills during handshakes and the test thread reads at the end.
  std::mutex mu;
  std::vector<std::string> asked;
  // Gives each outcome getCertificate distinguishes: an error for broken.test, a certificate for
  // acme.test and null, meaning no challenge, for other names.
  CertificateGetter getter = [&](const std::string& domain) -> base::Result<http::CertificatePtr> {
    std::lock_guard lock(mu);
    asked.push_back(domain);
    if (domain == "broken.test") {
      return base::Error("challenge store unavailable");
    }
    return domain == "acme.test" ? challengeCert : nullptr;
  };
  EntryPoint ep("acme", WithCertificates({real}), false, getter);
  ASSERT_EQ(ep.error, "");
  EXPECT_EQ(ep.config->Options().NextProtos,
            (std::vector<std::string>{"h2", "http/1.1", "acme-tls/1"}));

  // The validation server offers only "acme-tls/1": it gets the challenge certificate and the
  // connection ends after the handshake.
  auto v = Connect(ep.port, {.ServerName = "ACME.test", .ALPN = {"acme-tls/1"}});
  EXPECT_TRUE(v.Handshake) << v.Error;
  // Both certificates cover acme.test, so only the common name shows which one was served.
  EXPECT_EQ(v.CommonName, "challenge");
  EXPECT_EQ(v.ALPN, "acme-tls/1");
  EXPECT_EQ(v.Response, "");
  // Browsers of the same name keep the real certificate; the server's protocol order wins.
  auto b = Connect(ep.port, {.ServerName = "acme.test", .ALPN = {"http/1.1", "h2"}});
  EXPECT_EQ(b.CommonName, "acme.test");
  EXPECT_EQ(b.ALPN, "h2");
  auto h1 = Connect(ep.port, {.ServerName = "acme.test", .ALPN = {"http/1.1"}});
  EXPECT_EQ(h1.ALPN, "http/1.1");
  EXPECT_NE(h1.Response.find("alpn=http/1.1 client=-"), std::string::npos) << h1.Response;
  // No pending challenge: the store answers; a failing getter fails the handshake.
  EXPECT_EQ(ep.Served("other.test", {.ALPN = {"acme-tls/1"}}), "KORVANE DEFAULT CERT");
  EXPECT_TRUE(ep.Served("broken.test", {.ALPN = {"acme-tls/1"}}).starts_with("!"));
  EXPECT_TRUE(ep.Logged("challenge store unavailable"));
  std::lock_guard lock(mu);
  // Three handshakes offered "acme-tls/1", and just those reached the getter; the two browser
  // connections left no entry. "ACME.test" arrives in lower case because getCertificate passes on
  // the canonical name.
  EXPECT_EQ(asked, (std::vector<std::string>{"acme.test", "other.test", "broken.test"}));
}

TEST(EntryPointTLS, OnDemandCertificateOnlyWithAServerName) {
  PEM made = MakeCertificate({"on-demand"});
  auto madeCert = *http::Certificate::FromPEM(made.Cert, made.Key);
  // Atomic, since the listener runs away from the test thread that reads the count.
  std::atomic<int> calls{0};
  CertificateGetter onDemand =
      [&](const std::string& domain) -> base::Result<http::CertificatePtr> {
    calls++;
    if (domain == "fail.test") {
      return base::Error("no certificate obtained");
    }
    return madeCert;
  };
  EntryPoint ep("ondemand", WithCertificates({MakeCertificate({"known.test"})}), false, {},
                onDemand);
  // The store is asked first, so a name it covers does not reach the listener and the count stays
  // 0.
  EXPECT_EQ(ep.Served("known.test"), "known.test");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ep.Served("new.test"), "on-demand");
  EXPECT_TRUE(ep.Served("fail.test").starts_with("!"));
  EXPECT_TRUE(ep.Logged("no certificate obtained"));
  EXPECT_EQ(ep.Served(""), "KORVANE DEFAULT CERT");
  // new.test and fail.test make two calls; known.test was answered by the store, and the
  // connection without a name skipped the listener.
  EXPECT_EQ(calls, 2);
}

TEST(EntryPointTLS, OnDemandHandshakesWaitOffTheWorkers) {
  PEM made = MakeCertificate({"on-demand"});
  auto madeCert = *http::Certificate::FromPEM(made.Cert, made.Key);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> waiting{0};
  CertificateGetter onDemand =
      [&](const std::string& domain) -> base::Result<http::CertificatePtr> {
    if (domain == "warm.test") {
      return madeCert;
    }
    // Counted before blocking, so the test thread can see when all four calls have arrived.
    waiting++;
    std::unique_lock lock(mu);
    // The wait gives up mu while it blocks, so the other calls can get in. The predicate covers
    // spurious wake-ups and a call that arrives after the release.
    cv.wait(lock, [&] { return released; });
    return madeCert;
  };
  EntryPoint ep("ondemand", WithCertificates({MakeCertificate({"known.test"})}), false, {},
                onDemand);
  // A choice that ended leaves an idle obtaining thread behind, which a burst must not count
  // once for every handshake in it.
  EXPECT_EQ(ep.Served("warm.test"), "on-demand");
  // More suspended handshakes than the server has workers.
  std::vector<std::string> slow(4);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < slow.size(); i++) {
    // The index is captured by value and each thread writes its own element of a vector that is
    // not resized, so the results need no lock.
    clients.emplace_back([&, i] { slow[i] = ep.Served("new" + std::to_string(i) + ".test"); });
  }
  ASSERT_TRUE(test::Eventually([&] { return waiting == static_cast<int>(slow.size()); }));
  // All four listeners are still blocked here. If a suspended handshake held its worker, this
  // connection would find none free and could not be answered.
  EXPECT_EQ(ep.Served("known.test"), "known.test");
  {
    // The flag changes under mu, so a waiter cannot check it, miss the notification and then sleep
    // for good.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // The joins come before slow is read, since they guarantee that each thread's write is finished
  // and visible.
  for (auto& c : clients) {
    c.join();
  }
  for (const auto& s : slow) {
    EXPECT_EQ(s, "on-demand");
  }
}

TEST(EntryPointTLS, StaticCertificatesGoToTheInputStoreAndNotIntoTheConfiguration) {
  PEM a = MakeCertificate({"Shared.Test", {"alias.test"}, {"127.0.0.2"}});
  // With shareStore true the constructor files nothing itself, so whatever the static map holds
  // was put there by createTLSConfig.
  EntryPoint ep("shared", WithCertificates({a}), true);
  ASSERT_EQ(ep.error, "");
  EXPECT_TRUE(ep.config->Options().Certificates.empty());
  auto staticCerts = ep.certs->certs->StaticCerts.Get();
  ASSERT_TRUE(staticCerts);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *staticCerts) {
    keys.push_back(k);
  }
  // The common name "Shared.Test" is filed in lower case beside the DNS name and the address. The
  // expected list follows the map's order, digits ahead of letters.
  EXPECT_EQ(keys, (std::vector<std::string>{"127.0.0.2", "alias.test", "shared.test"}));
  EXPECT_EQ(ep.Served("alias.test"), "Shared.Test");

  auto store = std::make_shared<CertificateChoice>();
  store->certs = tls::NewCertificateStore();
  auto none = createTLSConfig("plain", std::nullopt, store, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  // A new store holds no dynamic map at all, and the reset would have set an empty one; null
  // therefore proves that createTLSConfig returned before it.
  EXPECT_EQ(store->certs->DynamicCerts.Get(), nullptr);  // a plain entry point is left alone
}

TEST(BuildNameOrIPToCertificate, LaterCertificateWinsForSharedNames) {
  auto first = [] {
    PEM p = MakeCertificate({"One.Test", {"both.test", "ONLY1.test"}, {"10.0.0.1"}});
    return *http::Certificate::FromPEM(p.Cert, p.Key);
  }();
  auto second = [] {
    // The empty common name must not produce an empty key, and "Both.Test" has to meet the first
    // certificate's "both.test" once lower-cased.
    PEM p = MakeCertificate({"", {"Both.Test"}, {"::1"}});
    return *http::Certificate::FromPEM(p.Cert, p.Key);
  }();
  auto m = buildNameOrIPToCertificate({first, second});
  // The first certificate gives one.test, both.test, only1.test and 10.0.0.1. The second takes
  // over both.test and adds ::1, which makes 5 keys.
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(m["one.test"], first);
  EXPECT_EQ(m["only1.test"], first);
  EXPECT_EQ(m["10.0.0.1"], first);
  EXPECT_EQ(m["both.test"], second);
  EXPECT_EQ(m["::1"], second);
}

TEST(EntryPointTLS, SessionsResumeAcrossConnections) {
  EntryPoint ep("resume", WithCertificates({MakeCertificate({"resume.test"})}));
  // Both versions are tried because they resume differently: TLS 1.3 sends its tickets after the
  // handshake, so the client has to read on to receive one.
  for (uint16_t v : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    std::string session;
    ClientOptions o{.ServerName = "resume.test", .MinVersion = v, .MaxVersion = v};
    // Empty for the first connection, which therefore makes a full handshake and stores its
    // session here for the second to offer.
    o.Session = &session;
    auto first = Connect(ep.port, o);
    ASSERT_TRUE(Answered(first)) << first.Error;
    EXPECT_EQ(first.Error, "");  // ended with close_notify, so clients keep the session
    EXPECT_FALSE(first.Resumed);
    ASSERT_FALSE(session.empty());
    auto again = Connect(ep.port, o);
    EXPECT_TRUE(Answered(again));
    EXPECT_TRUE(again.Resumed) << v;
  }
}

TEST(EntryPointTLS, OpenSSLClientSeesWildcardAndStrictSNI) {
  tls::TLS settings = WithCertificates({MakeCertificate({"wild", {"*.s-client.test"}})});
  settings.SniStrict = true;
  EntryPoint ep("sclient", settings);
  // The empty input makes s_client finish by itself after the handshake, and timeout limits a run
  // that hangs.
  std::string base = "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(ep.port) +
                     " -alpn h2 </dev/null";
  std::string ok = Shell(base + " -servername www.s-client.test");
  EXPECT_NE(ok.find("subject=CN = wild"), std::string::npos) << ok;
  EXPECT_NE(ok.find("ALPN protocol: h2"), std::string::npos) << ok;
  std::string refused = Shell(base + " -servername www.other.test");
  EXPECT_EQ(refused.find("subject=CN"), std::string::npos) << refused;
  // An error from getCertificate reaches the client as this alert. No certificate is sent before
  // it, so the output has no subject line.
  EXPECT_NE(refused.find("alert internal error"), std::string::npos) << refused;
}

}  // namespace
}  // namespace korvane::server
