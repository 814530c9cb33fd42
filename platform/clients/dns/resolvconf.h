// Reading resolver configuration files in the resolv.conf format: name servers, search list and
// the options the client honours.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace clients::dns {

struct ResolvConf {
  std::vector<std::string> Servers;  // addresses in file order ("10.0.0.2", "fe80::1%eth0")
  std::vector<std::string> Search;   // from "search" or, failing that, "domain"
  std::string Port = "53";           // the file has no syntax for it
  int Ndots = 1;                     // options ndots:N, at most 15
  int Timeout = 5;                   // options timeout:N, seconds, 1 to 30
  int Attempts = 2;                  // options attempts:N, 1 to 5
};

// Lines it does not know are skipped, as the system resolver does; "nameserver" lines whose
// address is not a numeric address too.
ResolvConf ParseResolvConf(std::string_view text);
// Fails when the file cannot be read.
base::Result<ResolvConf> ReadResolvConf(const std::string& path);

}  // namespace clients::dns
