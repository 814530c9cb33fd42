// The websocket test and the forwarded headers of outgoing requests.
#include <unistd.h>

#include <climits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "druvel/forward/forward.h"
#include "platform/base/net.h"

namespace druvel::forward {

namespace {

// Each of these fields has a slot of its own in a header map: no lookup by name.
constexpr http::KnownHeader kXForwardedProto = http::KnownHeader::kXForwardedProto;
constexpr http::KnownHeader kXForwardedFor = http::KnownHeader::kXForwardedFor;
constexpr http::KnownHeader kXForwardedHost = http::KnownHeader::kXForwardedHost;
constexpr http::KnownHeader kXForwardedPort = http::KnownHeader::kXForwardedPort;
constexpr http::KnownHeader kXForwardedServer = http::KnownHeader::kXForwardedServer;
constexpr http::KnownHeader kXRealIP = http::KnownHeader::kXRealIp;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether the comma list `value` has an element equal to `token` (lower case) once trimmed.
bool ListHasToken(std::string_view value, std::string_view token) {
  while (true) {
    const size_t comma = value.find(',');
    std::string_view el = value.substr(0, comma);
    while (!el.empty() && IsSpace(el.front())) {
      el.remove_prefix(1);
    }
    while (!el.empty() && IsSpace(el.back())) {
      el.remove_suffix(1);
    }
    if (http::EqualFold(el, token)) {
      return true;
    }
    if (comma == std::string_view::npos) {
      return false;
    }
    value.remove_prefix(comma + 1);
  }
}

// The port the client reached: the Host's, or the default of the scheme `proto` names.
std::string_view ForwardedPort(const http::Request& r, std::string_view proto) {
  if (auto hp = base::net::TrySplitHostPort(r.Host()); hp && !hp->second.empty()) {
    return hp->second;
  }
  if (proto == "https" || proto == "wss" || r.TLS != nullptr) {
    return "443";
  }
  return "80";
}

}  // namespace

bool IsWebsocketRequest(const http::Request& r) {
  return ListHasToken(r.Header.Get(http::KnownHeader::kConnection), "upgrade") &&
         ListHasToken(r.Header.Get(http::KnownHeader::kUpgrade), "websocket");
}

std::string Hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "localhost";
  }
  return name;
}

void HeaderRewriter::Rewrite(http::Request& r) const {
  http::Header& h = r.Header;
  if (!TrustForwardHeader) {
    for (http::KnownHeader name : {kXForwardedProto, kXForwardedFor, kXForwardedHost,
                                   kXForwardedPort, kXForwardedServer, kXRealIP}) {
      h.Del(name);
    }
  }
  const bool websocket = IsWebsocketRequest(r);
  // The new values are gathered first and set together: their lines are built in one block.
  http::Header::KnownValue edits[6];
  size_t n = 0;
  std::string xff;

  if (auto hp = base::net::TrySplitHostPort(r.RemoteAddr)) {
    std::string_view clientIP = hp->first;
    if (size_t zone = clientIP.find('%'); zone != std::string_view::npos) {
      clientIP = clientIP.substr(0, zone);
    }
    if (websocket) {
      // Plain HTTP requests get this from the reverse proxy.
      h.ForEachValue(kXForwardedFor, [&](std::string_view v) {
        xff += v;
        xff += ", ";
      });
      xff += clientIP;
      edits[n++] = {kXForwardedFor, xff};
    }
    if (h.Get(kXRealIP).empty()) {
      edits[n++] = {kXRealIP, clientIP};
    }
  }

  std::string_view proto = h.Get(kXForwardedProto);
  bool setProto = false;
  if (proto.empty()) {
    proto = r.TLS != nullptr ? "https" : "http";
    setProto = true;
  }
  if (websocket) {
    proto = proto == "https" ? "wss" : "ws";
    setProto = true;
  }
  if (setProto) {
    edits[n++] = {kXForwardedProto, proto};
  }
  if (h.Get(kXForwardedPort).empty()) {
    edits[n++] = {kXForwardedPort, ForwardedPort(r, proto)};
  }
  if (h.Get(kXForwardedHost).empty() && !r.Host().empty()) {
    edits[n++] = {kXForwardedHost, r.Host()};
  }
  if (!Hostname.empty()) {
    edits[n++] = {kXForwardedServer, Hostname};
  }
  h.SetLines(std::span(edits, n));
}

}  // namespace druvel::forward
