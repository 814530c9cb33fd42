// Content sniffing for responses written without a Content-Type (the WHATWG algorithm as Go's
// http.DetectContentType applies it to at most the first 512 bytes).
#pragma once

#include <string_view>

namespace http {

inline constexpr size_t kSniffLen = 512;

// A MIME type for `data`; "application/octet-stream" when nothing matches.
std::string_view DetectContentType(std::string_view data);

}  // namespace http
