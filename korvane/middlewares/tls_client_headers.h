// Passes the client's TLS certificates, or chosen details of them, to the backend in
// X-Forwarded-Tls-Client-Cert and X-Forwarded-Tls-Client-Cert-Infos. Values that a client sends
// under these names never reach the backend.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "korvane/middlewares/chain/chain.h"
#include "korvane/types/dynamic.h"

namespace korvane::middlewares {

// Which parts of a distinguished name go into the infos.
struct DistinguishedNameOptions {
  bool CommonName = false;
  bool CountryName = false;
  bool DomainComponent = false;
  bool LocalityName = false;
  bool OrganizationName = false;
  bool SerialNumber = false;
  bool StateOrProvinceName = false;
};

struct TLSClientCertificateInfos {
  std::optional<DistinguishedNameOptions> Issuer;
  std::optional<DistinguishedNameOptions> Subject;
  bool NotAfter = false;
  bool NotBefore = false;
  bool Sans = false;
};

class TLSClientHeaders final : public ChainedHandler {
 public:
  std::optional<TLSClientCertificateInfos> Infos;
  bool PEM = false;

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;
  void ModifyRequestHeaders(http::Request& r) const;
};

// The frontend's selection, copied one to one; none for an absent one.
std::optional<TLSClientCertificateInfos> newTLSClientInfos(
    const std::optional<types::TLSClientCertificateInfos>& infos);

// A TLSClientHeaders for the frontend setting.
std::shared_ptr<TLSClientHeaders> NewTLSClientHeaders(const types::TLSClientHeaders& setting);

}  // namespace korvane::middlewares
