/*
 * Builds an entry point's TLS options and picks the certificate of each handshake. createTLSConfig
 * turns the settings into options, with client CAs, versions and suites; when no ACME configurer
 * is given, it installs a callback into CertificateChoice::getCertificate. That callback shares
 * ownership of the CertificateChoice and asks its store anew at each handshake, so certificates
 * replaced in the store need no rebuilt configuration. Static certificates are filed here only
 * when an input store is passed; otherwise the caller files them, with buildNameOrIPToCertificate.
 */
#include "korvane/server/server_entrypoint_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "korvane/log/log.h"
#include "korvane/tls/tables.h"
#include "korvane/types/dynamic.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"

namespace korvane::server {

namespace {

constexpr std::string_view kACMETLS1Protocol = "acme-tls/1";

// The certificates of a PEM text, re-encoded, as a CA pool takes them: blocks of another type,
// with headers, or that do not parse are skipped.
std::string CertificatesOfPEM(const std::string& pem) {
  std::string out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in, &name, &header, &data, &len) != 1) {
      break;
    }
    if (std::string_view(name) == "CERTIFICATE" && std::string_view(header).empty()) {
      const unsigned char* p = data;
      // d2i_X509 moves the pointer it is given past the parsed bytes, so it works on the copy p
      // and data still fits OPENSSL_free.
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        BIO* o = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(o, cert);
        char* text = nullptr;
        // The text points into the BIO's own buffer, so it has to be copied out before BIO_free.
        long n = BIO_get_mem_data(o, &text);
        out.append(text, static_cast<size_t>(n));
        BIO_free(o);
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(in);
  // The read that ends the loop leaves an entry in the thread's OpenSSL error queue, where a later
  // TLS call on this thread could take it for its own failure.
  ERR_clear_error();
  return out;
}

bool Offers(const http::ClientHelloInfo& hello, std::string_view protocol) {
  return std::find(hello.SupportedProtos.begin(), hello.SupportedProtos.end(), protocol) !=
         hello.SupportedProtos.end();
}

}  // namespace

tls::ClientCA effectiveClientCA(const tls::TLS& settings, std::string_view creating) {
  tls::ClientCA clientCA = settings.ClientCA;
  if (!settings.ClientCAFiles.empty()) {
    log::Warnf(
        "Deprecated configuration found during %s configuration creation: %s. Please use %s "
        "(which allows to make the CA Files optional).",
        creating, "tls.ClientCAFiles", "tls.ClientCA.files");
    clientCA.Files = settings.ClientCAFiles;
    clientCA.Optional = false;
  }
  return clientCA;
}

base::Result<http::CertificatePtr> CertificateChoice::getCertificate(
    const http::ClientHelloInfo& hello) const {
  std::string domainToCheck = types::CanonicalDomain(hello.ServerName);
  // The challenge certificate answers only the validation server, which offers nothing but
  // "acme-tls/1" (RFC 8737 section 3); browsers of the same name keep the real certificate.
  if (tlsALPNGetter && Offers(hello, kACMETLS1Protocol)) {
    auto cert = tlsALPNGetter(domainToCheck);
    // A getter's error ends the handshake, while a null certificate means no challenge for this
    // name and falls through to the store.
    if (!cert) {
      return cert.error();
    }
    if (*cert) {
      return *cert;
    }
  }
  if (auto best = certs->GetBestCertificate(hello)) {
    return best;
  }
  // The lambda can run after this call has returned: it copies the name but only refers to the
  // listener, so this object must outlive the suspended handshake. Whatever the listener returns
  // is final; strict SNI and the default are not tried after it.
  if (onDemandListener && !domainToCheck.empty()) {
    // Obtaining takes as long as the CA does: the handshake waits for it off the worker.
    return http::SuspendHandshake(
        [&listener = onDemandListener, domainToCheck] { return listener(domainToCheck); });
  }
  if (certs->SniStrict.load()) {
    return base::Errorf(
        "strict SNI enabled - No certificate found for domain: %q, closing connection",
        domainToCheck);
  }
  log::Debugf("Serving default cert for request: %q", domainToCheck);
  return certs->DefaultCertificate.Get();
}

base::Result<std::shared_ptr<http::TLSConfig>> createTLSConfig(
    const std::string& entryPointName, const std::optional<tls::TLS>& tlsOption,
    std::shared_ptr<const CertificateChoice> entryPoint,
    const std::shared_ptr<tls::CertificateStore>& inputStore, const ACMEConfigurer& acme) {
  // Returns ahead of the DynamicCerts reset, so the store stays untouched and entryPoint is not
  // dereferenced.
  if (!tlsOption) {
    return std::shared_ptr<http::TLSConfig>();
  }
  auto loaded = tlsOption->Certificates.CreateTLSConfig(entryPointName);
  if (!loaded) {
    return loaded.error();
  }
  http::TLSOptions config = std::move(*loaded);
  // This comes before the CA and suite checks, so a set-up that fails on those has already emptied
  // the dynamic certificates.
  entryPoint->certs->DynamicCerts.Set(tls::CertificateMap{});
  config.NextProtos = {"h2", "http/1.1", std::string(kACMETLS1Protocol)};

  tls::ClientCA clientCA = effectiveClientCA(*tlsOption, "TLS");
  if (!clientCA.Files.empty()) {
    std::string pool;
    for (const tls::FileOrContent& caFile : clientCA.Files) {
      auto data = caFile.Read();
      if (!data) {
        return data.error();
      }
      std::string certs = CertificatesOfPEM(*data);
      if (certs.empty()) {
        return base::Errorf("invalid certificate(s) in %s", caFile.String());
      }
      pool += certs;
    }
    config.ClientCAsPEM = std::move(pool);
    config.ClientAuth = clientCA.Optional ? http::ClientAuthType::VerifyClientCertIfGiven
                                          : http::ClientAuthType::RequireAndVerifyClientCert;
  }

  // The configurer receives the options with the loaded certificates still in them; on this path
  // inputStore is not written.
  if (acme) {
    if (auto st = acme(config); !st) {
      return st.error();
    }
  } else {
    config.GetCertificate = [entryPoint](const http::ClientHelloInfo& hello) {
      return entryPoint->getCertificate(hello);
    };
    if (!config.Certificates.empty() && inputStore) {
      inputStore->StaticCerts.Set(buildNameOrIPToCertificate(config.Certificates));
    }
    config.Certificates.clear();
  }

  if (auto v = tls::MinVersion.find(tlsOption->MinVersion); v != tls::MinVersion.end()) {
    // The library's security level still refuses versions below TLS 1.2 when asked for them.
    config.PreferServerCipherSuites = true;
    config.MinVersion = v->second;
  } else if (!tlsOption->MinVersion.empty()) {
    log::Warnf("Unknown TLS MinVersion %q on entry point %s, using the default",
               tlsOption->MinVersion, entryPointName);
  }

  // Nil leaves the library's default suites in place; a list that is present but empty is passed
  // on as such, after the warning below.
  if (!tlsOption->CipherSuites.IsNil()) {
    std::vector<uint16_t> suites;
    bool belowTLS13 = false;
    for (const std::string& name : tlsOption->CipherSuites) {
      auto suite = tls::CipherSuites.find(name);
      if (suite == tls::CipherSuites.end()) {
        return base::Errorf("invalid CipherSuite: %s", name);
      }
      if (!http::SupportsCipherSuite(suite->second)) {
        log::Warnf("CipherSuite %s of entry point %s is not supported by the TLS library: left out",
                   name, entryPointName);
        continue;
      }
      // TLS 1.3 suites have 0x13 as their high byte: 0x1301 >> 8 is 0x13, while 0xC02B >> 8 is
      // 0xC0 and counts as a suite for older versions.
      belowTLS13 = belowTLS13 || (suite->second >> 8) != 0x13;
      suites.push_back(suite->second);
    }
    if (!belowTLS13) {
      log::Warnf("No CipherSuites for TLS 1.2 on entry point %s: TLS 1.2 and below will fail",
                 entryPointName);
    }
    config.CipherSuites = std::move(suites);
  }
  return http::TLSConfig::New(std::move(config));
}

tls::CertificateMap buildNameOrIPToCertificate(const std::vector<http::CertificatePtr>& certs) {
  tls::CertificateMap out;
  for (const auto& cert : certs) {
    if (!cert) {
      continue;
    }
    const auto& leaf = cert->Leaf();
    // Without this check, certificates that have only alternative names would all be filed under
    // the empty key.
    if (!leaf.CommonName.empty()) {
      out[base::strings::ToLower(leaf.CommonName)] = cert;
    }
    for (const auto& name : leaf.DNSNames) {
      out[base::strings::ToLower(name)] = cert;
    }
    for (const auto& ip : leaf.IPAddresses) {
      out[base::strings::ToLower(ip)] = cert;
    }
  }
  return out;
}

}  // namespace korvane::server
