// An HTTPS entry point set up as the proxy server sets one up (certificate store, generated
// default certificate, static certificates, entry-point TLS configuration) that answers
// "hello world" to every request. Usage: tls_server PORT WORKERS CERT_FILE KEY_FILE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "korvane/server/server_entrypoint_tls.h"
#include "platform/http/server/server.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT WORKERS CERT_FILE KEY_FILE\n", argv[0]);
    return 2;
  }
  const std::string name = "https";
  korvane::tls::TLS settings;
  settings.Certificates.push_back(korvane::tls::Certificate{argv[3], argv[4]});
  auto entryPoint = std::make_shared<korvane::server::CertificateChoice>();
  entryPoint->certs = korvane::tls::NewCertificateStore();
  auto def = korvane::tls::EntryPointDefaultCertificate(name);
  auto loaded = settings.Certificates.CreateTLSConfig(name);
  if (!def || !loaded || loaded->Certificates.empty()) {
    std::fprintf(stderr, "cannot load the certificate\n");
    return 1;
  }
  entryPoint->certs->DefaultCertificate.Set(*def);
  entryPoint->certs->StaticCerts.Set(
      korvane::server::buildNameOrIPToCertificate(loaded->Certificates));
  auto cfg = korvane::server::createTLSConfig(name, settings, entryPoint, nullptr);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().Message().c_str());
    return 1;
  }
  http::Server srv;
  srv.Workers = std::atoi(argv[2]);
  srv.TLS = *cfg;
  srv.Handler =
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        w.Header().Set("Content-Type", "text/plain");
        (void)co_await w.Write("hello world");
      });
  auto l = http::Listen(std::string("127.0.0.1:") + argv[1]);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  auto st = srv.Serve(*l);
  std::fprintf(stderr, "%s\n", st ? "stopped" : st.error().Message().c_str());
  return 0;
}
