// Feeds arbitrary bytes to the client's HTTP/1.1 response parser as the transport does: the
// head first, then the body through small output windows. It must never crash or loop. A head
// that the everyday-head reader takes must read the same through the general parser, and be
// incomplete to it when cut short; its kept fields stand apart from the input (see
// head_fuzz_check.h).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/core/internal/head_fuzz_check.h"
#include "platform/http/core/response_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Header plainFields;
  http::PlainHead plain;
  bool isPlain = http::ParsePlainResponseHead(in, 64 << 10, plainFields, plain) ==
                 http::PlainHeadStatus::Complete;
  // A head cut anywhere, as two reads would deliver it, is incomplete, and leaves the map alone.
  if (isPlain) {
    // Parsed again from a copy that is then overwritten: the map keeps what it needs.
    std::string source(in);
    http::Header kept;
    http::PlainHead ph;
    if (http::ParsePlainResponseHead(source, 64 << 10, kept, ph) !=
        http::PlainHeadStatus::Complete) {
      std::abort();
    }
    http::fuzz::CheckKeptHead(kept, source);
  }
  for (size_t cut = 0; isPlain && cut < plain.length && plain.length < 4096; cut++) {
    http::Header partial;
    http::PlainHead ph;
    if (http::ParsePlainResponseHead(in.substr(0, cut), 64 << 10, partial, ph) !=
            http::PlainHeadStatus::Incomplete ||
        !partial.Empty()) {
      std::abort();
    }
  }
  http::Header h;
  http::ResponseParser p(h, 64 << 10);
  p.eager(false);
  size_t pos = 0;
  boost::system::error_code ec;
  // Feed in slices of growing size, as reads would deliver it.
  size_t slice = 1;
  while (pos < in.size() && !p.is_header_done()) {
    size_t end = std::min(in.size(), pos + slice);
    size_t used = p.put(boost::asio::buffer(in.data() + pos, end - pos), ec);
    if (ec && ec != boost::beast::http::error::need_more) {
      if (isPlain) {
        std::abort();  // taken as plain, refused by the general parser
      }
      return 0;
    }
    if (used == 0) {
      if (end == in.size()) {
        if (isPlain) {
          std::abort();
        }
        return 0;
      }
      slice *= 2;
      continue;
    }
    pos += used;
  }
  if (!p.is_header_done()) {
    if (isPlain) {
      std::abort();
    }
    return 0;
  }
  if (isPlain) {
    auto cl = p.content_length();
    bool same = pos == plain.length && p.Status() == plain.status &&
                p.StatusText() == plain.statusText && p.Version() == plain.version &&
                p.keep_alive() == plain.keepAlive && !p.chunked() && cl &&
                *cl == plain.contentLength && h.Fields().size() == plainFields.Fields().size();
    for (size_t i = 0; same && i < h.Fields().size(); i++) {
      same = h.Fields()[i].Key == plainFields.Fields()[i].Key &&
             h.Fields()[i].Value == plainFields.Fields()[i].Value;
    }
    if (!same) {
      std::abort();
    }
  }
  (void)p.StatusText();
  p.eager(true);
  char out[7];
  int idle = 0;
  while (pos < in.size() && !p.is_done() && idle < 4) {
    p.SetOutput(out);
    size_t used = p.put(boost::asio::buffer(in.data() + pos, in.size() - pos), ec);
    if (ec && ec != boost::beast::http::error::need_more &&
        ec != boost::beast::http::error::need_buffer) {
      return 0;
    }
    pos += used;
    idle = (used == 0 && p.OutN() == 0) ? idle + 1 : 0;
  }
  (void)p.Trailer().Len();
  return 0;
}
