// How the key-value tree below the root is read: the key readers (a missing key gives the
// reader's default, a value that does not parse is logged and gives it too, any other store
// failure aborts the build by throwing StoreFailure), the section builders that make the records
// of the dynamic configuration from the keys below a backend, frontend or the root, and the
// function map through which the key-value template reaches them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/provider/kv/provider.h"
#include "korvane/tls/certificate.h"
#include "korvane/types/dynamic.h"
#include "platform/tmpl/value.h"

namespace korvane::provider::kv {

// A store failure other than a missing key: it ends the build it happened in.
class StoreFailure : public std::runtime_error {
 public:
  explicit StoreFailure(base::Error err)
      : std::runtime_error(err.Message()), err_(std::move(err)) {}
  const base::Error& error() const { return err_; }

 private:
  base::Error err_;
};

// Key parts are joined without separator into one key.
using Parts = std::vector<std::string>;

// The readers of one provider, bound to its client and store type. Every call is one store
// request or a few; nothing is cached.
class Reader {
 public:
  explicit Reader(const Provider& p) : p_(p) {}

  std::string get(std::string_view defaultValue, const Parts& keys) const;
  bool getBool(bool defaultValue, const Parts& keys) const;
  int32_t getInt(int32_t defaultValue, const Parts& keys) const;
  int64_t getInt64(int64_t defaultValue, const Parts& keys) const;
  // The sorted full keys of the distinct children.
  std::vector<std::string> list(const Parts& keys) const;
  bool hasPrefix(const Parts& keys) const;
  std::vector<std::string> splitGet(const Parts& keys) const;
  std::vector<std::string> getSlice(const Parts& keys) const;
  std::vector<std::string> getList(const Parts& keys) const;
  reflect::Map<std::string> getMap(const Parts& keys) const;

  // Backend sections.
  std::optional<types::CircuitBreaker> getCircuitBreaker(const std::string& rootPath) const;
  std::optional<types::ResponseForwarding> getResponseForwarding(const std::string& rootPath) const;
  types::LoadBalancer getLoadBalancer(const std::string& rootPath) const;
  bool getSticky(const std::string& rootPath) const;
  std::optional<types::MaxConn> getMaxConn(const std::string& rootPath) const;
  std::optional<types::HealthCheck> getHealthCheck(const std::string& rootPath) const;
  std::optional<types::Buffering> getBuffering(const std::string& rootPath) const;
  reflect::Map<types::Server> getServers(const std::string& rootPath) const;

  // Frontend sections.
  bool getPassHostHeader(const std::string& rootPath) const;
  std::optional<types::TLSClientHeaders> getTLSClientCert(const std::string& rootPath) const;
  std::optional<types::Auth> getAuth(const std::string& rootPath) const;
  std::optional<types::WhiteList> getWhiteList(const std::string& rootPath) const;
  std::optional<types::Redirect> getRedirect(const std::string& rootPath) const;
  reflect::Map<std::optional<types::ErrorPage>> getErrorPages(const std::string& rootPath) const;
  std::optional<types::RateLimit> getRateLimit(const std::string& rootPath) const;
  std::optional<types::Headers> getHeaders(const std::string& rootPath) const;
  reflect::Map<types::Route> getRoutes(const std::string& rootPath) const;

  // The TLS entries below `rootPath` + "/tls/".
  reflect::List<std::optional<tls::Configuration>> getTLSSection(const std::string& rootPath) const;

 private:
  types::Basic getAuthBasic(const std::string& rootPath) const;
  types::Digest getAuthDigest(const std::string& rootPath) const;
  types::Forward getAuthForward(const std::string& rootPath) const;
  std::optional<types::TLSCLientCertificateDNInfos> getDNInfos(const std::string& key) const;

  const Provider& p_;
};

// The text after the last "/" of `key`; the whole key when it has none.
std::string Last(std::string_view key);

// `text` with TOML basic-string escapes: backslash, double quote and every control character.
// Valid between the quotes of a basic string and of a multi-line basic string alike.
std::string tomlEscape(std::string_view text);

// The template functions, bound to `p` for one build: the readers and builders above under
// their template names, plus "tomlEscape" for the stored template.
tmpl::FuncMap funcMap(const Provider& p);

}  // namespace korvane::provider::kv
