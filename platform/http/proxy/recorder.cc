/*
 * Collects an answer in memory and turns it into a Response on request. The first WriteHeader,
 * Write or Flush fixes the status and clones the header map; later writes just extend the body.
 * Result combines that clone with the live map, so it should be called once trailer values have
 * been set.
 */
#include "platform/http/proxy/recorder.h"

#include <charconv>

#include "platform/base/fmt.h"
#include "platform/http/core/hop_headers.h"
#include "platform/http/core/response_framing.h"
#include "platform/http/core/sniff.h"
#include "platform/http/core/status.h"

namespace http {

void Recorder::WriteHeader(int statusCode) {
  if (wroteHeader_) {
    return;
  }
  Code = statusCode;
  wroteHeader_ = true;
  snapshot_ = HeaderMap.Clone();
}

void Recorder::WriteHeaderFor(std::string_view firstBytes) {
  if (wroteHeader_) {
    return;
  }
  // Set before WriteHeader clones the map, so the sniffed type reaches the snapshot as well.
  if (!HeaderMap.Has(KnownHeader::kContentType) &&
      HeaderMap.Get(KnownHeader::kTransferEncoding).empty()) {
    HeaderMap.Set(KnownHeader::kContentType, DetectContentType(firstBytes.substr(0, kSniffLen)));
  }
  WriteHeader(StatusOK);
}

Task<base::Result<size_t>> Recorder::Write(std::string_view data) {
  WriteHeaderFor(data);
  Body.append(data);
  co_return data.size();
}

Task<base::Status> Recorder::Flush() {
  if (!wroteHeader_) {
    WriteHeader(StatusOK);
  }
  Flushed = true;
  co_return base::Ok();
}

namespace {

// Blanks around the number are dropped and the rest must be consumed whole: " 42 " gives 42, while
// "12x", "-3", an empty value or one past int64 gives -1.
int64_t ParseContentLength(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
    v.remove_prefix(1);
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  if (v.empty()) {
    return -1;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) {
    return -1;
  }
  return n;
}

}  // namespace

Response Recorder::Result() const {
  Response res;
  res.StatusCode = Code;
  res.Status = base::Sprintf("%03d %s", Code, StatusText(Code));
  res.Header = wroteHeader_ ? snapshot_.Clone() : HeaderMap.Clone();
  res.Body = std::make_shared<StringBody>(Body);
  res.ContentLength = ParseContentLength(res.Header.Get(KnownHeader::kContentLength));

  // Announced trailers take their values from the map as it stands now (set after the header).
  ResponseTrailers trailers;
  // Names come from the snapshot, values from the live map.
  trailers.Announce(res.Header, ValidTrailerHeader);
  trailers.ForEach(HeaderMap,
                   [&](std::string_view k, std::string_view v) { res.Trailer.Add(k, v); });
  return res;
}

}  // namespace http
