// The JSON form of a request that debug lines carry in their "Request" field. Credentials in
// headers are masked; build it only when debug logging is on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/core/request.h"

namespace druvel::utils {

struct SerializableHttpRequest {
  std::string Method;
  http::URL URL;
  std::string Proto;
  int ProtoMajor = 0;
  int ProtoMinor = 0;
  std::map<std::string, std::vector<std::string>> Header;
  int64_t ContentLength = 0;
  std::string Host;
  std::string RemoteAddr;
  std::string RequestURI;

  // One JSON object with the keys in field order; TransferEncoding, Form, PostForm,
  // MultipartForm, Trailer and TLS are written as null.
  std::string ToJson() const;
};

// "null" for an absent request.
std::string DumpHttpRequest(const http::Request* r);
inline std::string DumpHttpRequest(const http::Request& r) { return DumpHttpRequest(&r); }

// The debug lines around a middleware's ServeHTTP: "<prefix>begin ServeHttp on request" when
// made and "<prefix>completed ServeHttp on request" when the request leaves, however it leaves,
// each with the request dump in "Request". Nothing is built below debug level.
class ServeTrace {
 public:
  ServeTrace(std::string_view prefix, const http::Request& r);
  ~ServeTrace();
  ServeTrace(const ServeTrace&) = delete;
  ServeTrace& operator=(const ServeTrace&) = delete;

 private:
  std::string_view prefix_;
  const http::Request& r_;
  bool enabled_;
};

}  // namespace druvel::utils
