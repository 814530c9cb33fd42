/*
 * Obtains, stores and renews certificates from an ACME CA and publishes them as TLS configuration.
 * Init loads the account and certificates from Store, and Provide then starts the loops. Wanted
 * names arrive as configured domains, host rules or direct requests; resolveCertificate drops the
 * covered ones, gets a client from getClient and obtains a certificate. Each result goes through
 * certsChan_ to the watchCertificate loop, which updates certificates_, saves them and sends a
 * fresh configuration. Separate mutexes guard the client, the certificates and the names being
 * resolved.
 */
#include "korvane/provider/acme/provider.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "korvane/log/log.h"
#include "korvane/provider/acme/domains.h"
#include "korvane/rules/rules.h"
#include "korvane/safe/pool.h"
#include "korvane/safe/routine.h"
#include "korvane/tls/certificate_store.h"
#include "platform/base/backoff.h"
#include "platform/base/encoding.h"
#include "platform/base/strings.h"
#include "platform/clients/acme/client.h"
#include "platform/clients/acme/dnsprovider.h"
#include "platform/clients/acme/log.h"
#include "platform/http/core/url.h"
#include "platform/reflect/json.h"

namespace korvane::provider::acme {

namespace {

constexpr std::string_view kDefaultKeyType = "4096";
constexpr std::string_view kProviderName = "ACME";
// The engine's version in the user agent; builds carry no other.
constexpr std::string_view kEngineVersion = "dev";

std::string bytesText(const reflect::Bytes& b) { return std::string(b.begin(), b.end()); }
reflect::Bytes textBytes(std::string_view s) { return reflect::Bytes(s.begin(), s.end()); }

// A domain of names: the first as main name, the others as SANs (absent when there are none).
types::Domain domainOf(const std::vector<std::string>& names) {
  // With the names a, b and c, Main is a and SANs holds b and c. An empty list gives an empty
  // domain.
  types::Domain d;
  if (!names.empty()) {
    d.Main = names[0];
  }
  if (names.size() > 1) {
    d.SANs = reflect::List<std::string>(std::vector<std::string>(names.begin() + 1, names.end()));
  }
  return d;
}

// Sets ok to false and returns an empty string when the URL does not parse, so that a caller can
// tell a bad URL from one without a host.
std::string hostOf(std::string_view url, bool* ok) {
  auto u = http::Parse(url);
  *ok = u.has_value();
  return u ? u->Hostname() : std::string();
}

using Document = nlohmann::ordered_json;

// A value of the CA's document as Go writes a raw JSON value: compact, members in their order,
// strings with the HTML-safe escapes.
void appendValue(std::string& out, const Document& v) {
  // Objects and arrays recurse, so nested values get the same compact form and escapes: { "a": [1,
  // 2] } becomes {"a":[1,2]}.
  switch (v.type()) {
    case Document::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) {
          out += ',';
        }
        first = false;
        base::AppendJSONString(out, key);
        out += ':';
        appendValue(out, member);
      }
      out += '}';
      return;
    }
    case Document::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); i++) {
        if (i > 0) {
          out += ',';
        }
        appendValue(out, v[i]);
      }
      out += ']';
      return;
    }
    case Document::value_t::string:
      base::AppendJSONString(out, v.get_ref<const std::string&>());
      return;
    default:
      // Numbers, booleans and null hold no text to escape, so the library's own output serves.
      out += v.dump();
  }
}

}  // namespace

// Leaves out empty strings, empty lists and false flags, and puts the members of Others after the
// known ones. With Status "valid" and one other member x of value 1, the result is
// {"status":"valid","x":1}.
std::string RegistrationBody::MarshalJSON() const {
  std::string out = "{";
  auto member = [&](std::string_view name) {
    // The opening brace alone has size 1, so a larger size means a member has been written and a
    // comma is due.
    if (out.size() > 1) {
      out += ',';
    }
    base::AppendJSONString(out, name);
    out += ':';
  };
  if (!Status.empty()) {
    member("status");
    base::AppendJSONString(out, Status);
  }
  if (!Contact.empty()) {
    member("contact");
    out += '[';
    for (size_t i = 0; i < Contact.size(); i++) {
      if (i > 0) {
        out += ',';
      }
      base::AppendJSONString(out, Contact[i]);
    }
    out += ']';
  }
  if (TermsOfServiceAgreed) {
    member("termsOfServiceAgreed");
    out += "true";
  }
  if (!Orders.empty()) {
    member("orders");
    base::AppendJSONString(out, Orders);
  }
  if (OnlyReturnExisting) {
    member("onlyReturnExisting");
    out += "true";
  }
  for (const auto& [name, value] : Others) {
    member(name);
    // Values in Others are already JSON text, as UnmarshalJSON stored them; quoting them here
    // would turn objects and numbers into strings.
    out += value;
  }
  out += '}';
  return out;
}

// Sorts the CA's members into the typed fields and Others. An error can leave the body partly
// filled, since fields are set as the members are read; the caller has to discard it then.
base::Status RegistrationBody::UnmarshalJSON(std::string_view json) {
  // The last argument turns exceptions off: broken input gives a discarded value, which the next
  // check turns into an error.
  Document doc = Document::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Errorf("the account object of the registration is not a JSON object");
  }
  auto mismatch = [](std::string_view name) {
    return base::Errorf("the account member %q of the registration has the wrong type", name);
  };
  // Exact names first, as Go's decoder prefers them to names that differ in case only.
  static constexpr std::string_view kKnown[] = {"status", "contact", "termsOfServiceAgreed",
                                                "orders", "onlyReturnExisting"};
  // Returns the canonical spelling of a known member, or an empty view for an unknown one. The key
  // "Status" matches "status" in the second pass.
  auto known = [&](std::string_view key) -> std::string_view {
    for (std::string_view k : kKnown) {
      if (k == key) {
        return k;
      }
    }
    for (std::string_view k : kKnown) {
      if (base::strings::EqualFold(k, key)) {
        return k;
      }
    }
    return {};
  };
  for (const auto& [key, value] : doc.items()) {
    std::string_view k = known(key);
    if (k.empty()) {
      std::string text;
      appendValue(text, value);
      // A name already held is overwritten in place, so MarshalJSON writes each name in Others
      // once and the order stays as it was.
      auto same = std::find_if(Others.begin(), Others.end(),
                               [&](const auto& other) { return other.first == key; });
      if (same != Others.end()) {
        same->second = std::move(text);
      } else {
        Others.emplace_back(key, std::move(text));
      }
      continue;
    }
    // A null clears the contact list but leaves the other known fields as they are, and it is no
    // type mismatch.
    if (value.is_null()) {
      if (k == "contact") {
        Contact = reflect::List<std::string>();
      }
      continue;
    }
    if (k == "status" || k == "orders") {
      if (!value.is_string()) {
        return mismatch(key);
      }
      (k == "status" ? Status : Orders) = value.get<std::string>();
    } else if (k == "contact") {
      if (!value.is_array()) {
        return mismatch(key);
      }
      // Collected in a local list first, so a wrong element leaves Contact untouched.
      std::vector<std::string> contact;
      for (const auto& c : value) {
        if (!c.is_string()) {
          return mismatch(key);
        }
        contact.push_back(c.get<std::string>());
      }
      Contact = reflect::List<std::string>(std::move(contact));
    } else {
      if (!value.is_boolean()) {
        return mismatch(key);
      }
      (k == "termsOfServiceAgreed" ? TermsOfServiceAgreed : OnlyReturnExisting) = value.get<bool>();
    }
  }
  return base::Ok();
}

// A key that cannot be decoded is logged and returned as an empty key. Callers have to test
// Empty(), as NewClientConfig does.
clients::acme::PrivateKey Account::GetPrivateKey() const {
  auto key = clients::acme::PrivateKey::FromPKCS1DER(
      std::string_view(reinterpret_cast<const char*>(PrivateKey.data()), PrivateKey.size()));
  if (!key) {
    log::Errorf("Cannot unmarshal the private key of the ACME account %s", Email);
    return {};
  }
  return *key;
}

// The account's own key is RSA 4096 whatever keyType says; keyType selects the kind of key used
// for the certificates. The result has no registration yet, which getClient takes as the sign to
// register.
base::Result<Account> NewAccount(std::string_view email, std::string_view keyType) {
  auto key = clients::acme::PrivateKey::Generate(clients::acme::KeyType::RSA4096);
  if (!key) {
    return key.error();
  }
  auto der = key->PKCS1DER();
  if (!der) {
    return der.error();
  }
  Account a;
  a.Email = std::string(email);
  a.PrivateKey = reflect::Bytes(der->begin(), der->end());
  a.KeyType = GetKeyType(keyType);
  return a;
}

// Maps a configured name to the form that ParseKeyType reads later: "EC256" gives "P256". The
// match is case-sensitive, and an empty or unknown name gives "4096" with a log line instead of an
// error.
std::string GetKeyType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {{"EC256", "P256"},
                                                                             {"EC384", "P384"},
                                                                             {"RSA2048", "2048"},
                                                                             {"RSA4096", "4096"},
                                                                             {"RSA8192", "8192"}};
  for (const auto& [n, v] : kTypes) {
    if (n == name) {
      return std::string(v);
    }
  }
  if (name.empty()) {
    log::Infof("The key type is empty. Use default key type %v.", kDefaultKeyType);
  } else {
    log::Infof("Unable to determine key type value %q. Use default key type %v.", name,
               kDefaultKeyType);
  }
  return std::string(kDefaultKeyType);
}

// Compares host names alone, since the account and the directory have different paths on the same
// server. A URL that does not parse counts as no match, which makes Init drop the account.
bool isAccountMatchingCaServer(std::string_view accountURI, std::string_view serverURI) {
  bool ok = false;
  std::string account = hostOf(accountURI, &ok);
  if (!ok) {
    log::Infof("Unable to parse account.Registration URL : %v", accountURI);
    return false;
  }
  std::string server = hostOf(serverURI, &ok);
  if (!ok) {
    log::Infof("Unable to parse CAServer URL : %v", serverURI);
    return false;
  }
  return account == server;
}

// The order sets the priority when several challenges are configured: DNS, then HTTP, then TLS. A
// DNS section without a provider name, or an HTTP section without an entry point, is passed over
// and the next one is tried.
ChallengeKind chooseChallenge(const Configuration& config) {
  if (config.DNSChallenge && !config.DNSChallenge->Provider.empty()) {
    return ChallengeKind::DNS01;
  }
  if (config.HTTPChallenge && !config.HTTPChallenge->EntryPoint.empty()) {
    return ChallengeKind::HTTP01;
  }
  if (config.TLSChallenge) {
    return ChallengeKind::TLSALPN01;
  }
  return ChallengeKind::None;
}

Provider::Provider() = default;
Provider::~Provider() = default;

base::Result<std::string> Provider::MaskedSettings() const {
  // The cast limits the output to the configuration part, so the account and other runtime state
  // of the provider are not written.
  return reflect::MarshalJSON(static_cast<const Configuration&>(*this),
                              reflect::JSONOptions{.maskCredentials = true});
}

// Has to run before Provide, which works on the account, certificates and domains loaded here. A
// missing store or a failed read ends it with an error.
base::Status Provider::Init(const types::Constraints& /*constraints*/) {
  if (ACMELogging) {
    clients::acme::SetLogger([](std::string_view line) { log::Infof("[acme-client] %s", line); });
  } else {
    clients::acme::SetLogger({});
  }
  if (!Store) {
    return base::Errorf("no store found for the ACME provider");
  }
  auto account = Store->GetAccount();
  if (!account) {
    return base::Errorf("unable to get ACME account : %v", account.error().Message());
  }
  account_ = std::move(*account);
  // The directory actually used is compared: the default one when CAServer is empty.
  std::string server = CAServer.empty() ? std::string(kDefaultCAServer) : CAServer;
  // An account without a registration is kept, because it is not tied to a CA yet. One registered
  // at another host is dropped, and initAccount then makes a new one with a new key.
  if (account_ && account_->Registration &&
      !isAccountMatchingCaServer(account_->Registration->URI, server)) {
    log::Infof("Account URI does not match the current CAServer. The account will be reset");
    account_.reset();
  }
  auto certs = Store->GetCertificates();
  if (!certs) {
    return base::Errorf("unable to get ACME certificates : %v", certs.error().Message());
  }
  {
    std::lock_guard lock(certsMutex_);
    certificates_ = std::move(*certs);
  }
  // Stored as an immutable snapshot, so getUncheckedDomains can go through the list while Provide
  // puts a pruned one in its place.
  configuredDomains_.Store(std::make_shared<const types::Domains>(Domains));
  std::unique_lock lock(resolvingDomainsMutex_);
  resolvingDomains_.clear();
  return base::Ok();
}

// Returns a pointer into account_, so changes by the caller are kept in the provider. getClient
// calls it with clientMutex_ held, and the pointer must not be used once account_ is replaced.
base::Result<Account*> Provider::initAccount() {
  // An account without an email is treated like a missing one: its key and registration are
  // replaced together.
  if (!account_ || account_->Email.empty()) {
    auto a = NewAccount(Email, KeyType);
    if (!a) {
      return a.error();
    }
    account_ = std::move(*a);
  }
  // A stored account may lack the key type; it is filled from the configuration, and getClient
  // saves it with the account.
  if (account_->KeyType.empty()) {
    account_->KeyType = GetKeyType(KeyType);
  }
  return &*account_;
}

base::Result<clients::acme::Config> NewClientConfig(const std::string& caServer,
                                                    const Account& account) {
  clients::acme::Config config;
  config.CADirURL = caServer;
  config.User.Email = account.Email;
  config.User.Key = account.GetPrivateKey();
  // Stops here so that the client is never built with the empty key that GetPrivateKey returns on
  // failure.
  if (config.User.Key.Empty()) {
    return base::Errorf("the private key of the ACME account cannot be decoded");
  }
  // Without a registration the field stays unset, and getClient registers the account after
  // building the client.
  if (account.Registration) {
    config.User.Registration = ToClientRegistration(*account.Registration);
  }
  config.UserAgent = base::Sprintf("brennocalt-korvane/%s", kEngineVersion);
  auto keyType = clients::acme::ParseKeyType(account.KeyType);
  // A stored key type that cannot be parsed falls back to RSA 4096, in line with the default of
  // GetKeyType.
  config.CertificateKeyType = keyType ? *keyType : clients::acme::KeyType::RSA4096;
  config.CertificateTimeout = std::chrono::seconds(30);
  return config;
}

clients::acme::Registration ToClientRegistration(const RegistrationResource& res) {
  clients::acme::Registration r;
  r.URI = res.URI;
  r.Body.Status = res.Body.Status;
  r.Body.Contact.assign(res.Body.Contact.begin(), res.Body.Contact.end());
  r.Body.TermsOfServiceAgreed = res.Body.TermsOfServiceAgreed;
  r.Body.Orders = res.Body.Orders;
  r.Body.OnlyReturnExisting = res.Body.OnlyReturnExisting;
  // The full object goes along as text, so members held in Others reach the client too, although
  // it has no fields for them.
  r.Body.JSON = res.Body.MarshalJSON();
  return r;
}

RegistrationResource FromClientRegistration(const clients::acme::Registration& reg) {
  RegistrationResource res;
  // The CA's object with every member, then what the client knows of it (a member the CA left
  // out of its answer is what was sent).
  if (!reg.Body.JSON.empty()) {
    if (auto st = res.Body.UnmarshalJSON(reg.Body.JSON); !st) {
      log::Debugf("Unable to keep the account object of the registration: %v", st.error());
      // Throws away whatever was read before the error. The fields set below still give a usable
      // registration, just without the extra members.
      res.Body = RegistrationBody();
    }
  }
  res.URI = reg.URI;
  res.Body.Status = reg.Body.Status;
  res.Body.Contact = reflect::List<std::string>(reg.Body.Contact);
  res.Body.TermsOfServiceAgreed = reg.Body.TermsOfServiceAgreed;
  res.Body.Orders = reg.Body.Orders;
  res.Body.OnlyReturnExisting = reg.Body.OnlyReturnExisting;
  return res;
}

// Registers the named DNS plugin with the client and reports through the two pointers how long and
// how often to check. obtain later derives its retry limits from these values. When the plugin
// cannot be created, the pointers are not written.
base::Status InstallDNS01Solver(clients::acme::Client& client, const DNSChallenge& dns,
                                base::Duration* preCheckTimeout, base::Duration* preCheckInterval) {
  log::Debugf("Using DNS Challenge provider: %s", dns.Provider);
  auto plugin = clients::acme::NewDNSProviderByName(dns.Provider);
  if (!plugin) {
    return plugin.error();
  }
  clients::acme::DNS01Options options;
  for (const auto& r : dns.Resolvers) {
    options.Nameservers.push_back(r);
  }
  // A positive delay replaces the propagation check even when the check is not disabled. A delay
  // of 30s sleeps for 30s and then reports success; a disabled check with no delay reports success
  // at once.
  if (dns.DisablePropagationCheck || dns.DelayBeforeCheck.Std().count() > 0) {
    base::Duration delay = dns.DelayBeforeCheck.Std();
    options.Check = [delay](const std::string&, const std::string&) -> base::Result<bool> {
      if (delay.count() > 0) {
        log::Debugf("Delaying %d rather than validating DNS propagation now.", delay.count());
        std::this_thread::sleep_for(delay);
      }
      return true;
    };
  }
  *preCheckTimeout = std::chrono::seconds(60);
  *preCheckInterval = std::chrono::seconds(2);
  // A plugin that declares its own timing overrides the 60 and 2 seconds set above, as some DNS
  // services take longer to publish a record.
  if ((*plugin)->DeclaresTimeout()) {
    auto t = (*plugin)->Timeout();
    *preCheckTimeout = t.Timeout;
    *preCheckInterval = t.Interval;
  }
  client.SetDNS01Provider(*plugin, std::move(options));
  return base::Ok();
}

// Builds the client on first use and returns the same one afterwards. The mutex is held during the
// whole build, registration included, so concurrent callers wait and do not register twice.
base::Result<clients::acme::Client*> Provider::getClient() {
  std::lock_guard lock(clientMutex_);
  if (client_) {
    return client_.get();
  }
  auto account = initAccount();
  if (!account) {
    return account.error();
  }
  Account& a = **account;
  log::Debugf("Building ACME client...");
  std::string caServer = CAServer.empty() ? std::string(kDefaultCAServer) : CAServer;
  log::Debugf("%s", caServer);

  auto config = NewClientConfig(caServer, a);
  if (!config) {
    return config.error();
  }
  auto client = clients::acme::Client::New(std::move(*config));
  if (!client) {
    return client.error();
  }
  // The registration is written into account_ through the reference. If a later step fails, the
  // next call finds it there and does not register again.
  if (!a.Registration) {
    log::Infof("Register...");
    auto reg = (*client)->Register(true);
    if (!reg) {
      return reg.error();
    }
    a.Registration = FromClientRegistration(*reg);
  }
  // Saved before the solver is installed, so a wrong challenge configuration does not lose a
  // registration the CA has already accepted.
  if (auto st = Store->SaveAccount(a); !st) {
    return st.error();
  }
  if (auto st = installSolver(**client); !st) {
    return st.error();
  }
  // Set last, so a failed step leaves client_ empty and the next call tries again from the start.
  client_ = std::move(*client);
  return client_.get();
}

namespace {

// HTTP-01 through the store: the serving side answers from it.
class challengeHTTP final : public clients::acme::ChallengeProvider {
 public:
  explicit challengeHTTP(std::shared_ptr<acme::Store> store) : store_(std::move(store)) {}
  base::Status Present(const std::string& domain, const std::string& token,
                       const std::string& keyAuth) override {
    // The store takes the token before the domain, the reverse of this method's own order; both
    // are strings, so the compiler would not notice a swap.
    return store_->SetHTTPChallengeToken(token, domain, textBytes(keyAuth));
  }
  base::Status CleanUp(const std::string& domain, const std::string& token,
                       const std::string& /*keyAuth*/) override {
    return store_->RemoveHTTPChallengeToken(token, domain);
  }
  clients::acme::ChallengeTimeout Timeout() const override {
    return {std::chrono::seconds(60), std::chrono::seconds(5)};
  }

 private:
  std::shared_ptr<acme::Store> store_;
};

// TLS-ALPN-01 through the store: the entry point serves the stored challenge certificate.
class challengeTLSALPN final : public clients::acme::ChallengeProvider {
 public:
  explicit challengeTLSALPN(std::shared_ptr<acme::Store> store) : store_(std::move(store)) {}
  base::Status Present(const std::string& domain, const std::string& /*token*/,
                       const std::string& keyAuth) override {
    log::Debugf("TLS Challenge Present temp certificate for %s", domain);
    auto cert = clients::acme::TLSALPN01ChallengeCert(domain, keyAuth);
    if (!cert) {
      return cert.error();
    }
    Certificate c;
    // The prefix marks the entry as temporary in its own domain field. The store key stays the
    // plain domain, which GetTLSALPNCertificate looks up.
    c.Domain.Main = "TEMP-" + domain;
    c.Certificate = textBytes(cert->CertPEM);
    c.Key = textBytes(cert->KeyPEM);
    return store_->AddTLSChallenge(domain, c);
  }
  base::Status CleanUp(const std::string& domain, const std::string& /*token*/,
                       const std::string& /*keyAuth*/) override {
    log::Debugf("TLS Challenge CleanUp temp certificate for %s", domain);
    return store_->RemoveTLSChallenge(domain);
  }

 private:
  std::shared_ptr<acme::Store> store_;
};

}  // namespace

// Hands the client the solver that chooseChallenge selects. With no usable challenge it returns an
// error, and getClient then yields no client.
base::Status Provider::installSolver(clients::acme::Client& client) {
  switch (chooseChallenge(*this)) {
    case ChallengeKind::DNS01:
      return InstallDNS01Solver(client, *DNSChallenge, &preCheckTimeout_, &preCheckInterval_);
    case ChallengeKind::HTTP01:
      log::Debugf("Using HTTP Challenge provider.");
      client.SetHTTP01Provider(std::make_shared<challengeHTTP>(Store));
      return base::Ok();
    case ChallengeKind::TLSALPN01:
      log::Debugf("Using TLS Challenge provider.");
      client.SetTLSALPN01Provider(std::make_shared<challengeTLSALPN>(Store));
      return base::Ok();
    case ChallengeKind::None:
      break;
  }
  return base::Errorf("ACME challenge not specified, please select TLS or HTTP or DNS Challenge");
}

// Starts the loops, publishes the certificates already held and requests the missing ones in the
// background. The order matters: watchCertificate creates the channels that sendCertificate uses,
// and configurationChan_ has to be set before refreshCertificates sends on it.
base::Status Provider::Provide(base::Chan<types::ConfigMessage> configurationChan,
                               safe::Pool& pool) {
  watchCertificate(pool);
  watchNewDomains(pool);
  configurationChan_ = configurationChan;
  refreshCertificates();
  // Domains that deleteUnnecessaryDomains drops get no request of their own, and both the snapshot
  // and Domains are replaced so that later checks see the same list.
  auto pruned = std::make_shared<const types::Domains>(deleteUnnecessaryDomains(Domains));
  configuredDomains_.Store(pruned);
  Domains = *pruned;
  for (const auto& domain : *pruned) {
    // When the provider is owned by a shared_ptr, self keeps it alive until the request ends. The
    // domain is captured by copy because the loop variable is gone by then.
    safe::Go([this, self = weak_from_this().lock(), domain] {
      if (auto r = resolveCertificate(domain, true); !r) {
        log::Errorf("Unable to obtain ACME certificate for domains %q : %v",
                    base::strings::Join(domain.ToStrArray(), ","), r.error().Message());
      }
    });
  }
  // Runs once before the daily loop starts, so a certificate that came due while the program was
  // down does not wait 24 hours.
  renewCertificates();
  pool.Go([this](base::Chan<bool> stop) {
    while (true) {
      bool stopped = false;
      base::Select()
          .Recv(stop, [&](std::optional<bool>) { stopped = true; })
          .Timeout(std::chrono::hours(24), [] {})
          .Wait();
      if (stopped) {
        return;
      }
      renewCertificates();
    }
  });
  return base::Ok();
}

// Receives new certificates one at a time, merges them into certificates_, then saves and
// publishes the list.
void Provider::watchCertificate(safe::Pool& pool) {
  certsChan_ = base::Chan<Certificate>();
  loopStopped_ = base::Chan<base::Unit>();
  pool.Go([this, stoppedChan = loopStopped_](base::Chan<bool> stop) {
    while (true) {
      std::optional<Certificate> cert;
      bool stopped = false;
      base::Select()
          .Recv(certsChan_, [&](std::optional<Certificate> c) { cert = std::move(c); })
          .Recv(stop, [&](std::optional<bool>) { stopped = true; })
          .Wait();
      if (stopped || !cert) {
        // Closing this channel releases senders waiting in sendCertificate, which could otherwise
        // block for good once nothing receives from certsChan_.
        stoppedChan.Close();
        return;
      }
      {
        // The lock has to end before saveCertificates, which locks the same non-recursive mutex
        // through heldCertificates.
        std::lock_guard lock(certsMutex_);
        bool found = false;
        for (auto& held : certificates_) {
          // The whole domain has to match, main name and SANs. A renewal therefore replaces its
          // entry, while a certificate for another set of names is added.
          if (held && held->Domain == cert->Domain) {
            held->Certificate = std::move(cert->Certificate);
            held->Key = std::move(cert->Key);
            found = true;
            break;
          }
        }
        if (!found) {
          certificates_.SetNil(false);
          certificates_.push_back(std::move(*cert));
        }
      }
      saveCertificates();
    }
  });
}

// Waits until the certificate is taken or the receiving loop has ended. In the second case it
// returns false and the certificate is not stored.
bool Provider::sendCertificate(Certificate cert) {
  bool sent = false;
  base::Select()
      .Send(certsChan_, std::move(cert), [&](bool ok) { sent = ok; })
      .Recv(loopStopped_, [](std::optional<base::Unit>) {})
      .Wait();
  return sent;
}

// A failed save is logged but does not stop the refresh, so the new certificate is served from
// memory even when it was not written.
void Provider::saveCertificates() {
  if (auto st = Store->SaveCertificates(heldCertificates()); !st) {
    log::Errorf("%s", st.error().Message());
  }
  refreshCertificates();
}

// Returns a copy made under the lock, so callers can go through it, or wait on the network,
// without holding the mutex.
reflect::List<std::optional<Certificate>> Provider::heldCertificates() const {
  std::lock_guard lock(certsMutex_);
  return certificates_;
}

std::optional<Account> Provider::heldAccount() const {
  // Waits for a getClient call in progress, since that call may be changing the account.
  std::lock_guard lock(const_cast<std::mutex&>(clientMutex_));
  return account_;
}

// Sends the full set of certificates each time, not a change, so it can be called again after any
// update. Entries without a value are skipped.
void Provider::refreshCertificates() {
  auto config = std::make_shared<types::Configuration>();
  config->Backends = reflect::Map<std::optional<types::Backend>>::Empty();
  config->Frontends = reflect::Map<std::optional<types::Frontend>>::Empty();
  config->TLS.SetNil(false);
  for (const auto& c : heldCertificates()) {
    if (!c) {
      continue;
    }
    tls::Configuration entry;
    entry.EntryPoints = reflect::List<std::string>(std::vector<std::string>{EntryPoint});
    tls::Certificate pair;
    // The stored PEM text is passed as the content itself, so no files are needed.
    pair.CertFile = tls::FileOrContent(bytesText(c->Certificate));
    pair.KeyFile = tls::FileOrContent(bytesText(c->Key));
    entry.Certificate = std::move(pair);
    config->TLS.push_back(std::move(entry));
  }
  configurationChan_.Send(
      types::ConfigMessage{.ProviderName = std::string(kProviderName), .Configuration = config});
}

// Reads the configurations passed to ListenConfiguration and requests certificates for the hosts
// in their rules, looking only at frontends that use this provider's EntryPoint.
void Provider::watchNewDomains(safe::Pool& pool) {
  pool.Go([this, listener = configFromListenerChan_](base::Chan<bool> stop) {
    while (true) {
      std::optional<types::Configuration> config;
      bool stopped = false;
      base::Select()
          .Recv(listener, [&](std::optional<types::Configuration> c) { config = std::move(c); })
          .Recv(stop, [&](std::optional<bool>) { stopped = true; })
          .Wait();
      if (stopped || !config) {
        return;
      }
      for (const auto& [name, frontend] : config->Frontends) {
        if (!frontend || !contains(std::vector<std::string>(frontend->EntryPoints.begin(),
                                                            frontend->EntryPoints.end()),
                                   EntryPoint)) {
          continue;
        }
        for (const auto& [routeName, route] : frontend->Routes) {
          rules::Rules parser;
          auto names = parser.ParseDomains(route.Rule);
          if (!names) {
            log::Errorf("Error parsing domains in provider ACME: %v", names.error().Message());
            // A rule that cannot be parsed, or that names no host, skips that route alone; the
            // remaining routes are still handled.
            continue;
          }
          if (names->empty()) {
            log::Debugf("No domain parsed in rule %q in provider ACME", route.Rule);
            continue;
          }
          log::Debugf("Try to challenge certificate for domain %v founded in Host rule", *names);
          types::Domain domain = domainOf(*names);
          std::string rule = route.Rule;
          // Everything the task needs is copied, since the configuration is gone when the loop
          // goes round. The false argument makes names already covered by configured domains count
          // as taken.
          safe::Go([this, self = weak_from_this().lock(), domain, rule, names = *names] {
            if (auto r = resolveCertificate(domain, false); !r) {
              log::Errorf(
                  "Unable to obtain ACME certificate for domains %q detected thanks to rule %q : "
                  "%v",
                  base::strings::Join(names, ","), rule, r.error().Message());
            }
          });
        }
      }
    }
  });
}

void Provider::ListenConfiguration(types::Configuration config) {
  configFromListenerChan_.Send(std::move(config));
}

// Returns the names that no known certificate, running request or, if asked, configured domain
// covers.
std::vector<std::string> Provider::getUncheckedDomains(
    const std::vector<std::string>& domainsToCheck, bool checkConfigurationDomains) {
  // Held while heldCertificates takes certsMutex_, so the lock order is resolvingDomainsMutex_
  // first. Code that takes them the other way round could deadlock.
  std::shared_lock lock(resolvingDomainsMutex_);
  log::Debugf("Looking for provided certificate(s) to validate %q...", domainsToCheck);
  std::vector<std::string> existing;
  if (certificateStore_) {
    existing = certificateStore_->GetAllDomains();
  }
  for (const auto& c : heldCertificates()) {
    if (c) {
      // Each certificate becomes one comma-joined entry: main name a with SAN b gives "a,b".
      existing.push_back(base::strings::Join(c->Domain.ToStrArray(), ","));
    }
  }
  existing.insert(existing.end(), resolvingDomains_.begin(), resolvingDomains_.end());
  // Off for domains that come from the configuration itself; each would otherwise find itself in
  // the list and never be requested.
  if (checkConfigurationDomains) {
    if (auto configured = configuredDomains_.Load()) {
      for (const auto& d : *configured) {
        existing.push_back(base::strings::Join(d.ToStrArray(), ","));
      }
    }
  }
  return searchUncheckedDomains(domainsToCheck, existing);
}

base::Result<clients::acme::Resource> Provider::obtain(clients::acme::Client& client,
                                                       const std::vector<std::string>& names,
                                                       bool withRetry) {
  clients::acme::ObtainRequest request{.Domains = names, .Bundle = true};
  // Without retry the client's first answer is final, error or not.
  if (!withRetry) {
    return client.Obtain(request);
  }
  std::optional<clients::acme::Resource> result;
  auto backOff = base::NewExponentialBackOff();
  backOff.MaxInterval = preCheckInterval_;
  // With the DNS defaults of 60 and 2 seconds, waits grow to at most 2 seconds and retrying ends
  // after about 120 seconds.
  backOff.MaxElapsedTime = 2 * preCheckTimeout_;
  int retries = 0;
  // At most two retries: the third failure stops the back-off.
  struct Limited : base::BackOff {
    base::ExponentialBackOff* inner;
    int* retries;
    // The counter is raised before the test: the first two failures give 1 and 2 and wait, the
    // third gives 3 and stops. The inner back-off can stop earlier when its time is used up.
    base::Duration NextBackOff() override { return ++*retries > 2 ? kStop : inner->NextBackOff(); }
    void Reset() override {
      *retries = 0;
      inner->Reset();
    }
  } limited;
  limited.inner = &backOff;
  limited.retries = &retries;
  auto st = base::RetryNotify(
      safe::OperationWithRecover([&]() -> base::Status {
        auto r = client.Obtain(request);
        if (!r) {
          return r.error();
        }
        result = std::move(*r);
        return base::Ok();
      }),
      limited,
      [](const base::Error&, base::Duration wait) {
        log::Errorf("Error obtaining certificate retrying in %s", base::FormatDuration(wait));
      },
      base::Background());
  if (!st) {
    log::Errorf("Error obtaining certificate: %v", st.error().Message());
    return st.error();
  }
  return std::move(*result);
}

// Takes a domain from validation to a stored certificate. An empty optional is a success that
// means nothing had to be requested, because the names are covered or already being resolved.
base::Result<std::optional<clients::acme::Resource>> Provider::resolveCertificate(
    const types::Domain& domain, bool domainFromConfigurationFile) {
  auto domains = getValidDomains(*this, domain, domainFromConfigurationFile);
  if (!domains) {
    return domains.error();
  }
  std::vector<std::string> unchecked = getUncheckedDomains(*domains, !domainFromConfigurationFile);
  if (unchecked.empty()) {
    return std::optional<clients::acme::Resource>();
  }
  {
    std::unique_lock lock(resolvingDomainsMutex_);
    // Marks the names as in progress, so that other calls of getUncheckedDomains leave them out
    // while this request runs.
    resolvingDomains_.insert(unchecked.begin(), unchecked.end());
  }
  // Removes the marks on every way out, errors included; a name left behind would block later
  // requests for it. It is declared after unchecked, so it is destroyed first and its reference
  // stays valid.
  struct Release {
    Provider* p;
    const std::vector<std::string>& names;
    ~Release() {
      std::unique_lock lock(p->resolvingDomainsMutex_);
      for (const auto& n : names) {
        p->resolvingDomains_.erase(n);
      }
    }
  } release{this, unchecked};

  log::Debugf("Loading ACME certificates %+v...", unchecked);
  auto client = getClient();
  if (!client) {
    return base::Errorf("cannot get ACME client %v", client.error().Message());
  }
  auto resource = obtain(**client, *domains, useCertificateWithRetry(*this, unchecked));
  if (!resource) {
    return base::Errorf("unable to generate a certificate for the domains %v: %v", unchecked,
                        resource.error().Message());
  }
  if (resource->Certificate.empty() || resource->PrivateKey.empty()) {
    return base::Errorf("domains %v generate certificate with no value: %v", unchecked,
                        resource->Domain);
  }
  log::Debugf("Certificates obtained for domains %+v", unchecked);
  Certificate cert;
  // Stored under the unchecked names, which form the key by which watchCertificate finds an
  // existing entry.
  cert.Domain = domainOf(unchecked);
  cert.Certificate = textBytes(resource->Certificate);
  cert.Key = textBytes(resource->PrivateKey);
  sendCertificate(std::move(cert));
  // The resource is returned as well, so ListenRequest can use it directly instead of waiting for
  // the loop to store it.
  return std::optional<clients::acme::Resource>(std::move(*resource));
}

// Goes through a copy of the held certificates and renews those that are due. A failure is logged
// and moves on to the next one; the certificate stays held and is tried again on the next run.
void Provider::renewCertificates() {
  log::Infof("Testing certificate renew...");
  for (const auto& held : heldCertificates()) {
    if (!held) {
      continue;
    }
    const Certificate& c = *held;
    std::string sans = base::strings::Join(c.Domain.SANs, ",");
    bool due = false;
    auto pair = http::Certificate::FromPEM(bytesText(c.Certificate), bytesText(c.Key));
    if (!pair) {
      log::Errorf(
          "Failed to load TLS keypair from ACME certificate for domain %q (SAN : %q), certificate "
          "will be renewed : %v",
          c.Domain.Main, sans, pair.error().Message());
      // A pair that cannot be loaded has no readable expiry date, so it counts as due.
      due = true;
    } else {
      // 720 hours are 30 days: a certificate with 29 days left is renewed, one with 31 days left
      // is not.
      due = (*pair)->Leaf().NotAfter < std::chrono::system_clock::now() + std::chrono::hours(720);
    }
    if (!due) {
      continue;
    }
    std::string domainText = formatDomain(c.Domain);
    // Asked for once a certificate is due, so a run with nothing to renew does not build a client
    // or register an account.
    auto client = getClient();
    if (!client) {
      log::Infof("Error renewing certificate from LE : %+v, %v", domainText,
                 client.error().Message());
      continue;
    }
    log::Infof("Renewing certificate from LE : %+v", domainText);
    clients::acme::Resource resource;
    resource.Domain = c.Domain.Main;
    resource.Certificate = bytesText(c.Certificate);
    resource.PrivateKey = bytesText(c.Key);
    auto renewed = (*client)->Renew(resource, true);
    if (!renewed) {
      log::Errorf("Error renewing certificate from LE: %v, %v", domainText,
                  renewed.error().Message());
      continue;
    }
    if (renewed->Certificate.empty() || renewed->PrivateKey.empty()) {
      log::Errorf("domains %v renew certificate with no value: %v", c.Domain.ToStrArray(),
                  domainText);
      continue;
    }
    Certificate next;
    // The domain is kept unchanged so that watchCertificate replaces the held entry instead of
    // adding a second one.
    next.Domain = c.Domain;
    next.Certificate = textBytes(renewed->Certificate);
    next.Key = textBytes(renewed->PrivateKey);
    sendCertificate(std::move(next));
  }
}

// Obtains a certificate for a single name while the caller waits. A null pointer without an error
// means no new certificate was requested, as resolveCertificate found the name covered or in
// progress.
base::Result<http::CertificatePtr> Provider::ListenRequest(std::string_view domain) {
  types::Domain d;
  d.Main = std::string(domain);
  auto resource = resolveCertificate(d, false);
  if (!resource) {
    return resource.error();
  }
  if (!resource->has_value()) {
    return http::CertificatePtr();
  }
  return http::Certificate::FromPEM((*resource)->Certificate, (*resource)->PrivateKey);
}

// Reads what challengeTLSALPN put into the store for this domain. A null pointer means no
// challenge is stored for it, which is different from a failed read.
base::Result<http::CertificatePtr> Provider::GetTLSALPNCertificate(std::string_view domain) {
  auto cert = Store->GetTLSChallenge(domain);
  if (!cert) {
    return cert.error();
  }
  if (!cert->has_value()) {
    return http::CertificatePtr();
  }
  return http::Certificate::FromPEM(bytesText((*cert)->Certificate), bytesText((*cert)->Key));
}

}  // namespace korvane::provider::acme
