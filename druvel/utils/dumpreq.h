// The JSON form of a request that debug lines carry in their "Request" field. Credentials in
// headers are masked; build it only when debug logging is on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/http/request.h"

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

}  // namespace druvel::utils
