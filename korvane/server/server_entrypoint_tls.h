// The TLS side of an entry point of the proxy server: its server TLS configuration, built once
// when the entry point is set up, and the certificate choice of every handshake, which asks the
// entry point's certificate store (whose dynamic certificates each reload replaces).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/tls/certificate.h"
#include "korvane/tls/certificate_store.h"
#include "platform/base/error.h"
#include "platform/http/server/tls.h"

namespace korvane::server {

// A certificate for a domain, or none: the ACME TLS-ALPN-01 getter, the on-demand function.
using CertificateGetter =
    std::function<base::Result<http::CertificatePtr>(const std::string& domain)>;

// What every handshake of a running entry point consults: the certificate side of the running
// entry point (its store and getters), which lives as long as the entry point.
struct CertificateChoice {
  std::shared_ptr<tls::CertificateStore> certs;
  CertificateGetter onDemandListener;  // may be empty
  CertificateGetter tlsALPNGetter;     // may be empty

  // In order: the TLS-ALPN-01 challenge certificate (only for a client that offers
  // "acme-tls/1"), the store's best match, the on-demand certificate (with a server name), the
  // strict-SNI refusal, the store's default certificate.
  base::Result<http::CertificatePtr> getCertificate(const http::ClientHelloInfo& hello) const;
};

// Takes over the certificate choice of the ACME entry point for the key-value cluster ACME
// manager (it sets the options' GetCertificate); given only when the static configuration
// hands this entry point to that manager.
using ACMEConfigurer = std::function<base::Status(http::TLSOptions& config)>;

// The server TLS configuration of an entry point; null without TLS settings. It keeps no
// certificates: every handshake goes through `entryPoint`'s getCertificate. The dynamic
// certificates of its store are emptied; the loaded static certificates go into `inputStore`
// (the store of the entry point's input) when there is one. Fails on an unreadable or invalid
// client CA and on a cipher-suite name outside the table.
base::Result<std::shared_ptr<http::TLSConfig>> createTLSConfig(
    const std::string& entryPointName, const std::optional<tls::TLS>& tlsOption,
    std::shared_ptr<const CertificateChoice> entryPoint,
    const std::shared_ptr<tls::CertificateStore>& inputStore, const ACMEConfigurer& acme = {});

// The client CA settings in force: the deprecated ClientCAFiles, when given, replace the Files
// and make them required, with a warning naming what is being created ("TLS", "client TLS").
tls::ClientCA effectiveClientCA(const tls::TLS& settings, std::string_view creating);

// Lower-cased common name, DNS names and IP addresses -> certificate; for a name that several
// certificates cover, the later one in the list.
tls::CertificateMap buildNameOrIPToCertificate(const std::vector<http::CertificatePtr>& certs);

}  // namespace korvane::server
