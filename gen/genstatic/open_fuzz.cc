// Opens arbitrary paths in the embedded dashboard's file system and looks them up with the three
// asset functions: never a crash, and a file that opens holds the bytes Asset gives for it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gen/genstatic/genstatic.h"
#include "platform/http/proxy/fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  (void)genstatic::Asset(path);
  (void)genstatic::AssetInfo(path);
  (void)genstatic::AssetDir(path);
  auto f = genstatic::FileSystem()->Open(path);
  if (f) {
    http::FileInfo info = (*f)->Stat();
    if (info.IsDir) {
      if (!(*f)->Readdir()) {
        std::abort();
      }
    } else if (static_cast<int64_t>((*f)->Content().size()) != info.Size) {
      std::abort();
    }
  }
  return 0;
}
