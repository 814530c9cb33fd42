// korvane/whitelist: lists of client addresses and networks, and whether a request or an address
// belongs to one. The white-list middleware rejects requests outside its list; the proxy server
// also asks a list whether a peer may send a PROXY-protocol header and whether a request's
// X-Forwarded headers are trusted.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fmt.h"
#include "platform/http/core/request.h"

namespace korvane::whitelist {

// An IPv4 or IPv6 address; IPv4 addresses are held in their IPv4-mapped IPv6 form, so that both
// spellings of one address compare equal.
struct Address {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Address&) const = default;
  // Dotted decimal for IPv4 (also when it came IPv4-mapped), the shortest colon form otherwise.
  std::string String() const;
};

// A dotted-decimal IPv4 or a colon-notation IPv6 address (the IPv4-mapped form included, no
// zone), or none.
std::optional<Address> parseIP(std::string_view text);

// A base address with its prefix length (in the IPv6 sense: 96 more for an IPv4 range).
struct Network {
  Address base;  // host bits cleared
  int prefix = 0;
  bool Contains(const Address& a) const;
  std::string String() const;  // "10.0.0.0/8"
};

// "address/length"; host bits set in the address are ignored. Fails with "invalid CIDR address:
// <text>".
base::Result<Network> ParseCIDR(std::string_view text);

class IP;
// The peers whose X-Forwarded-For entries count; null trusts every peer.
using TrustedPeers = std::shared_ptr<const IP>;

// The peers an entry point's forwarded-header settings trust: every peer with `insecure`, none
// when `trustedIPs` is empty, otherwise those of the list (whose entries must parse).
base::Result<TrustedPeers> NewTrustedPeers(bool insecure,
                                           const std::vector<std::string>& trustedIPs);

// Immutable once built; shared by every request and connection.
class IP {
 public:
  // Fails with "no white list provided" for no entries unless `insecure`, and with "parsing CIDR
  // white list %s: %v" for an entry that is neither an address nor a range. With
  // `useXForwardedFor`, the entries of X-Forwarded-For are tried before the peer address, but
  // only for requests whose peer `trusted` holds (every peer when it is null).
  static base::Result<IP> NewIP(const std::vector<std::string>& entries, bool insecure,
                                bool useXForwardedFor, TrustedPeers trusted = nullptr);

  // Nothing when the request belongs to the list, otherwise why not.
  base::Status IsAuthorized(const http::Request& r) const;
  bool ContainsIP(const Address& a) const;
  // Whether the address written in `text` belongs; an error when it is no address.
  base::Result<bool> contains(std::string_view text) const;

  bool insecure() const { return insecure_; }
  bool useXForwardedFor() const { return useXForwardedFor_; }

  // "&{[addresses] [networks] insecure useXForwardedFor}".
  friend void GoFormat(base::Formatter& f, const IP& ip);

 private:
  friend base::Result<TrustedPeers> NewTrustedPeers(bool, const std::vector<std::string>&);
  IP() = default;
  // Whether the X-Forwarded-For entries of a request from `remoteAddr` count.
  bool TrustsForwarder(std::string_view remoteAddr) const;

  std::vector<Address> whiteListsIPs_;
  std::vector<Network> whiteListsNet_;
  bool insecure_ = false;
  bool useXForwardedFor_ = false;
  TrustedPeers trusted_;
};

}  // namespace korvane::whitelist
