// Request heads, their meaning and chunked bodies from arbitrary bytes: never a crash, and a
// complete head never claims more bytes than it was given; its fields are kept apart from the
// input (see head_fuzz_check.h).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/core/h1_parser.h"
#include "platform/http/core/internal/head_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of its own, overwritten once the head is parsed: the request must not lean on it.
  std::string source(reinterpret_cast<const char*>(data), size);
  std::string_view in(source);
  http::h1::Limits limits{4096, 50};
  http::h1::RequestHead head;
  http::h1::ParseError err;
  size_t scanned = 0;
  // Fed in two steps, as bytes arrive on a connection.
  (void)http::h1::ParseRequestHead(in.substr(0, size / 2), limits, head, err, scanned);
  auto st = http::h1::ParseRequestHead(in, limits, head, err, scanned);
  if (st != http::h1::HeadStatus::Complete) {
    return 0;
  }
  if (head.length > size) {
    std::abort();
  }
  http::Request r;
  http::h1::Framing framing;
  if (!http::h1::BuildRequest(head, r, framing, err)) {
    return 0;
  }
  std::string input(in);
  http::fuzz::CheckKeptHead(r.Header, source);
  in = input;
  if (framing.kind == http::h1::Framing::Chunked) {
    http::h1::ChunkedDecoder d;
    std::string_view body = in.substr(head.length);
    char out[64];
    while (!body.empty()) {
      auto step = d.Decode(body, out);
      if (step.consumed > body.size() || step.produced > sizeof out) {
        std::abort();
      }
      body.remove_prefix(step.consumed);
      if (step.status != http::h1::ChunkedDecoder::Status::Ok ||
          (step.consumed == 0 && step.produced == 0)) {
        break;
      }
    }
    if (d.Error() == nullptr) {
      http::Header t;
      (void)http::h1::ParseFieldBlock(d.Trailer(), limits, t, err);
    }
  }
  return 0;
}
