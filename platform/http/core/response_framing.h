// How a response is framed around its body, the same on HTTP/1.1 and HTTP/2: whether its status
// allows a body, and its trailers: the keys its "Trailer" fields announce and the fields that a
// handler sets after the header with the "Trailer:" prefix. The server's writers, the client's
// response readers and the recorder all read them here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/core/header.h"
#include "platform/http/core/hop_headers.h"
#include "platform/http/core/response_writer.h"

namespace http {

// 1xx, 204 and 304 answers carry no body (RFC 9110 §6.4.1).
inline bool StatusAllowsBody(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// Whether `key` is "Trailer:<name>" (the prefix in any case), a trailer set after the header.
inline bool HasTrailerPrefix(std::string_view key) {
  // The colon first: no field name holds one, so that a plain key costs one comparison.
  return key.size() > TrailerPrefix.size() && key[TrailerPrefix.size() - 1] == ':' &&
         EqualFold(key.substr(0, TrailerPrefix.size()), TrailerPrefix);
}

// Whether a trailer named `key` leaves the framing of the body it follows alone: it is not
// Transfer-Encoding, Trailer or Content-Length.
inline bool TrailerKeepsFraming(std::string_view key) {
  KnownHeader k = LookupKnownHeader(key);
  return k != KnownHeader::kTransferEncoding && k != KnownHeader::kTrailer &&
         k != KnownHeader::kContentLength;
}

// Calls fn(key) with the canonical form of each key that the "Trailer" fields of `h` announce.
template <class Fn>
void ForEachAnnouncedTrailer(const Header& h, Fn&& fn) {
  for (std::string_view v : h.ValuesOf(KnownHeader::kTrailer)) {
    ForEachListToken(v, [&](std::string_view k) { fn(CanonicalHeaderKey(k)); });
  }
}

// The trailers of a response being written: taken from its header when the header is
// committed, read from the same map once the body has ended.
class ResponseTrailers {
 public:
  // Notes the keys that `h` announces (those `keep` accepts, all without one) and whether it
  // holds prefixed keys already; either makes the response announce trailers.
  void Announce(const Header& h, bool (*keep)(std::string_view key) = nullptr) {
    ForEachAnnouncedTrailer(h, [&](std::string key) {
      if (keep == nullptr || keep(key)) {
        keys_.push_back(std::move(key));
      }
    });
    prefixed_ = false;
    for (const Header::Field& f : h.Fields()) {
      if (HasTrailerPrefix(f.Key)) {
        prefixed_ = true;
        break;
      }
    }
  }
  bool Any() const { return !keys_.empty() || prefixed_; }
  void Clear() {
    keys_.clear();
    prefixed_ = false;
  }
  // Calls fn(key, value) for each trailer field as `h` holds it at the end of the body: the
  // announced keys' values, then the prefixed fields under their canonical names.
  template <class Fn>
  void ForEach(const Header& h, Fn&& fn) const {
    for (const std::string& k : keys_) {
      for (std::string_view v : h.ValuesOf(k)) {
        fn(std::string_view(k), v);
      }
    }
    for (const Header::Field& f : h.Fields()) {
      if (HasTrailerPrefix(f.Key)) {
        std::string k = CanonicalHeaderKey(f.Key.substr(TrailerPrefix.size()));
        fn(std::string_view(k), f.Value);
      }
    }
  }

 private:
  std::vector<std::string> keys_;
  bool prefixed_ = false;
};

}  // namespace http
