// Challenge solvers: what the client calls to prove control of a name. A solver makes the
// answer available (`Present`), removes it afterwards (`CleanUp`, also after a failure) and says
// how long the client waits for the CA's verdict (`Timeout`). HTTP-01 and TLS-ALPN-01 solvers
// publish through whoever serves those challenges; DNS-01 solvers are the DNS plug-ins.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace clients::acme {

inline constexpr std::string_view ChallengeHTTP01 = "http-01";
inline constexpr std::string_view ChallengeTLSALPN01 = "tls-alpn-01";
inline constexpr std::string_view ChallengeDNS01 = "dns-01";
// The ALPN protocol of a TLS-ALPN-01 validation (RFC 8737).
inline constexpr std::string_view ACMETLS1Protocol = "acme-tls/1";

struct ChallengeTimeout {
  base::Duration Timeout;   // how long to wait in all
  base::Duration Interval;  // between two looks
};

class ChallengeProvider {
 public:
  virtual ~ChallengeProvider() = default;
  // `domain` is the identifier's name (a wildcard's base name for DNS-01).
  virtual base::Status Present(const std::string& domain, const std::string& token,
                               const std::string& keyAuthorization) = 0;
  virtual base::Status CleanUp(const std::string& domain, const std::string& token,
                               const std::string& keyAuthorization) = 0;
  // The wait for the CA to validate (for DNS-01 also the wait for the record to propagate).
  virtual ChallengeTimeout Timeout() const {
    return {std::chrono::seconds(60), std::chrono::seconds(5)};
  }
};

// A solver made of replaceable functions; an empty Present or CleanUp does nothing, an empty
// TimeoutFunc gives the default.
class FuncProvider final : public ChallengeProvider {
 public:
  using Func = std::function<base::Status(const std::string& domain, const std::string& token,
                                          const std::string& keyAuthorization)>;
  Func PresentFunc;
  Func CleanUpFunc;
  std::function<ChallengeTimeout()> TimeoutFunc;

  base::Status Present(const std::string& domain, const std::string& token,
                       const std::string& keyAuthorization) override {
    return PresentFunc ? PresentFunc(domain, token, keyAuthorization) : base::Ok();
  }
  base::Status CleanUp(const std::string& domain, const std::string& token,
                       const std::string& keyAuthorization) override {
    return CleanUpFunc ? CleanUpFunc(domain, token, keyAuthorization) : base::Ok();
  }
  ChallengeTimeout Timeout() const override {
    return TimeoutFunc ? TimeoutFunc() : ChallengeProvider::Timeout();
  }
};

// The TXT record of a DNS-01 challenge: "_acme-challenge.<name>." (a wildcard's base name) and
// its value.
struct DNS01Record {
  std::string FQDN;
  std::string Value;
};
DNS01Record GetDNS01Record(std::string_view domain, std::string_view keyAuthorization);

// Answers whether the TXT record `fqdn` holds `value` where the CA will look.
using PropagationCheck =
    std::function<base::Result<bool>(const std::string& fqdn, const std::string& value)>;

struct DNS01Options {
  // Recursive name servers, "host" or "host:port" (port 53); empty: those of resolv.conf.
  std::vector<std::string> Nameservers;
  // Replaces the check below; it is asked again each interval until it says yes or the
  // provider's time-out passes.
  PropagationCheck Check;
  // The port the zone's authoritative servers answer on.
  uint16_t AuthoritativePort = 53;
};

// The default propagation check: finds the zone's authoritative servers through the recursive
// ones (SOA and NS, following CNAMEs of `fqdn`) and asks each of them; yes when every one holds
// the value.
base::Result<bool> CheckAuthoritativeServers(const DNS01Options& options, const std::string& fqdn,
                                             const std::string& value);

// The name a lookup of `fqdn` ends at after its CNAMEs, as `servers` answer (at most 10).
std::string FollowCNAMEs(const std::vector<std::string>& servers, const std::string& fqdn);

// The zone that holds `fqdn` (its SOA's owner, fully qualified), asked of `servers` in turn.
base::Result<std::string> FindZone(const std::string& fqdn,
                                   const std::vector<std::string>& servers);

// "host" or "host:port" as "host:port", with `defaultPort`.
std::string WithPort(std::string_view server, uint16_t defaultPort = 53);

}  // namespace clients::acme
