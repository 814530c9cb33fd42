/*
 * Formats a request as a pointer to a record of named fields, with the credentials in its header
 * and trailer fields replaced by a fixed text. Masking works on a copy, so the request itself
 * keeps its values.
 */
#include "korvane/middlewares/printed_request.h"

#include <map>
#include <string>
#include <vector>

namespace korvane::middlewares {

namespace {

using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The map sorts the names, which makes the output independent of arrival order; fields that share
// a key keep their order within its list.
HeaderMap Masked(const http::Header& h) {
  HeaderMap out;
  for (const http::Header::Field& f : h.Fields()) {
    const bool secret = f.Known == http::KnownHeader::kProxyAuthorization ||
                        f.Known == http::KnownHeader::kCookie ||
                        http::EqualFold(f.Key, "Authorization");
    // Masks value by value, so two cookie fields under one key print as two "xxxxx" entries.
    out[std::string(f.Key)].emplace_back(secret ? "xxxxx" : std::string(f.Value));
  }
  return out;
}

}  // namespace

void GoFormat(base::Formatter& f, const PrintedRequest& p) {
  const http::Request& r = p.r;
  f.WriteRaw("&");
  f.BeginRecord();
  f.Field("Method", r.Method());
  f.Field("URL", r.URL().String());
  f.Field("Proto", r.Proto());
  f.Field("ProtoMajor", r.ProtoMajor());
  f.Field("ProtoMinor", r.ProtoMinor());
  f.Field("Header", Masked(r.Header));
  f.Field("ContentLength", r.ContentLength);
  f.Field("TransferEncoding", r.TransferEncoding);
  f.Field("Close", r.Close);
  f.Field("Host", r.Host());
  f.Field("Trailer", Masked(r.Trailer));
  f.Field("RemoteAddr", r.RemoteAddr);
  f.Field("RequestURI", r.RequestURI());
  // Tested before use, as a request without TLS has no details to read.
  if (r.TLS) {
    f.Field("TLS", base::Sprintf("&{Version:%d HandshakeComplete:%t ServerName:%s "
                                 "NegotiatedProtocol:%s}",
                                 r.TLS->Version, r.TLS->HandshakeComplete, r.TLS->ServerName,
                                 r.TLS->NegotiatedProtocol));
  } else {
    f.Field("TLS", std::string("<nil>"));
  }
  f.EndRecord();
}

}  // namespace korvane::middlewares
