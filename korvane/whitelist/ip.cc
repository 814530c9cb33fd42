/*
 * Turns address and range texts into one 16-byte form and decides from it whether a client is on a
 * list. NewIP sorts each entry into single addresses or networks, and nothing changes the list
 * after that. IsAuthorized tries the forwarded entries first, if they are enabled and the peer may
 * supply them, and then the peer itself, sending each through contains and ContainsIP. IPv4 is
 * stored under the mapped prefix throughout, so comparing and masking need no case for the address
 * family.
 */
#include "korvane/whitelist/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/base/net.h"
#include "platform/base/strings.h"

namespace korvane::whitelist {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsV4Mapped(const Address& a) {
  return std::memcmp(a.bytes.data(), kV4InV6Prefix.data(), kV4InV6Prefix.size()) == 0;
}

// `text` with a terminating NUL in `buf`, or null when it does not fit.
template <size_t N>
const char* Terminated(std::string_view text, char (&buf)[N]) {
  // inet_pton reads up to the first NUL, so a text with a NUL inside would otherwise be accepted
  // for its front part alone. The longest text that fits is N - 1 characters.
  if (text.size() >= N || text.find('\0') != std::string_view::npos) {
    return nullptr;
  }
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  return buf;
}

std::optional<Address> ParseV4(std::string_view text) {
  char buf[INET_ADDRSTRLEN];
  const char* s = Terminated(text, buf);
  in_addr v4{};
  if (s == nullptr || inet_pton(AF_INET, s, &v4) != 1) {
    return std::nullopt;
  }
  Address a;
  std::memcpy(a.bytes.data(), kV4InV6Prefix.data(), kV4InV6Prefix.size());
  // inet_pton writes network byte order, so the four bytes go unchanged into positions 12 to 15.
  std::memcpy(a.bytes.data() + 12, &v4, 4);
  return a;
}

std::optional<Address> ParseV6(std::string_view text) {
  char buf[INET6_ADDRSTRLEN];
  const char* s = Terminated(text, buf);
  Address a;
  if (s == nullptr || inet_pton(AF_INET6, s, a.bytes.data()) != 1) {
    return std::nullopt;
  }
  return a;
}

Address Masked(const Address& a, int prefix) {
  Address out;
  for (int i = 0; i < 16; i++) {
    // The clamp gives the number of prefix bits that fall in byte i. For prefix 12, byte 0 keeps 8
    // bits, byte 1 keeps 4 (mask 0xf0) and later bytes keep none.
    const int bits = std::clamp(prefix - 8 * i, 0, 8);
    const auto mask = static_cast<uint8_t>(bits == 0 ? 0 : 0xff << (8 - bits));
    out.bytes[static_cast<size_t>(i)] = a.bytes[static_cast<size_t>(i)] & mask;
  }
  return out;
}

}  // namespace

std::string Address::String() const {
  char out[base::net::kMaxIPText];
  if (IsV4Mapped(*this)) {
    return std::string(out, base::net::FormatIPv4(bytes.data() + 12, out));
  }
  return std::string(out, base::net::FormatIPv6(bytes.data(), out));
}

std::optional<Address> parseIP(std::string_view text) {
  if (auto a = ParseV4(text)) {
    return a;
  }
  // A text without a colon cannot be IPv6, so the second parse is skipped.
  if (text.find(':') == std::string_view::npos) {
    return std::nullopt;
  }
  return ParseV6(text);
}

// Compares with a base whose host bits must already be cleared, as ParseCIDR leaves it; a base
// with host bits set would match nothing.
bool Network::Contains(const Address& a) const { return Masked(a, prefix) == base; }

std::string Network::String() const {
  if (IsV4Mapped(base) && prefix >= 96) {
    return base::Sprintf("%s/%d", base.String(), prefix - 96);
  }
  return base::Sprintf("%s/%d", base.String(), prefix);
}

base::Result<Network> ParseCIDR(std::string_view text) {
  auto invalid = [&] { return base::Errorf("invalid CIDR address: %s", text); };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return invalid();
  }
  std::string_view addr = text.substr(0, slash);
  std::string_view len = text.substr(slash + 1);
  int bits = 128;
  int offset = 0;
  std::optional<Address> a = ParseV4(addr);
  if (a) {
    bits = 32;
    offset = 96;
  } else {
    a = ParseV6(addr);
  }
  if (!a || len.empty()) {
    return invalid();
  }
  int n = 0;
  for (char c : len) {
    // Testing n before it grows keeps a long run of digits from overflowing. The last digit is not
    // covered by this test, so "33" for IPv4 is caught by the check after the loop.
    if (c < '0' || c > '9' || n > bits) {
      return invalid();
    }
    n = n * 10 + (c - '0');
  }
  if (n > bits) {
    return invalid();
  }
  return Network{Masked(*a, n + offset), n + offset};
}

base::Result<TrustedPeers> NewTrustedPeers(bool insecure,
                                           const std::vector<std::string>& trustedIPs) {
  // Returns a null pointer, which TrustsForwarder reads as every peer; an empty list object means
  // the opposite.
  if (insecure) {
    return TrustedPeers();
  }
  if (trustedIPs.empty()) {
    // Built directly: NewIP refuses an empty list, and here it means "nobody".
    return std::shared_ptr<const IP>(new IP());
  }
  auto ip = IP::NewIP(trustedIPs, false, false);
  if (!ip) {
    return ip.error();
  }
  return std::make_shared<const IP>(std::move(*ip));
}

base::Result<IP> IP::NewIP(const std::vector<std::string>& entries, bool insecure,
                           bool useXForwardedFor, TrustedPeers trusted) {
  if (entries.empty() && !insecure) {
    return base::NewError("no white list provided");
  }
  IP ip;
  ip.insecure_ = insecure;
  ip.useXForwardedFor_ = useXForwardedFor;
  ip.trusted_ = std::move(trusted);
  // Entries are not read for an insecure list, so even unparsable ones are accepted and both
  // vectors stay empty.
  if (insecure) {
    return ip;
  }
  for (const std::string& entry : entries) {
    // A plain address is tried first. ParseCIDR requires a slash, so an entry that is neither is
    // reported as an invalid CIDR address.
    if (auto a = parseIP(entry)) {
      ip.whiteListsIPs_.push_back(*a);
      continue;
    }
    auto n = ParseCIDR(entry);
    if (!n) {
      return base::Errorf("parsing CIDR white list %s: %v", entry, n.error());
    }
    ip.whiteListsNet_.push_back(*n);
  }
  return ip;
}

bool IP::ContainsIP(const Address& a) const {
  if (insecure_) {
    return true;
  }
  for (const Address& w : whiteListsIPs_) {
    if (w == a) {
      return true;
    }
  }
  for (const Network& n : whiteListsNet_) {
    if (n.Contains(a)) {
      return true;
    }
  }
  return false;
}

base::Result<bool> IP::contains(std::string_view text) const {
  auto a = parseIP(text);
  if (!a) {
    return base::Errorf("unable to parse address: %s: %s", text,
                        base::Sprintf("can't parse IP from address %s", text));
  }
  return ContainsIP(*a);
}

bool IP::TrustsForwarder(std::string_view remoteAddr) const {
  if (!trusted_) {
    return true;
  }
  // Once a trust list is set, a peer address that does not split into host and port, or whose host
  // does not parse, counts as untrusted.
  auto hp = base::net::TrySplitHostPort(remoteAddr);
  if (!hp) {
    return false;
  }
  auto a = parseIP(hp->first);
  return a && trusted_->ContainsIP(*a);
}

// Accepts on the first listed address, and returns an error either for a text that is no address
// or when nothing matched.
base::Status IP::IsAuthorized(const http::Request& r) const {
  if (insecure_) {
    return base::Ok();
  }
  // Collects the rejected entries in the order they were tried, for the final message.
  std::string tried;
  if (useXForwardedFor_ && TrustsForwarder(r.RemoteAddr)) {
    for (std::string_view value : r.Header.ValuesOf(http::KnownHeader::kXForwardedFor)) {
      while (true) {
        // Without a further comma the substring runs to the end of the value, and the loop stops
        // after that part.
        const size_t comma = value.find(',');
        std::string_view part = base::strings::TrimSpace(value.substr(0, comma));
        std::string_view host = part;
        if (auto hp = base::net::TrySplitHostPort(part)) {
          host = hp->first;
        }
        auto ok = contains(host);
        // An entry that is no address, an empty one included, ends the check with an error, even
        // if a later entry or the peer is listed.
        if (!ok) {
          return ok.error();
        }
        if (*ok) {
          return base::Ok();
        }
        tried.append(part).append(", ");
        if (comma == std::string_view::npos) {
          break;
        }
        value.remove_prefix(comma + 1);
      }
    }
  }
  // Reached when forwarded entries are not consulted or none of them is listed. The peer must
  // carry a port here, otherwise the split error is returned.
  auto hp = base::net::SplitHostPort(r.RemoteAddr);
  if (!hp) {
    return hp.error();
  }
  auto ok = contains(hp->first);
  if (!ok) {
    return ok.error();
  }
  if (*ok) {
    return base::Ok();
  }
  tried.append(r.RemoteAddr);
  return base::Errorf("%q matched none of the white list", tried);
}

void GoFormat(base::Formatter& f, const IP& ip) {
  std::vector<std::string> ips;
  for (const Address& a : ip.whiteListsIPs_) {
    ips.push_back(a.String());
  }
  std::vector<std::string> nets;
  for (const Network& n : ip.whiteListsNet_) {
    nets.push_back(n.String());
  }
  f.WriteRaw(base::Sprintf("&{%v %v %t %t}", ips, nets, ip.insecure_, ip.useXForwardedFor_));
}

}  // namespace korvane::whitelist
