/*
 * Launches pebble and hands it out only once both of its HTTPS listeners have answered. Start
 * fills a temporary folder with a CA, a leaf certificate and the configuration, runs the process,
 * and polls it through a client given that CA as its root. Folder and process belong to the Pebble
 * object, so an early return on an error drops them with it. A launch that loses a port to another
 * program is repeated with new ports, while the certificates and the client are kept.
 */
#include "test/pebble/pebble.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/http/client/client.h"
#include "platform/http/client/tls_client.h"
#include "test/tlsfixture/tls_fixture.h"

namespace test::pebble {

base::Result<std::unique_ptr<Pebble>> Pebble::Start(Options options) {
  if (access(kPebbleBinary, X_OK) != 0) {
    return base::Errorf("%s is missing: install the Debian package pebble", kPebbleBinary);
  }
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Pebble> p(new Pebble());
  if (auto st = p->dir_.Make("/tmp/qv-pebble-"); !st) {
    return st.error();
  }
  const std::string& dir = p->dir_.Path();
  using test::tlsfixture::CertSpec;
  using test::tlsfixture::MakeCertificate;
  const auto ca = MakeCertificate(CertSpec{"qv-test-pebble-ca", {}, {}, nullptr, true});
  const auto leaf = MakeCertificate(CertSpec{"localhost", {"localhost"}, {"127.0.0.1"}, &ca});
  p->caFile_ = dir + "/ca.pem";
  for (auto [path, text] : {std::pair{p->caFile_, ca.Cert}, std::pair{dir + "/cert.pem", leaf.Cert},
                            std::pair{dir + "/key.pem", leaf.Key}}) {
    if (auto st = peerprocess::WriteFile(path, text); !st) {
      return st.error();
    }
  }
  auto pool = std::make_shared<http::CertPool>();
  pool->AppendCertsFromPEM(ca.Cert);
  http::TransportOptions topts;
  topts.TLSClient = http::TLSClientConfig{.RootCAs = pool};
  auto transport = http::Transport::New(std::move(topts));
  if (!transport) {
    return transport.error();
  }
  http::Client client;
  client.Transport = *transport;
  client.Timeout = std::chrono::seconds(5);

  for (int attempt = 0;; attempt++) {
    // The ports are free when asked for, but nothing holds them until pebble binds them; the retry
    // below covers that gap.
    auto ports = peerprocess::FreePorts(2);
    if (ports.size() != 2) {
      return base::NewError("no free loopback ports");
    }
    p->acmePort_ = ports[0];
    p->managementPort_ = ports[1];
    const std::string config = base::Sprintf(
        R"({"pebble":{"listenAddress":"127.0.0.1:%d","managementListenAddress":"127.0.0.1:%d",)"
        R"("certificate":"%s/cert.pem","privateKey":"%s/key.pem","httpPort":%d,"tlsPort":%d,)"
        R"("ocspResponderURL":"","externalAccountBindingRequired":false}})",
        p->acmePort_, p->managementPort_, dir, dir, options.HTTPPort, options.TLSPort);
    if (auto st = peerprocess::WriteFile(dir + "/config.json", config); !st) {
      return st.error();
    }
    std::vector<std::string> args = {kPebbleBinary, "-config", dir + "/config.json"};
    if (!options.DNSServer.empty()) {
      args.insert(args.end(), {"-dnsserver", options.DNSServer});
    }
    std::vector<std::string> env = {
        "PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0",
        base::Sprintf("PEBBLE_WFE_NONCEREJECT=%d", options.NonceRejectPercent)};
    if (options.AlwaysValid) {
      env.push_back("PEBBLE_VA_ALWAYS_VALID=1");
    }
    auto st = p->process_.Start(std::move(args), std::move(env), dir + "/pebble.log");
    if (!st) {
      return st.error();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Also ends when pebble exits, so a port clash does not cost the full 30 s.
    while (std::chrono::steady_clock::now() < deadline && p->process_.Running()) {
      auto dirRes = client.Get(p->DirectoryURL());
      // The management port is asked only after the directory gave 200; otherwise the failed first
      // answer stands in and fails the check below.
      auto root =
          dirRes && dirRes->StatusCode == 200
              ? client.Get(base::Sprintf("https://127.0.0.1:%d/roots/0", p->managementPort_))
              : dirRes;
      if (root && root->StatusCode == 200) {
        p->rootPEM_ = std::string(http::BodyText(*root));
        return p;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Taken before the next launch, which writes to the same path.
    const std::string log = p->process_.LogTail();
    p->process_.Kill();
    // Attempts 0 to 2 may repeat and attempt 3 reports, so there are at most four launches. Other
    // failures would recur and are returned at once.
    if (attempt < 3 && base::strings::Contains(log, "address already in use")) {
      continue;
    }
    return base::Errorf("pebble did not come up:\n%s", log);
  }
}

std::string Pebble::DirectoryURL() const {
  return base::Sprintf("https://127.0.0.1:%d/dir", acmePort_);
}

}  // namespace test::pebble
