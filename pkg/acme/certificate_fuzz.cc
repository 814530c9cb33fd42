// Feeds arbitrary bytes to what reads an operator's or a backup's certificate: the backup-file
// loader (JSON text only, never a path), the domain taken from a PEM certificate, and the
// certificate manager's parsing before it stores a secret.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/acme/acme.h"

namespace {

class Accepting final : public quorvessa::acme::secretManager {
 public:
  base::Result<std::string> CreateSecret(const std::string&, const quorvessa::core::Labels&,
                                         std::string) override {
    return std::string("id");
  }
  base::Result<std::vector<qvorch::v1::Secret>> ListSecrets(
      const std::string&, const quorvessa::core::Labels&) override {
    return std::vector<qvorch::v1::Secret>();
  }
  base::Status RemoveSecretByID(const std::string&) override { return base::Ok(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.starts_with("{")) {
    (void)quorvessa::acme::LoadCertificateFromBackupFile(text);
  }
  (void)quorvessa::acme::extractDomain(text);
  quorvessa::acme::CertificateManager m(std::make_shared<Accepting>());
  quorvessa::acme::Certificate c;
  quorvessa::acme::ChainOf(c) = reflect::Bytes(text.begin(), text.end());
  (void)m.Add(c);
  return 0;
}
