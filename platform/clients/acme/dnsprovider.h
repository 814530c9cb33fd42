// DNS-01 plug-ins chosen by name. Each one publishes and removes the challenge's TXT record in
// its own way and reads its settings from environment variables named after it: "<NAME>_<KEY>"
// with the name upper-cased ("RFC2136_NAMESERVER"). Built in: "rfc2136" (dynamic update signed
// with TSIG) and "exec" (an operator's program). Others register at start-up.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/clients/acme/challenge.h"

namespace clients::acme {

class DNSProvider : public ChallengeProvider {
 public:
  // Whether the plug-in declares its own propagation time-out and interval (then Timeout()
  // gives them; otherwise 60 s and 2 s).
  virtual bool DeclaresTimeout() const { return declared_.has_value(); }
  ChallengeTimeout Timeout() const override {
    return declared_.value_or(ChallengeTimeout{std::chrono::seconds(60), std::chrono::seconds(2)});
  }

 protected:
  std::optional<ChallengeTimeout> declared_;
};

// Reads a setting; absent when unset. The process environment by default.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The settings of one plug-in.
class DNSProviderSettings {
 public:
  DNSProviderSettings(std::string_view pluginName, EnvLookup env);
  // "<NAME>_<key>".
  std::string VariableName(std::string_view key) const;
  std::optional<std::string> Get(std::string_view key) const;
  // An error naming the variable when it is unset or empty.
  base::Result<std::string> Required(std::string_view key) const;
  // A duration setting ("90s", or a number of seconds); `fallback` when unset.
  base::Result<base::Duration> Duration(std::string_view key, base::Duration fallback) const;
  // The declared propagation time-out and interval ("PROPAGATION_TIMEOUT",
  // "POLLING_INTERVAL"), when either is set.
  base::Result<std::optional<ChallengeTimeout>> PropagationTimeout() const;

 private:
  std::string prefix_;
  EnvLookup env_;
};

using DNSProviderFactory =
    std::function<base::Result<std::shared_ptr<DNSProvider>>(const DNSProviderSettings&)>;

// Adds or replaces a plug-in.
void RegisterDNSProvider(std::string name, DNSProviderFactory factory);
// The plug-in of that name with its settings read; an unknown name or a missing setting is an
// error that names it.
base::Result<std::shared_ptr<DNSProvider>> NewDNSProviderByName(std::string_view name,
                                                                EnvLookup env = {});

}  // namespace clients::acme
