// Custom request and response headers of a frontend: a non-empty value becomes the only value
// of the header, an empty value removes it. The request side runs in the frontend's chain, the
// response side in the proxy server's response modifier.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/middlewares/chain/chain.h"
#include "korvane/types/dynamic.h"

namespace korvane::middlewares {

struct HeaderOptions {
  std::map<std::string, std::string> CustomRequestHeaders;
  std::map<std::string, std::string> CustomResponseHeaders;
};

class HeaderStruct final : public ChainedHandler {
 public:
  explicit HeaderStruct(const HeaderOptions& opt);

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;
  void ModifyRequestHeaders(http::Request& r) const;
  // Never fails.
  base::Status ModifyResponseHeaders(http::Response& res) const;

 private:
  // A header of the options, its name in canonical form and its slot looked up once.
  struct Entry {
    std::string name;
    http::KnownHeader known;
    std::string value;
  };
  static std::vector<Entry> Entries(const std::map<std::string, std::string>& m);
  static void Apply(const std::vector<Entry>& entries, http::Header& h);

  std::vector<Entry> request_;
  std::vector<Entry> response_;
};

// The custom headers of a frontend's Headers record, or null when it defines none.
std::shared_ptr<HeaderStruct> NewHeaderFromStruct(const std::optional<types::Headers>& headers);

}  // namespace korvane::middlewares
