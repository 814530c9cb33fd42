/*
 * Turns a one-line definition such as "Name:https Address::443 TLS" into an EntryPoint and stores
 * it under its name. EntryPoints::Set has Options split the text into normalised keys and values,
 * then builds the sections from them; a rejected certificate list is the one cause of failure, and
 * then nothing is stored. Unknown keys are ignored without a message. Optional sections stay
 * absent unless their keys ask for them, while ForwardedHeaders is filled in each time.
 */
#include "korvane/configuration/entrypoints.h"

#include <map>

#include "korvane/log/log.h"
#include "korvane/types/text.h"

namespace korvane::configuration {

namespace {

reflect::List<std::string> SplitList(std::string_view s) {
  return reflect::List<std::string>(types::text::SplitEvery(s, ','));
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The options of one definition: normalised key -> value.
class Options {
 public:
  // White space separates options, so a value cannot contain any. The first colon ends the key and
  // later ones belong to the value: "Address::443" gives address and ":443". A repeated key keeps
  // its last value.
  explicit Options(std::string_view definition) {
    size_t i = 0;
    while (i < definition.size()) {
      while (i < definition.size() && IsSpace(definition[i])) {
        i++;
      }
      size_t start = i;
      while (i < definition.size() && !IsSpace(definition[i])) {
        i++;
      }
      std::string_view word = definition.substr(start, i - start);
      // Happens when the text ends in white space; the outer loop then stops by itself.
      if (word.empty()) {
        continue;
      }
      size_t colon = word.find(':');
      std::string key = Normalize(word.substr(0, colon));
      if (colon != std::string_view::npos) {
        values_[key] = std::string(word.substr(colon + 1));
      } else if (key == "tls") {
        // A bare TLS gets a key of its own, because it asks for a TLS section without naming
        // certificates. The value is not read, just the key's presence.
        values_["tls_acme"] = "TLS";
      } else {
        // A bare word counts as given but has an empty value, so Bool reports false for it.
        values_[key] = "";
      }
    }
  }

  bool Given(const std::string& key) const { return values_.count(key) > 0; }
  // A missing key and an empty value look the same here; use Given where the difference matters.
  std::string Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
  }
  bool NonEmpty(const std::string& key) const { return !Get(key).empty(); }
  // "true", "enable" and "on", ignoring case, are true; anything else is false.
  bool Bool(const std::string& key) const {
    std::string v = Lower(Get(key));
    return v == "true" || v == "enable" || v == "on";
  }

 private:
  // Lookups must use this form: "WhiteList.SourceRange" is stored as "whitelist_sourcerange".
  static std::string Normalize(std::string_view key) {
    std::string out = Lower(key);
    for (char& c : out) {
      if (c == '.') {
        c = '_';
      }
    }
    return out;
  }

  std::map<std::string, std::string> values_;
};

base::Result<std::optional<tls::TLS>> MakeTLS(const Options& o) {
  std::optional<tls::TLS> section;
  if (o.NonEmpty("tls")) {
    section.emplace();
    if (auto status = section->Certificates.Set(o.Get("tls")); !status) {
      return status.error();
    }
  } else if (o.Given("tls_acme")) {
    section.emplace();
  }
  // Without a section the other TLS options, such as CA or TLS.MinVersion, have no effect.
  if (!section) {
    return section;
  }
  if (o.NonEmpty("ca")) {
    for (auto& file : SplitList(o.Get("ca"))) {
      section->ClientCA.Files.push_back(tls::FileOrContent(std::move(file)));
    }
    section->ClientCA.Optional = o.Bool("ca_optional");
  }
  if (o.NonEmpty("tls_minversion")) {
    section->MinVersion = o.Get("tls_minversion");
  }
  if (o.NonEmpty("tls_ciphersuites")) {
    section->CipherSuites = SplitList(o.Get("tls_ciphersuites"));
  }
  if (o.NonEmpty("tls_snistrict")) {
    section->SniStrict = o.Bool("tls_snistrict");
  }
  // A certificate needs its key, so one without the other is ignored.
  if (o.NonEmpty("tls_defaultcertificate_cert") && o.NonEmpty("tls_defaultcertificate_key")) {
    section->DefaultCertificate =
        tls::Certificate{tls::FileOrContent(o.Get("tls_defaultcertificate_cert")),
                         tls::FileOrContent(o.Get("tls_defaultcertificate_key"))};
  }
  return section;
}

std::optional<types::Auth> MakeAuth(const Options& o) {
  types::Auth auth;
  // Tests presence, not content, so an empty user list still creates the section.
  if (o.Given("auth_basic_users")) {
    auth.Basic = types::Basic{SplitList(o.Get("auth_basic_users")), "",
                              o.Bool("auth_basic_removeheader")};
  }
  if (o.Given("auth_digest_users")) {
    auth.Digest = types::Digest{SplitList(o.Get("auth_digest_users")), "",
                                o.Bool("auth_digest_removeheader")};
  }
  if (o.Given("auth_forward_address")) {
    types::Forward forward;
    forward.Address = o.Get("auth_forward_address");
    bool insecure = o.Bool("auth_forward_tls_insecureskipverify");
    // Certificate and key count only as a pair; switching verification off is enough by itself.
    if ((o.NonEmpty("auth_forward_tls_cert") && o.NonEmpty("auth_forward_tls_key")) || insecure) {
      forward.TLS = types::ClientTLS{o.Get("auth_forward_tls_ca"),
                                     o.Bool("auth_forward_tls_caoptional"),
                                     o.Get("auth_forward_tls_cert"), o.Get("auth_forward_tls_key"),
                                     insecure};
    }
    if (o.Given("auth_forward_authresponseheaders")) {
      forward.AuthResponseHeaders = SplitList(o.Get("auth_forward_authresponseheaders"));
    }
    forward.TrustForwardHeader = o.Bool("auth_forward_trustforwardheader");
    auth.Forward = std::move(forward);
  }
  // A header field alone does not amount to authentication.
  if (!auth.Basic && !auth.Digest && !auth.Forward) {
    return std::nullopt;
  }
  auth.HeaderField = o.Get("auth_headerfield");
  return auth;
}

}  // namespace

base::Status EntryPoints::Set(std::string_view definition) {
  Options o(definition);
  EntryPoint ep;
  if (o.NonEmpty("whitelistsourcerange")) {
    ep.WhitelistSourceRange = SplitList(o.Get("whitelistsourcerange"));
  }
  ep.Compress = o.Bool("compress");
  auto section = MakeTLS(o);
  // Leaves before the map is touched, so an earlier entry of the same name survives a failure.
  if (!section) {
    return section.error();
  }
  ep.TLS = std::move(*section);
  ep.Auth = MakeAuth(o);
  if (o.NonEmpty("redirect_entrypoint") || o.NonEmpty("redirect_regex") ||
      o.NonEmpty("redirect_replacement")) {
    ep.Redirect = types::Redirect{o.Get("redirect_entrypoint"), o.Get("redirect_regex"),
                                  o.Get("redirect_replacement"), o.Bool("redirect_permanent")};
  }
  if (o.Given("whitelist_sourcerange")) {
    ep.WhiteList = types::WhiteList{SplitList(o.Get("whitelist_sourcerange")),
                                    o.Bool("whitelist_usexforwardedfor")};
  }
  if (o.NonEmpty("proxyprotocol_insecure") || o.NonEmpty("proxyprotocol_trustedips")) {
    ProxyProtocol pp;
    pp.Insecure = o.Bool("proxyprotocol_insecure");
    if (o.NonEmpty("proxyprotocol_trustedips")) {
      pp.TrustedIPs = SplitList(o.Get("proxyprotocol_trustedips"));
    }
    if (pp.Insecure) {
      log::Warnf(
          "ProxyProtocol.Insecure:true is dangerous. Please use 'ProxyProtocol.TrustedIPs:IPs' "
          "and remove 'ProxyProtocol.Insecure:true'");
    }
    ep.ProxyProtocol = std::move(pp);
  }
  ForwardedHeaders fh;
  // Insecure unless told otherwise.
  fh.Insecure = o.Given("forwardedheaders_insecure") ? o.Bool("forwardedheaders_insecure") : true;
  if (o.NonEmpty("forwardedheaders_trustedips")) {
    fh.TrustedIPs = SplitList(o.Get("forwardedheaders_trustedips"));
    // Naming trusted addresses turns the default round: Insecure is now false unless the
    // definition says true.
    fh.Insecure = o.Bool("forwardedheaders_insecure");
  }
  ep.ForwardedHeaders = std::move(fh);
  // A missing name or address is stored as an empty string, and an existing entry of that name is
  // replaced as a whole.
  ep.Address = o.Get("address");
  (*this)[o.Get("name")] = std::move(ep);
  return base::Ok();
}

// Shows the names alone, not the settings behind them.
std::string EntryPoints::String() const {
  std::vector<std::string> names;
  for (const auto& [name, ep] : *this) {
    names.push_back(name);
  }
  return "map" + types::text::Bracketed(names);
}

// Appends, so names from repeated calls add up.
base::Status DefaultEntryPoints::Set(std::string_view text) {
  for (auto& name : SplitList(text)) {
    push_back(std::move(name));
  }
  return base::Ok();
}

// Uses the same comma that Set splits on.
std::string DefaultEntryPoints::String() const { return types::text::Join(*this, ","); }

// The descriptors of the records declared in entrypoints.h, built here once.
REFLECT_DEFINE(ProxyProtocol, "configuration.ProxyProtocol", REFLECT_FIELD(Insecure).Export(),
               REFLECT_FIELD(TrustedIPs))

REFLECT_DEFINE(ForwardedHeaders, "configuration.ForwardedHeaders", REFLECT_FIELD(Insecure).Export(),
               REFLECT_FIELD(TrustedIPs))

REFLECT_DEFINE(EntryPoint, "configuration.EntryPoint", REFLECT_FIELD(Address),
               REFLECT_FIELD(TLS).Export(), REFLECT_FIELD(Redirect).Export(),
               REFLECT_FIELD(Auth).Export(), REFLECT_FIELD(WhitelistSourceRange),
               REFLECT_FIELD(WhiteList).Export(), REFLECT_FIELD(Compress).Export(),
               REFLECT_FIELD(ProxyProtocol).Export(), REFLECT_FIELD(ForwardedHeaders).Export())

}  // namespace korvane::configuration
