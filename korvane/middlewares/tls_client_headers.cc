/*
 * Rewrites two request headers from the certificates the client presented in the TLS handshake.
 * ModifyRequestHeaders first removes what came in under both names, then fills each header that is
 * switched on, with one entry per certificate in the order presented. The first header carries the
 * certificates themselves. The second carries text built by CertInfos, which parses the DER with
 * OpenSSL and collects names, dates and alternative names. The helpers return an empty result
 * rather than an error, so a certificate that can't be read doesn't stop the request.
 */
#include "korvane/middlewares/tls_client_headers.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <vector>

#include "korvane/log/log.h"
#include "korvane/middlewares/request_state.h"
#include "korvane/whitelist/ip.h"
#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/http/core/url.h"

namespace korvane::middlewares {

namespace {

constexpr std::string_view kCertHeader = "X-Forwarded-Tls-Client-Cert";
constexpr std::string_view kInfosHeader = "X-Forwarded-Tls-Client-Cert-Infos";
// The domain-component attribute (RFC 4519), which the DN types of the library do not name.
constexpr std::string_view kDomainComponentOID = "0.9.2342.19200300.100.1.25";

// Lets a unique_ptr free the certificate on every return path of CertInfos.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseDER(const std::string& der) {
  // d2i_X509 moves the pointer it is given past the bytes it reads, so it gets a local one. It
  // returns null for malformed input, which the caller has to check.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string UTF8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  // OpenSSL allocates the text on success, and it must go back through OPENSSL_free once copied. A
  // negative result means that there is no text to free. The copy goes by length, as the text may
  // hold zero bytes.
  const int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) {
    return {};
  }
  std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return text;
}

std::string OID(const ASN1_OBJECT* obj) {
  char buf[128];
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n))
                                                      : std::string();
}

// The attributes of a name in order, as (numeric OID, UTF-8 value).
std::vector<std::pair<std::string, std::string>> Attributes(const X509_NAME* name) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < X509_NAME_entry_count(name); i++) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    out.emplace_back(OID(X509_NAME_ENTRY_get_object(e)), UTF8(X509_NAME_ENTRY_get_data(e)));
  }
  return out;
}

// Leaves a comma after each part, and getDNInfos removes the last one. An empty value writes
// nothing at all, not even its key.
void WritePart(std::string& out, std::string_view value, std::string_view key) {
  if (!value.empty()) {
    out += base::Sprintf("%s=%s,", key, value);
  }
}

// Every value of the attribute `oid`, in name order; `last` keeps the last one only, as the
// single-valued parts (serial number, common name) do.
void WriteParts(std::string& out, const std::vector<std::pair<std::string, std::string>>& attrs,
                std::string_view oid, std::string_view key, bool last = false) {
  // Points into `attrs`, which doesn't change during the loop, so the value needs no copy.
  const std::string* kept = nullptr;
  for (const auto& [o, v] : attrs) {
    if (o != oid) {
      continue;
    }
    if (last) {
      kept = &v;
    } else {
      WritePart(out, v, key);
    }
  }
  if (kept != nullptr) {
    WritePart(out, *kept, key);
  }
}

// `prefix="..."` with the chosen parts of the name, or nothing when none is there.
std::string getDNInfos(std::string_view prefix, const std::optional<DistinguishedNameOptions>& o,
                       const X509_NAME* name) {
  // Both cases give an empty string, which CertInfos takes as "leave this name out".
  if (!o || name == nullptr) {
    return {};
  }
  const auto attrs = Attributes(name);
  std::string content;
  // The parts come out in the fixed order DC, C, ST, L, O, SN, CN, whatever their order in the
  // certificate. Only repeated values of one attribute keep the certificate's order.
  if (o->DomainComponent) {
    for (const auto& [oid, value] : attrs) {
      if (oid == kDomainComponentOID) {
        content += base::Sprintf("DC=%s,", value);
      }
    }
  }
  if (o->CountryName) {
    WriteParts(content, attrs, "2.5.4.6", "C");
  }
  if (o->StateOrProvinceName) {
    WriteParts(content, attrs, "2.5.4.8", "ST");
  }
  if (o->LocalityName) {
    WriteParts(content, attrs, "2.5.4.7", "L");
  }
  if (o->OrganizationName) {
    WriteParts(content, attrs, "2.5.4.10", "O");
  }
  if (o->SerialNumber) {
    WriteParts(content, attrs, "2.5.4.5", "SN", true);
  }
  if (o->CommonName) {
    WriteParts(content, attrs, "2.5.4.3", "CN", true);
  }
  if (content.empty()) {
    return {};
  }
  // Drops the comma after the last part; the check above makes sure there is one. "O=Org One,O=Org
  // Two," with the prefix Subject becomes Subject="O=Org One,O=Org Two".
  content.pop_back();
  return base::Sprintf("%s=\"%s\"", prefix, content);
}

uint64_t UnixSeconds(const ASN1_TIME* t) {
  std::tm tm{};
  // Null is checked first because ASN1_TIME_to_tm would take it to mean the current time. A date
  // that can't be read gives 0.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return 0;
  }
  // Certificate dates are in UTC, so timegm is needed here; mktime would shift them by the local
  // zone.
  return static_cast<uint64_t>(static_cast<int64_t>(timegm(&tm)));
}

// DNS names, then e-mail addresses, then IP addresses, then URIs.
std::vector<std::string> SANs(X509* cert) {
  // One list per kind, joined at the end. The output is thus grouped by kind, while names of one
  // kind keep the certificate's order.
  std::vector<std::string> byType[4];
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // Null when the certificate has no such extension. Otherwise the list belongs to this function
  // until GENERAL_NAMES_free, and the loop copies all that it keeps.
  if (names == nullptr) {
    return {};
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    switch (g->type) {
      case GEN_DNS:
        byType[0].push_back(UTF8(g->d.dNSName));
        break;
      case GEN_EMAIL:
        byType[1].push_back(UTF8(g->d.rfc822Name));
        break;
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* ip = g->d.iPAddress;
        whitelist::Address a;
        const int n = ASN1_STRING_length(ip);
        const unsigned char* b = ASN1_STRING_get0_data(ip);
        if (n == 4) {
          a.bytes[10] = a.bytes[11] = 0xff;
          std::copy(b, b + 4, a.bytes.begin() + 12);
        } else if (n == 16) {
          std::copy(b, b + 16, a.bytes.begin());
        } else {
          // Leaves the switch, so an address that is neither 4 nor 16 bytes long is skipped and
          // the loop goes on.
          break;
        }
        byType[2].push_back(a.String());
        break;
      }
      case GEN_URI:
        byType[3].push_back(UTF8(g->d.uniformResourceIdentifier));
        break;
      default:
        break;
    }
  }
  GENERAL_NAMES_free(names);
  std::vector<std::string> out;
  for (auto& v : byType) {
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

std::string CertInfos(const TLSClientCertificateInfos& infos, const std::string& der) {
  X509Ptr cert = ParseDER(der);
  // The caller still adds the empty text to its list, so the entries keep the positions of their
  // certificates.
  if (!cert) {
    return {};
  }
  std::vector<std::string> values;
  if (auto s = getDNInfos("Subject", infos.Subject, X509_get_subject_name(cert.get()));
      !s.empty()) {
    values.push_back(std::move(s));
  }
  if (auto s = getDNInfos("Issuer", infos.Issuer, X509_get_issuer_name(cert.get())); !s.empty()) {
    values.push_back(std::move(s));
  }
  if (infos.NotBefore) {
    values.push_back(base::Sprintf("NB=%d", UnixSeconds(X509_get0_notBefore(cert.get()))));
  }
  if (infos.NotAfter) {
    values.push_back(base::Sprintf("NA=%d", UnixSeconds(X509_get0_notAfter(cert.get()))));
  }
  // Unlike the two names, this part is written even when there is nothing to list: a certificate
  // without alternative names gives "SAN=".
  if (infos.Sans) {
    values.push_back(base::Sprintf("SAN=%s", base::strings::Join(SANs(cert.get()), ",")));
  }
  return base::strings::Join(values, ",");
}

// TLS is null on a plain HTTP request, and the list is empty when the client presented no
// certificate. Both callers treat the two cases alike.
bool HasClientCertificates(const http::Request& r) {
  return r.TLS != nullptr && !r.TLS->PeerCertificates.empty();
}

}  // namespace

void TLSClientHeaders::ModifyRequestHeaders(http::Request& r) const {
  // Stands outside the check on purpose: the client's own value has to go even when this header is
  // switched off or there is no certificate to replace it with.
  r.Header.Del(kCertHeader);
  if (PEM) {
    if (HasClientCertificates(r)) {
      // The PEM text without its marker lines and line feeds is the base64 of the DER.
      std::vector<std::string> certs;
      for (const std::string& der : r.TLS->PeerCertificates) {
        // Each certificate is escaped by itself, so the commas added by the join stay readable as
        // separators. The escaping also covers the "+", "/" and "=" of base64.
        certs.push_back(http::QueryEscape(base::base64::StdEncoding.EncodeToString(der)));
      }
      r.Header.Set(kCertHeader, base::strings::Join(certs, ","));
    } else {
      log::Warn("Try to extract certificate on a request without TLS");
    }
  }
  r.Header.Del(kInfosHeader);
  if (Infos) {
    if (HasClientCertificates(r)) {
      std::vector<std::string> certs;
      for (const std::string& der : r.TLS->PeerCertificates) {
        certs.push_back(CertInfos(*Infos, der));
      }
      // Here the whole joined text is escaped at once, so the ";" between certificates and the
      // commas and quotes within them are escaped too. A reader has to unescape the value before
      // splitting it.
      r.Header.Set(kInfosHeader, http::QueryEscape(base::strings::Join(certs, ";")));
    } else {
      log::Warn("Try to extract certificate on a request without TLS");
    }
  }
}

http::Task<void> TLSClientHeaders::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                             http::Handler& next) {
  // Has to come before the call below, as the next handler works on this same request.
  ModifyRequestHeaders(r);
  return next.ServeHTTP(w, r);
}

std::optional<TLSClientCertificateInfos> newTLSClientInfos(
    const std::optional<types::TLSClientCertificateInfos>& infos) {
  if (!infos) {
    return std::nullopt;
  }
  // Shared by issuer and subject. An absent selection stays absent, and getDNInfos then writes
  // nothing for that name. A present one with no part chosen gives the same output.
  auto dn = [](const std::optional<types::TLSCLientCertificateDNInfos>& d)
      -> std::optional<DistinguishedNameOptions> {
    if (!d) {
      return std::nullopt;
    }
    DistinguishedNameOptions o;
    o.CountryName = d->Country;
    o.StateOrProvinceName = d->Province;
    o.LocalityName = d->Locality;
    o.OrganizationName = d->Organization;
    o.CommonName = d->CommonName;
    o.SerialNumber = d->SerialNumber;
    o.DomainComponent = d->DomainComponent;
    return o;
  };
  TLSClientCertificateInfos out;
  out.Issuer = dn(infos->Issuer);
  out.Subject = dn(infos->Subject);
  out.NotAfter = infos->NotAfter;
  out.NotBefore = infos->NotBefore;
  out.Sans = infos->Sans;
  return out;
}

std::shared_ptr<TLSClientHeaders> NewTLSClientHeaders(const types::TLSClientHeaders& setting) {
  auto h = std::make_shared<TLSClientHeaders>();
  h->PEM = setting.PEM;
  h->Infos = newTLSClientInfos(setting.Infos);
  return h;
}

}  // namespace korvane::middlewares
