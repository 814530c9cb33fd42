// Feeds arbitrary request headers to the file server's answer for one file: the input's lines
// are the answer's entity tag, then Range, If-Range, If-Match, If-None-Match, If-Modified-Since
// and If-Unmodified-Since. It must never crash, and every answer must be one the conditions and
// ranges allow, its body what its Content-Range and Content-Length say.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/proxy/fs.h"
#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kContent = [] {
    std::string s;
    for (int i = 0; i < 100; i++) {
      s.push_back(static_cast<char>('a' + i % 26));
    }
    return s;
  }();
  static constexpr const char* kFields[] = {
      "Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Recorder w;
  http::Request r;
  r.SetMethod("GET");
  for (int line = -1; line < 6 && !in.empty(); line++) {
    size_t nl = in.find('\n');
    std::string_view value = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (line < 0) {
      w.HeaderMap.SetRaw("Etag", value);
    } else {
      r.Header.SetRaw(kFields[line], value);
    }
  }
  asynctest::Run(http::ServeContent(w, r, "file.txt",
                                    std::chrono::system_clock::from_time_t(1572859017), kContent));
  switch (w.Code) {
    case 200:
      if (w.Body != kContent) {
        std::abort();
      }
      break;
    case 206: {
      if (w.HeaderMap.Get("Content-Length") != std::to_string(w.Body.size())) {
        std::abort();
      }
      std::string_view cr = w.HeaderMap.Get("Content-Range");
      if (!cr.empty()) {
        unsigned long first = 0, last = 0, total = 0;
        std::string text(cr);
        if (std::sscanf(text.c_str(), "bytes %lu-%lu/%lu", &first, &last, &total) != 3 ||
            total != kContent.size() || first > last || last >= total ||
            w.Body != kContent.substr(first, last - first + 1)) {
          std::abort();
        }
      }
      break;
    }
    case 304:
    case 412:
    case 416:
      break;
    default:
      std::abort();
  }
  return 0;
}
