// The transport's proxy settings: Go's HTTP_PROXY, HTTPS_PROXY and NO_PROXY rules.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <cstdlib>

#include "platform/base/net.h"
#include "platform/http/client/client_internal.h"

namespace http {

namespace asio = boost::asio;

namespace {

// The upper-case variable wins only when it is set and not empty, so HTTP_PROXY="" still falls
// through to http_proxy. With neither set the result is an empty string, which ParseProxy reads as
// no proxy.
std::string Getenv2(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') {
    return v;
  }
  if (const char* v = std::getenv(lower); v != nullptr) {
    return v;
  }
  return {};
}

std::optional<URL> ParseProxy(std::string_view proxy) {
  if (proxy.empty()) {
    return std::nullopt;
  }
  auto u = Parse(proxy);
  if (!u || (u->Scheme != "http" && u->Scheme != "https" && u->Scheme != "socks5")) {
    if (auto withScheme = Parse(std::string("http://") + std::string(proxy)); withScheme) {
      return *withScheme;
    }
  }
  if (!u) {
    return std::nullopt;
  }
  return *u;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Entries are lowered here and compared byte by byte, so `host` must come in lower case already,
// as ProxyFor passes it. The first entry that matches decides; empty ones, as in "a,,b", are
// skipped.
bool NoProxyMatches(std::string_view noProxy, const std::string& host, std::string_view port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  bool isIP = !ec;
  std::string_view rest = noProxy;
  while (true) {
    size_t comma = rest.find(',');
    std::string p = ToLowerASCII(TrimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!p.empty()) {
      if (p == "*") {
        return true;
      }
      if (p.find('/') != std::string::npos) {
        boost::system::error_code nec;
        if (p.find(':') != std::string::npos) {
          auto net = asio::ip::make_network_v6(p, nec);
          if (!nec && isIP && ip.is_v6()) {
            auto hosts = net.hosts();
            if (hosts.find(ip.to_v6()) != hosts.end() || net.network() == ip.to_v6()) {
              return true;
            }
          }
        } else {
          auto net = asio::ip::make_network_v4(p, nec);
          if (!nec && isIP && ip.is_v4()) {
            uint32_t mask = net.netmask().to_uint();
            if ((ip.to_v4().to_uint() & mask) == (net.network().to_uint() & mask)) {
              return true;
            }
          }
        }
        // An entry that parsed as a network is finished with here, matched or not. One that did
        // not parse goes on and is treated as a host.
        if (!nec) {
          if (comma == std::string_view::npos) {
            break;
          }
          continue;
        }
      }
      std::string phost, pport;
      if (auto hp = base::net::SplitHostPort(p)) {
        phost = std::string(hp->first);
        pport = std::string(hp->second);
        // An entry such as ":80" names no host and matches nothing; leaving here also keeps
        // front() and back() below off an empty string.
        if (phost.empty()) {
          if (comma == std::string_view::npos) {
            break;
          }
          continue;
        }
        if (phost.front() == '[' && phost.back() == ']') {
          phost = phost.substr(1, phost.size() - 2);
        }
      } else {
        phost = p;
      }
      boost::system::error_code pec;
      auto pip = asio::ip::make_address(phost, pec);
      if (!pec) {
        // Addresses are compared by value and not as text, so two spellings of one IPv6 address
        // are equal. An entry without a port covers every port.
        if (isIP && pip == ip && (pport.empty() || pport == port)) {
          return true;
        }
      } else if (!phost.empty()) {
        if (phost.starts_with("*.")) {
          phost = phost.substr(1);
        }
        bool matchHost = false;
        // Without a leading dot the entry covers the domain and its subdomains: "example.com"
        // becomes ".example.com" and matchHost also admits the bare name. The added dot keeps
        // "notexample.com" out. ".example.com" and "*.example.com" cover subdomains only.
        if (phost.front() != '.') {
          matchHost = true;
          phost = "." + phost;
        }
        if ((host.ends_with(phost) || (matchHost && host == phost.substr(1))) &&
            (pport.empty() || pport == port)) {
          return true;
        }
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
  }
  return false;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.HTTPProxy = Getenv2("HTTP_PROXY", "http_proxy");
  c.HTTPSProxy = Getenv2("HTTPS_PROXY", "https_proxy");
  c.NoProxy = Getenv2("NO_PROXY", "no_proxy");
  const char* rm = std::getenv("REQUEST_METHOD");
  // A CGI server passes the request's method in REQUEST_METHOD and its headers as HTTP_ variables,
  // so there a request header "Proxy" would show up as HTTP_PROXY.
  c.CGI = rm != nullptr && *rm != '\0';
  return c;
}

namespace {

// The proxy for `u` under `c`, given the proxy of its scheme (parsed from c's settings).
base::Result<std::optional<URL>> ProxyFor(const ProxyConfig& c, const URL& u,
                                          std::optional<URL> proxy) {
  if (!proxy) {
    return std::nullopt;
  }
  // The refusal needs a proxy to be set, and it comes before the localhost and NoProxy exceptions,
  // so those do not lift it. https requests are unaffected.
  if (u.Scheme == "http" && c.CGI) {
    return base::Error(
        "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
  }
  const auto [rawHost, port] =
      base::net::SplitHostPortOr(u.Host, u.Scheme == "https" ? "443" : "80");
  const std::string host = ToLowerASCII(TrimSpace(rawHost));
  if (host == "localhost") {
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_loopback()) {
    return std::nullopt;
  }
  if (NoProxyMatches(c.NoProxy, host, port)) {
    return std::nullopt;
  }
  return proxy;
}

}  // namespace

// The setting is parsed on each call; ProxyFromEnvironment keeps the parsed form instead.
base::Result<std::optional<URL>> ProxyConfig::ProxyForURL(const URL& u) const {
  std::optional<URL> proxy;
  if (u.Scheme == "https") {
    proxy = ParseProxy(HTTPSProxy);
  } else if (u.Scheme == "http") {
    proxy = ParseProxy(HTTPProxy);
  }
  return ProxyFor(*this, u, std::move(proxy));
}

// The settings are read and their proxies parsed once; without a proxy there is no function,
// so that a request asks nothing at all.
ProxyFunc ProxyFromEnvironment() {
  struct Settings {
    // `config` must stay the first member: the two below are initialised from it in order of
    // declaration.
    ProxyConfig config = ProxyConfig::FromEnvironment();
    std::optional<URL> http = ParseProxy(config.HTTPProxy);
    std::optional<URL> https = ParseProxy(config.HTTPSProxy);
  };
  // Initialised once, on the first call; later changes to the environment have no effect. The
  // function returned below reads it without a capture because it has static storage.
  static const Settings env;
  if (!env.http && !env.https) {
    return nullptr;
  }
  return [](const Request& r) -> base::Result<std::optional<URL>> {
    const URL& u = r.URL();
    if (u.Scheme == "https") {
      return ProxyFor(env.config, u, env.https);
    }
    if (u.Scheme == "http") {
      return ProxyFor(env.config, u, env.http);
    }
    return std::nullopt;
  };
}

// The same proxy is given for every request: neither NoProxy nor the localhost exception applies
// here.
ProxyFunc ProxyURL(URL proxy) {
  return [proxy = std::move(proxy)](const Request&) -> base::Result<std::optional<URL>> {
    return std::optional<URL>(proxy);
  };
}

}  // namespace http
