// Full TLS handshakes per second on an ACME entry point whose certificate comes through the
// key-value cluster manager's callback (the certificate stored in the shared account document),
// against the same entry point with the certificate in its ordinary store. Each handshake sends
// the server name and is followed by one small GET, a new connection every time. Prints both
// figures and their ratio. Outside CI.
//   bench_acme_cluster_handshakes [CLIENTS] [SECONDS] [WORKERS]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "korvane/acme/acme.h"
#include "korvane/acme/manager.h"
#include "korvane/server/server_entrypoint_tls.h"
#include "platform/http/server/server.h"
#include "test/tlsfixture/tls_fixture.h"

namespace {

using namespace std::chrono_literals;

// Keeps a server together with the thread that runs its Serve loop. The destructor closes the
// server first, since the join waits until Serve has returned. Both steps happen when the owning
// unique_ptr goes, so main has no shutdown code of its own.
struct Running {
  http::Server server;
  std::thread serving;
  int port = 0;
  ~Running() {
    (void)server.Close();
    // Joining a thread that was never started would throw, so a Running without a serving thread
    // skips it.
    if (serving.joinable()) {
      serving.join();
    }
  }
};

reflect::Bytes Bytes(const std::string& s) {
  return reflect::Bytes(std::vector<uint8_t>(s.begin(), s.end()));
}

// An entry point on a free port; `acme` takes over its certificate choice when given.
std::unique_ptr<Running> Start(const test::tlsfixture::PEM& pem, int workers,
                               const korvane::server::ACMEConfigurer& acme) {
  // The settings name certificates by path, so the pair has to lie on disk. The names are fixed: a
  // second call overwrites the files of the first, which here hold the same pair.
  auto dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string certFile = dir + "/qv-bench-acme-cert.pem", keyFile = dir + "/qv-bench-acme-key.pem";
  std::FILE* f = std::fopen(certFile.c_str(), "w");
  std::fputs(pem.Cert.c_str(), f);
  std::fclose(f);
  f = std::fopen(keyFile.c_str(), "w");
  std::fputs(pem.Key.c_str(), f);
  std::fclose(f);
  korvane::tls::TLS settings;
  // With a configurer the list stays empty, so bench.test is not among the static certificates and
  // has to come through the callback.
  if (!acme) {
    settings.Certificates.push_back(korvane::tls::Certificate{certFile, keyFile});
  }
  auto entryPoint = std::make_shared<korvane::server::CertificateChoice>();
  entryPoint->certs = korvane::tls::NewCertificateStore();
  if (auto def = korvane::tls::EntryPointDefaultCertificate("https")) {
    entryPoint->certs->DefaultCertificate.Set(*def);
  }
  // Indexes the loaded certificates by the names they cover, which is the lookup the ordinary
  // entry point is measured on.
  if (auto loaded = settings.Certificates.CreateTLSConfig("https"); loaded) {
    entryPoint->certs->StaticCerts.Set(
        korvane::server::buildNameOrIPToCertificate(loaded->Certificates));
  }
  auto cfg = korvane::server::createTLSConfig("https", settings, entryPoint, nullptr, acme);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().Message().c_str());
    std::exit(1);
  }
  auto r = std::make_unique<Running>();
  r->server.Workers = workers;
  r->server.TLS = *cfg;
  r->server.Handler =
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        (void)co_await w.Write("hello world");
      });
  auto l = http::Listen("127.0.0.1:0");
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    std::exit(1);
  }
  r->port = std::atoi((*l)->Addr().substr((*l)->Addr().rfind(':') + 1).c_str());
  // The thread takes the raw pointer because the unique_ptr itself moves to the caller; the
  // Running stays at the same heap address. The listener is captured by value, as the local one
  // ends with this function.
  r->serving = std::thread([r = r.get(), l = *l] { (void)r->server.Serve(l); });
  return r;
}

// Each client thread connects again as soon as its last connection is done, so the load is as high
// as `clients` parallel connections allow. The deadline is checked before each connect, and the
// count is divided by the nominal duration: 10000 handshakes in a 5 s run give 2000.
double HandshakesPerSecond(int port, int clients, std::chrono::seconds duration) {
  std::atomic<long> done{0}, failed{0};
  auto end = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; i++) {
    threads.emplace_back([&] {
      test::tlsfixture::ClientOptions o;
      o.ServerName = "bench.test";
      o.Request = "GET / HTTP/1.1\r\nHost: bench.test\r\nConnection: close\r\n\r\n";
      while (std::chrono::steady_clock::now() < end) {
        // Only the handshake's outcome decides which counter grows; the HTTP answer is not looked
        // at.
        auto res = test::tlsfixture::Connect(port, o);
        (res.Handshake ? done : failed)++;
      }
    });
  }
  // The threads hold references to the counters, the deadline and the port, so they must end
  // before this function returns and before the counters are read.
  for (auto& t : threads) {
    t.join();
  }
  if (failed > 0) {
    std::fprintf(stderr, "%ld handshakes failed\n", failed.load());
  }
  return double(done) / double(duration.count());
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : 4;
  auto duration = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 5);
  int workers = argc > 3 ? std::atoi(argv[3]) : 2;
  auto pem = test::tlsfixture::MakeCertificate(
      {.CommonName = "bench.test", .DNSNames = {"bench.test"}, .RSA = true});

  // The manager as every node holds it: the account document with the certificate, loaded.
  auto manager = std::make_shared<korvane::acme::Manager>();
  korvane::acme::ACME settings;
  settings.Storage = "/bench";
  manager->configure(settings);
  auto account = std::make_shared<korvane::acme::Account>();
  korvane::acme::DomainsCertificate entry;
  entry.Domains.Main = "bench.test";
  // The fields are positional: the private key comes before the certificate.
  entry.Certificate =
      korvane::acme::Certificate{"bench.test", "", "", Bytes(pem.Key), Bytes(pem.Cert)};
  account->DomainsCertificate.Certs.push_back(entry);
  (void)manager->changeListener(account);
  // Both lambdas hold the manager by shared_ptr, so it lives as long as a server's TLS options can
  // still call it.
  korvane::server::ACMEConfigurer viaManager = [manager](http::TLSOptions& config) {
    config.GetCertificate = [manager](const http::ClientHelloInfo& hello) {
      return manager->getCertificate(hello);
    };
    return base::Ok();
  };

  // The null configurer selects the certificate store path in Start.
  auto ordinary = Start(pem, workers, nullptr);
  auto cluster = Start(pem, workers, viaManager);
  (void)HandshakesPerSecond(ordinary->port, clients, 1s);  // warm-up
  (void)HandshakesPerSecond(cluster->port, clients, 1s);
  // The measured runs follow one another, so the two servers do not compete for the processor.
  double store = HandshakesPerSecond(ordinary->port, clients, duration);
  double managed = HandshakesPerSecond(cluster->port, clients, duration);
  std::printf("%s clients, %d workers, %llds per run, RSA-2048\n", std::to_string(clients).c_str(),
              workers, static_cast<long long>(duration.count()));
  std::printf("%-30s %12s\n", "full handshakes/s", "");
  std::printf("%-30s %12.0f\n", "certificate store", store);
  std::printf("%-30s %12.0f\n", "cluster ACME manager", managed);
  // Below 1 the manager is the slower one: 950 against 1000 handshakes prints 0.95.
  std::printf("%-30s %12.2f\n", "ratio manager / store", managed / store);
  return 0;
}
