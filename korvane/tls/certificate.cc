/*
 * Turns certificate settings, given as file paths or as the content itself, into loaded TLS
 * certificates grouped by entry point, and matches host names against certificate names. The Set
 * methods split text settings into pieces; whether a piece is a path is decided anew at each read.
 * AppendCertificate loads one pair and files it under its domain names. CreateTLSConfig and
 * SortTLSPerEntryPoints both go through it, logging a pair that fails and carrying on with the
 * next. The first certificate filed under a key is kept.
 */
#include "korvane/tls/certificate.h"

#include <sys/stat.h>

#include <algorithm>

#include "korvane/log/log.h"
#include "platform/base/file.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"

namespace korvane::tls {

namespace {

// Empty pieces are kept: `a,,b` gives three pieces and an empty text gives one empty piece. The
// pieces are views into `s`, so its storage must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) {
      return out;
    }
    start = pos + 1;
  }
}

// No pair with both a certificate and a key.
bool isEmpty(const Certificates& certs) {
  return std::none_of(certs.begin(), certs.end(), [](const Certificate& c) {
    return !c.CertFile.empty() && !c.KeyFile.empty();
  });
}

}  // namespace

// A text with a line break is content without asking the file system. Anything that exists counts,
// directories included, and a relative path depends on the working directory.
bool NamesFile(const std::string& text) {
  struct stat st;
  return !text.empty() && text.find('\n') == std::string::npos && ::stat(text.c_str(), &st) == 0;
}

// The line break at the end makes NamesFile answer false, so the text is read as content even when
// a file of that name exists.
std::string AsContent(std::string text) {
  if (!text.ends_with('\n')) {
    text.push_back('\n');
  }
  return text;
}

bool FileOrContent::IsPath() const { return NamesFile(*this); }

// A path that does not exist comes back as content, without an error here; a mistyped name
// therefore shows up only when AppendCertificate parses it as PEM.
base::Result<std::string> FileOrContent::Read() const {
  if (!IsPath()) {
    return std::string(*this);
  }
  // A directory opens but does not read: that is an error, not an empty certificate.
  return base::ReadFile(*this);
}

base::Status FilesOrContents::Set(std::string_view text) {
  for (std::string_view piece : Split(text, ',')) {
    push_back(FileOrContent(std::string(piece)));
  }
  return base::Ok();
}

std::string FilesOrContents::String() const {
  return base::strings::Join(std::vector<std::string>(begin(), end()), ",");
}

// `a.crt,a.key;b.crt,b.key` adds two pairs. A part without exactly two pieces is an error, which
// includes an empty text and the empty part after a closing semicolon; pairs ahead of the bad part
// have already been added by then.
base::Status Certificates::Set(std::string_view text) {
  for (std::string_view part : Split(text, ';')) {
    auto pieces = Split(part, ',');
    if (pieces.size() != 2) {
      return base::Errorf("bad certificates format: %s", text);
    }
    push_back(
        Certificate{FileOrContent(std::string(pieces[0])), FileOrContent(std::string(pieces[1]))});
  }
  return base::Ok();
}

std::string Certificates::String() const {
  std::string out;
  for (size_t i = 0; i < size(); i++) {
    if (i > 0) {
      out.push_back(';');
    }
    out += (*this)[i].CertFile + "," + (*this)[i].KeyFile;
  }
  return out;
}

base::Status Certificate::AppendCertificate(EntryPointCertificates& certs,
                                            const std::string& entryPoint) const {
  auto certContent = CertFile.Read();
  if (!certContent) {
    return base::Errorf("unable to read CertFile : %v", certContent.error());
  }
  auto keyContent = KeyFile.Read();
  if (!keyContent) {
    return base::Errorf("unable to read KeyFile : %v", keyContent.error());
  }
  auto cert = http::Certificate::FromPEM(*certContent, *keyContent);
  if (!cert) {
    return base::Errorf("unable to generate TLS certificate : %v", cert.error());
  }
  const http::Certificate::LeafInfo& leaf = (*cert)->Leaf();
  std::vector<std::string> domains;
  if (!leaf.CommonName.empty()) {
    domains.push_back(base::strings::ToLower(leaf.CommonName));
  }
  std::vector<std::string> dnsNames = leaf.DNSNames;
  // Sorted so that certificates listing the same names in a different order get the same key.
  std::sort(dnsNames.begin(), dnsNames.end());
  for (const auto& name : dnsNames) {
    if (name != leaf.CommonName) {
      domains.push_back(base::strings::ToLower(name));
    }
  }
  for (const auto& ip : leaf.IPAddresses) {
    if (ip != leaf.CommonName) {
      domains.push_back(base::strings::ToLower(ip));
    }
  }
  std::string key = base::strings::Join(domains, ",");
  CertificateMap& filed = certs[entryPoint];
  // Only an identical key counts as a duplicate: `a.org` and `a.org,b.org` are both filed. A
  // duplicate is a warning and returns Ok, so callers do not report it as a failure.
  if (filed.contains(key)) {
    log::Warnf(
        "Skipping addition of certificate for domain(s) %q, to EntryPoint %s, as it already "
        "exists for this Entrypoint.",
        key, entryPoint);
    return base::Ok();
  }
  log::Debugf("Adding certificate for domain(s) %s", key);
  filed.emplace(std::move(key), *cert);
  return base::Ok();
}

std::string Certificate::getTruncatedCertificateName() const {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----\n";
  // The begin line takes 28 characters, so more than 78 in total guarantees the full 50 characters
  // of the body that are cut out for the log. Other texts, paths among them, are returned whole.
  if (!CertFile.IsPath() && CertFile.starts_with(kBegin) && CertFile.size() > 78) {
    return CertFile.substr(kBegin.size(), 50);
  }
  return CertFile;
}

base::Result<http::TLSOptions> Certificates::CreateTLSConfig(const std::string& entryPoint) const {
  http::TLSOptions config;
  // The default certificate is used only when no pair has both halves; if it cannot be had, that
  // error is returned. With at least one complete pair, incomplete ones go through loading below
  // like the others.
  if (isEmpty(*this)) {
    auto cert = EntryPointDefaultCertificate(entryPoint);
    if (!cert) {
      return cert.error();
    }
    config.Certificates = {*cert};
    return config;
  }
  EntryPointCertificates filed;
  for (const Certificate& c : *this) {
    if (auto st = c.AppendCertificate(filed, entryPoint); !st) {
      log::Errorf("Unable to add a certificate to the entryPoint %q : %v", entryPoint, st.error());
    }
  }
  for (const auto& [domains, cert] : filed[entryPoint]) {
    config.Certificates.push_back(cert);
  }
  return config;
}

void SortTLSPerEntryPoints(reflect::List<std::optional<Configuration>>& configs,
                           EntryPointCertificates& certs,
                           const std::vector<std::string>& defaultEntryPoints) {
  for (auto& conf : configs) {
    if (!conf) {
      continue;
    }
    // An entry without a certificate fails to load like one with empty texts.
    const Certificate cert = conf->Certificate.value_or(Certificate{});
    if (conf->EntryPoints.empty()) {
      // The level check spares the file look-up in getTruncatedCertificateName and the joining
      // when the message would be dropped.
      if (log::Current().IsLevelEnabled(log::Level::kDebug)) {
        log::Debugf(
            "No entryPoint is defined to add the certificate %s, it will be added to the default "
            "entryPoints: %s",
            cert.getTruncatedCertificateName(), base::strings::Join(defaultEntryPoints, ", "));
      }
      // The defaults are written into the caller's configuration, so `configs` shows afterwards
      // where each certificate was meant to go.
      conf->EntryPoints.insert(conf->EntryPoints.end(), defaultEntryPoints.begin(),
                               defaultEntryPoints.end());
    }
    for (const std::string& entryPoint : conf->EntryPoints) {
      if (auto st = cert.AppendCertificate(certs, entryPoint); !st) {
        log::Errorf("Unable to append certificate %s to entrypoint %s: %v",
                    cert.getTruncatedCertificateName(), entryPoint, st.error());
      }
    }
  }
}

bool MatchDomain(std::string_view domain, std::string_view certDomain) {
  if (domain == certDomain) {
    return true;
  }
  while (!certDomain.empty() && certDomain.back() == '.') {
    certDomain.remove_suffix(1);
  }
  // Replacing the first i labels of `domain` by "*" gives `certDomain` when both have the same
  // number of labels, the first i labels of `certDomain` are "*" and the others are equal: so
  // some i >= 1 works when the leading "*" labels reach past the last label that differs.
  size_t stars = 0;
  bool leading = true;
  size_t pastLastDiff = 0;
  size_t d = 0, c = 0;
  for (size_t k = 1;; k++) {
    size_t dEnd = domain.find('.', d);
    size_t cEnd = certDomain.find('.', c);
    std::string_view dl = domain.substr(d, dEnd == std::string_view::npos ? dEnd : dEnd - d);
    std::string_view cl = certDomain.substr(c, cEnd == std::string_view::npos ? cEnd : cEnd - c);
    leading = leading && cl == "*";
    stars += leading ? 1 : 0;
    if (dl != cl) {
      pastLastDiff = k;
    }
    if ((dEnd == std::string_view::npos) != (cEnd == std::string_view::npos)) {
      return false;
    }
    if (dEnd == std::string_view::npos) {
      break;
    }
    d = dEnd + 1;
    c = cEnd + 1;
  }
  // `a.b.c` against `*.b.c` differs last at label 1 and has one star, so it matches; against
  // `*.x.c` it differs last at label 2 with one star, so it does not. The minimum of 1 demands a
  // star even when no label differs.
  return std::max<size_t>(pastLastDiff, 1) <= stars;
}

// The descriptors of the records declared in certificate.h, built here once.
REFLECT_DEFINE(Certificate, "tls.Certificate", REFLECT_FIELD(CertFile), REFLECT_FIELD(KeyFile))

REFLECT_DEFINE(ClientCA, "tls.ClientCA", REFLECT_FIELD(Files), REFLECT_FIELD(Optional))

REFLECT_DEFINE(TLS, "tls.TLS", REFLECT_FIELD(MinVersion).Export(), REFLECT_FIELD(CipherSuites),
               REFLECT_FIELD(Certificates), REFLECT_FIELD(ClientCAFiles), REFLECT_FIELD(ClientCA),
               REFLECT_FIELD(DefaultCertificate), REFLECT_FIELD(SniStrict).Export())

REFLECT_DEFINE(Configuration, "tls.Configuration", REFLECT_FIELD(EntryPoints),
               REFLECT_FIELD(Certificate))

}  // namespace korvane::tls
