// The source of a request that rate and connection limits key on, and what the request costs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/core/request.h"

namespace druvel::utils {

struct Source {
  std::string Token;   // names the source
  int64_t Amount = 1;  // what the request counts for
};

class SourceExtractor {
 public:
  virtual ~SourceExtractor() = default;
  virtual base::Result<Source> Extract(const http::Request& r) const = 0;
};

using SourceExtractorPtr = std::shared_ptr<const SourceExtractor>;

// A function used as an extractor; every extractor NewExtractor builds is one.
class ExtractorFunc final : public SourceExtractor {
 public:
  using Fn = std::function<base::Result<Source>(const http::Request&)>;
  explicit ExtractorFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Result<Source> Extract(const http::Request& r) const override { return fn_(r); }

 private:
  Fn fn_;
};

// "client.ip" (the peer's address without its port), "request.host", or "request.header.<Name>"
// (the header's first value, empty when absent); names are case-sensitive.
base::Result<SourceExtractorPtr> NewExtractor(std::string_view variable);

// The address part of a remote address: "10.0.0.7:51234" gives "10.0.0.7", "[2001:db8::1]:443"
// gives "2001:db8::1".
std::string_view RemoteIP(std::string_view remoteAddr);

}  // namespace druvel::utils
