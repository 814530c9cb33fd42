// pebble for tests (Debian's pebble, an RFC 8555 test CA): started with a configuration the test
// writes (ACME and management listeners on free 127.0.0.1 ports, an HTTPS certificate from a
// test CA made here, the validation ports of the test's responders), asking a loopback DNS
// server for the names it validates, without validation sleeps, and ended by its PID.
#pragma once

#include <memory>
#include <string>

#include "platform/base/error.h"
#include "test/peerprocess/peer_process.h"

namespace test::pebble {

inline constexpr const char* kPebbleBinary = "/usr/bin/pebble";

struct Options {
  int HTTPPort = 0;       // where HTTP-01 is validated
  int TLSPort = 0;        // where TLS-ALPN-01 is validated
  std::string DNSServer;  // "127.0.0.1:port"
  // The share of valid nonces pebble rejects as bad, in percent.
  int NonceRejectPercent = 0;
  // Every authorization is valid at once, without a validation request.
  bool AlwaysValid = false;
};

class Pebble {
 public:
  // Fails naming the Debian package when pebble is not installed, and with the end of its log
  // when it does not come up.
  static base::Result<std::unique_ptr<Pebble>> Start(Options options);

  std::string DirectoryURL() const;
  // The test CA that signed the HTTPS certificate of both listeners, as a PEM file.
  const std::string& CAFile() const { return caFile_; }
  // The root that issues the certificates, read from the management API.
  const std::string& RootPEM() const { return rootPEM_; }
  std::string LogTail() const { return process_.LogTail(); }

 private:
  Pebble() = default;

  int acmePort_ = 0;
  int managementPort_ = 0;
  std::string caFile_;
  std::string rootPEM_;
  peerprocess::TempDir dir_;
  peerprocess::Process process_;
};

}  // namespace test::pebble
