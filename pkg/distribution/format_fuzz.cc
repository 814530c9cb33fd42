// Feeds arbitrary bytes to the element decoder and to Unchunk: the elements a node reads come
// from the configs and secrets the cluster delivers. The input is one element per line.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/distribution/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<quorvessa::distribution::ChunkedElement> elements;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (auto e = quorvessa::distribution::UnmarshalChunkedElement(line)) {
      (void)quorvessa::distribution::MarshalChunkedElement(*e);
      elements.push_back(std::move(*e));
    }
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  quorvessa::distribution::ConfigChunker chunker{100, 1};
  if (auto msg = chunker.Unchunk(elements)) {
    (void)chunker.Chunk(*msg);
  }
  return 0;
}
