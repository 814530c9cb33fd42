// named for tests (Debian's bind9): started in the foreground in its own folder on a free
// loopback port, authoritative for one zone of test names (A records 127.0.0.1, the zone's name
// server on 127.0.0.1 too) that a TSIG key may update, and ended by its PID.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/clients/dns/tsig.h"
#include "test/peerprocess/peer_process.h"

namespace test::bind9 {

inline constexpr const char* kNamedBinary = "/usr/sbin/named";

struct Options {
  std::string Zone = "qv.test";
  // Names of the zone (relative or fully qualified) with A records of 127.0.0.1.
  std::vector<std::string> Names;
  // More zone-file lines, as written ("_acme-challenge.c IN CNAME _acme-challenge.a").
  std::vector<std::string> Records;
  // "hmac-sha256", "hmac-sha512" or "hmac-md5".
  std::string KeyAlgorithm = "hmac-sha256";
};

class Server {
 public:
  // Fails naming the Debian package when named is not installed, and with the end of its log
  // when it does not answer for the zone.
  static base::Result<std::unique_ptr<Server>> Start(Options options = {});

  // "127.0.0.1:<port>".
  std::string Address() const;
  int Port() const { return port_; }
  const std::string& Zone() const { return options_.Zone; }
  // The key allowed to update the zone.
  const clients::dns::TSIGKey& Key() const { return key_; }
  // The key's secret in base64, as named's configuration holds it.
  const std::string& SecretBase64() const { return secretBase64_; }
  std::string LogTail() const { return process_.LogTail(); }

 private:
  Server() = default;

  Options options_;
  int port_ = 0;
  clients::dns::TSIGKey key_;
  std::string secretBase64_;
  peerprocess::TempDir dir_;
  peerprocess::Process process_;
};

}  // namespace test::bind9
