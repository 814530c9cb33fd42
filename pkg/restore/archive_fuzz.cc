// Feeds arbitrary bytes, as a tar and as a zip archive, to both archive readers (entry by entry
// and by name) and to a whole restore over stand-ins that accept everything: backup archives
// come from operators.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/archive/archivereader/archivereader.h"
#include "pkg/restore/restore.h"

namespace {

namespace restore = quorvessa::restore;
namespace archivereader = quorvessa::archive::archivereader;

struct Accepting final : restore::restorer,
                         restore::acmeAccountManager,
                         restore::acmeCertificateManager {
  base::Status PropagateACMECertificates(std::vector<qvorch::v1::ResourceReference>) override {
    return base::Ok();
  }
  base::Status Add(quorvessa::acme::Account&) override { return base::Ok(); }
  base::Status Use(const std::string&) override { return base::Ok(); }
  base::Result<quorvessa::acme::Account> Current() override {
    return quorvessa::acme::ErrNoAccountSelected;
  }
  base::Status Add(quorvessa::acme::Certificate) override { return base::Ok(); }
  base::Result<std::vector<qvorch::v1::ResourceReference>> ReferencesForAccount(
      const std::string&) override {
    return std::vector<qvorch::v1::ResourceReference>();
  }
};

void readAll(const std::string& bytes, std::string_view type) {
  auto r = archivereader::New(bytes, type);
  if (!r) {
    return;
  }
  // A corrupt tar keeps giving its error; the bound keeps a zip of many entries short too.
  for (int i = 0; i < 1000 && (*r)->ReadNext(); ++i) {
  }
  (void)(*r)->ReadFile("version");
  (void)(*r)->Close();
  (void)(*r)->ReadNext();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto fake = std::make_shared<Accepting>();
  restore::Restorer r(fake, fake, fake,
                      [](quorvessa::types::QuorvessaConfiguration&) { return base::Ok(); });
  for (std::string_view type : {"tar", "zip"}) {
    readAll(bytes, type);
    (void)r.Restore(bytes, type);
  }
  return 0;
}
