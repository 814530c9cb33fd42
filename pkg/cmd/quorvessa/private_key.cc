#include "pkg/cmd/quorvessa/private_key.h"

#include "korvane/tls/certificate.h"
#include "platform/base/encoding.h"
#include "platform/base/fmt.h"

namespace quorvessa::cmd::quorvessa {

namespace {

// The base64 form of the dashes that open a PEM block.
constexpr std::string_view kBase64PEMStart = "LS0tLS";

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The first line of `data` without its line end and trailing blanks, and what follows it.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  size_t nl = data.find('\n');
  std::string_view line = data.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return {line, rest};
}

}  // namespace

bool firstPEMBlock(std::string_view data, std::string& der) {
  std::string_view rest = data;
  while (true) {
    if (rest.starts_with(kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else if (size_t at = rest.find(std::string("\n").append(kBegin)); at != rest.npos) {
      rest.remove_prefix(at + 1 + kBegin.size());
    } else {
      return false;
    }
    auto [typeLine, afterType] = getLine(rest);
    if (!typeLine.ends_with(kDashes)) {
      continue;
    }
    std::string_view type = typeLine.substr(0, typeLine.size() - kDashes.size());
    std::string_view body = afterType;
    // Header lines ("Proc-Type: 4,ENCRYPTED") come before the base64 text.
    while (!body.empty()) {
      auto [line, next] = getLine(body);
      if (line.find(':') == std::string_view::npos) {
        break;
      }
      body = next;
    }
    size_t end = body.starts_with(kEnd) ? 0 : body.find(std::string("\n").append(kEnd));
    if (end == std::string_view::npos) {
      continue;
    }
    std::string_view trailer = body.substr(end == 0 ? 0 : end + 1);
    trailer.remove_prefix(kEnd.size());
    auto [endLine, unused] = getLine(trailer);
    if (endLine != std::string(type).append(kDashes)) {
      continue;
    }
    std::string text;
    for (char c : body.substr(0, end)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        text.push_back(c);
      }
    }
    auto decoded = base::base64::StdEncoding.DecodeString(text);
    if (!decoded) {
      continue;
    }
    der = std::move(*decoded);
    return true;
  }
}

base::Result<std::string> decodePrivateKey(std::string content) {
  if (content.size() >= kBase64PEMStart.size() && content.starts_with(kBase64PEMStart)) {
    return base::NewError("received base64 PEM private key, expecting PEM or PEM contents");
  }
  std::string der;
  if (firstPEMBlock(content, der)) {
    return der;
  }
  return content;
}

base::Result<std::string> readPrivateKey(const std::string& option) {
  auto content = korvane::tls::FileOrContent(option).Read();
  if (!content) {
    return base::Errorf("unable to read private key content: %v", content.error());
  }
  return decodePrivateKey(std::move(*content));
}

}  // namespace quorvessa::cmd::quorvessa
