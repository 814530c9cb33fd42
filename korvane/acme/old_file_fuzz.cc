// Arbitrary older-format file texts through the reader and the conversion: neither may crash,
// and a converted file must read back in the newer format.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "korvane/acme/convert.h"
#include "korvane/provider/acme/local_store.h"
#include "platform/base/file.h"

namespace {

// A folder of the run's own, removed when the run ends.
struct Folder {
  Folder() {
    char tmpl[] = "/tmp/qv-old-file-fuzz-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string path;
};

const std::string& folder() {
  static const Folder dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = folder() + "/acme.json";
  ::unlink(path.c_str());
  ::unlink((path + ".bak").c_str());
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    return 0;
  }
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  ::chmod(path.c_str(), 0600);
  auto old = korvane::acme::NewLocalStore(path).Get();
  if (old && *old) {
    (void)(*old)->Init();
  }
  korvane::acme::ConvertToNewFormat(path);
  auto text = base::ReadFile(path);
  bool converted = ::access((path + ".bak").c_str(), F_OK) == 0;
  if (converted && (!text || !korvane::provider::acme::DecodeStoredData(*text))) {
    std::abort();  // converted, yet not readable in the newer format
  }
  return 0;
}
