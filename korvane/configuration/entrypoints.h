// Entry points: named listening addresses with their TLS, redirect, authentication, white-list,
// compression, PROXY-protocol and forwarded-header options, also given on the command line as
// one word list each ("Name:https Address::443 TLS:cert,key").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvane/tls/certificate.h"
#include "korvane/types/dynamic.h"
#include "platform/reflect/reflect.h"

namespace korvane::configuration {

struct ProxyProtocol {
  bool Insecure = false;  // accept the PROXY protocol from any peer
  reflect::List<std::string> TrustedIPs;
  bool operator==(const ProxyProtocol&) const = default;
};
REFLECT_DECLARE(ProxyProtocol);

struct ForwardedHeaders {
  bool Insecure = false;  // trust X-Forwarded headers from any peer
  reflect::List<std::string> TrustedIPs;
  bool operator==(const ForwardedHeaders&) const = default;
};
REFLECT_DECLARE(ForwardedHeaders);

struct EntryPoint {
  std::string Address;  // host:port
  std::optional<tls::TLS> TLS;
  std::optional<types::Redirect> Redirect;
  std::optional<types::Auth> Auth;
  reflect::List<std::string> WhitelistSourceRange;  // older form of WhiteList
  std::optional<types::WhiteList> WhiteList;
  bool Compress = false;
  std::optional<configuration::ProxyProtocol> ProxyProtocol;
  std::optional<configuration::ForwardedHeaders> ForwardedHeaders;
  bool operator==(const EntryPoint&) const = default;
};
REFLECT_DECLARE(EntryPoint);

// Entry-point name -> entry point.
class EntryPoints : public reflect::Map<std::optional<EntryPoint>> {
 public:
  using Map::Map;
  // Parses one definition in the word syntax and stores it under its Name (replacing one of the
  // same name). Only a malformed certificate list fails ("bad certificates format: %s"); the map
  // is then unchanged.
  base::Status Set(std::string_view definition);
  std::string String() const;  // "map[http https]": the names, not the entries
  const EntryPoints& Get() const { return *this; }
  void SetValue(EntryPoints v) { *this = std::move(v); }
  static std::string_view Type() { return "entrypoints"; }
};

// The entry points of frontends that name none.
class DefaultEntryPoints : public reflect::List<std::string> {
 public:
  using List::List;
  // Splits at every "," and appends each piece, empty ones too.
  base::Status Set(std::string_view text);
  std::string String() const;  // joined with ","
  const DefaultEntryPoints& Get() const { return *this; }
  void SetValue(DefaultEntryPoints v) { *this = std::move(v); }
  static std::string_view Type() { return "defaultentrypoints"; }
};

}  // namespace korvane::configuration
