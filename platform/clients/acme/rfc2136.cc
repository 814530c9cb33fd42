// "rfc2136": the TXT record is added and removed by dynamic updates (RFC 2136) signed with TSIG,
// sent to one name server that is primary for the zone.
#include <charconv>

#include "platform/base/encoding.h"
#include "platform/clients/acme/log.h"
#include "platform/clients/acme/plugins.h"
#include "platform/clients/dns/dns.h"

namespace clients::acme::plugins {

namespace {

namespace dns = clients::dns;

// Present and CleanUp differ in one flag and share Update, which works out the record again from
// its arguments. Nothing is remembered between the two calls, so CleanUp does not depend on the
// object that ran Present.
class RFC2136 final : public DNSProvider {
 public:
  RFC2136(std::string nameserver, dns::TSIGKey key, uint32_t ttl,
          std::optional<ChallengeTimeout> declared)
      : nameserver_(std::move(nameserver)), key_(std::move(key)), ttl_(ttl) {
    declared_ = declared;
  }

  base::Status Present(const std::string& domain, const std::string&,
                       const std::string& keyAuthorization) override {
    return Update(domain, keyAuthorization, true);
  }
  base::Status CleanUp(const std::string& domain, const std::string&,
                       const std::string& keyAuthorization) override {
    return Update(domain, keyAuthorization, false);
  }

 private:
  // Each failing step returns an error prefixed with the plug-in's name. The zone is looked up
  // after the CNAMEs are followed, because the name they lead to may lie in another zone than the
  // domain.
  base::Status Update(const std::string& domain, const std::string& keyAuthorization, bool add) {
    DNS01Record record = GetDNS01Record(domain, keyAuthorization);
    // A challenge name delegated by a CNAME is written where the CNAME points.
    record.FQDN = FollowCNAMEs({nameserver_}, record.FQDN);
    auto zone = FindZone(record.FQDN, {nameserver_});
    if (!zone) {
      return base::Errorf("rfc2136: %v", zone.error());
    }
    dns::Message update = dns::NewUpdate(*zone);
    if (add) {
      dns::UpdateAddTXT(update, record.FQDN, ttl_, {record.Value});
    } else {
      // The value is passed along with the name because a domain and its wildcard share one
      // challenge name, each with a value of its own.
      dns::UpdateRemoveTXT(update, record.FQDN, {record.Value});
    }
    Logf("acme: rfc2136: %s the TXT record %s in zone %s", add ? "adding" : "removing", record.FQDN,
         *zone);
    auto reply = dns::Client(std::chrono::seconds(10)).Exchange(update, nameserver_, key_);
    if (!reply) {
      return base::Errorf("rfc2136: updating %s: %v", record.FQDN, reply.error());
    }
    // A reply alone does not mean the zone changed: the server reports a refusal in the reply's
    // code, so it is checked apart from the exchange error.
    if (reply->Rcode != dns::RcodeSuccess) {
      return base::Errorf("rfc2136: the update of %s was refused: %s", record.FQDN,
                          dns::RcodeText(reply->Rcode));
    }
    return base::Ok();
  }

  std::string nameserver_;
  dns::TSIGKey key_;
  uint32_t ttl_;
};

}  // namespace

// Settings are checked in turn and the first bad one is returned as the error; no update is sent
// here.
base::Result<std::shared_ptr<DNSProvider>> NewRFC2136(const DNSProviderSettings& settings) {
  auto nameserver = settings.Required("NAMESERVER");
  if (!nameserver) {
    return nameserver.error();
  }
  auto keyName = settings.Required("TSIG_KEY");
  if (!keyName) {
    return keyName.error();
  }
  auto secret64 = settings.Required("TSIG_SECRET");
  if (!secret64) {
    return secret64.error();
  }
  // The message names the setting only: the value is the secret.
  auto secret = base::base64::StdEncoding.DecodeString(*secret64);
  // A secret that decodes to no bytes is refused too, since it would make an empty signing key.
  if (!secret || secret->empty()) {
    return base::Errorf("the setting %s is not base64", settings.VariableName("TSIG_SECRET"));
  }
  auto algorithm =
      dns::CanonicalTSIGAlgorithm(settings.Get("TSIG_ALGORITHM").value_or("hmac-sha256"));
  if (!algorithm) {
    return algorithm.error();
  }
  // Stays at 120 when TTL is not set.
  uint32_t ttl = 120;
  if (auto t = settings.Get("TTL")) {
    auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), ttl);
    // The number must take up the whole text: "60" gives 60, while "60s" stops at the "s" and is
    // refused. "-1", an empty text and 4294967296 (too big for 32 bits) fail in from_chars itself.
    if (ec != std::errc() || p != t->data() + t->size()) {
      return base::Errorf("the setting %s is not a number of seconds: %q",
                          settings.VariableName("TTL"), *t);
    }
  }
  auto declared = settings.PropagationTimeout();
  if (!declared) {
    return declared.error();
  }
  return std::shared_ptr<DNSProvider>(std::make_shared<RFC2136>(
      WithPort(*nameserver), dns::TSIGKey{dns::Fqdn(*keyName), *algorithm, std::move(*secret)}, ttl,
      *declared));
}

}  // namespace clients::acme::plugins
