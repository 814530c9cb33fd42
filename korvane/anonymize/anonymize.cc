#include "korvane/anonymize/anonymize.h"

#include <re2/re2.h>

#include "korvane/anonymize/tlds.h"
#include "platform/reflect/json.h"

namespace korvane::anonymize {

namespace {

// Characters a URL body may end with; punctuation stands only between them. The double quote is
// left out of the punctuation: a URL never runs across the end of a JSON string, so the masked
// text stays valid JSON.
constexpr std::string_view kEndChar = R"([\pL\pM\pN/\-+_&~*%=#\p{Sc}\p{So}])";
constexpr std::string_view kPunct = R"([^\PP"()\[\]{}])";

std::string Body() {
  std::string unit = std::string(kEndChar) + "|" + std::string(kPunct);
  auto balanced = [](const std::string& inner) {
    return R"(\((?:)" + inner + R"()*\)|\[(?:)" + inner + R"()*\]|\{(?:)" + inner + R"()*\})";
  };
  std::string depth1 = balanced(unit);
  std::string depth2 = balanced(unit + "|" + depth1);
  // Punctuation only where more body follows: every run of it is followed by a body character
  // or a balanced pair.
  return "(?:" + std::string(kPunct) + "*(?:" + std::string(kEndChar) + "|" + depth2 + "))+";
}

std::string IPv4() {
  const std::string octet = "(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9][0-9]|[0-9])";
  return octet + R"(\.)" + octet + R"(\.)" + octet + R"(\.)" + octet;
}

// Every written form of RFC 4291 (and RFC 3986's grammar), an IPv4 tail included.
std::string IPv6() {
  const std::string h = "[0-9a-fA-F]{1,4}";
  const std::string ls32 = "(?:" + h + ":" + h + "|" + IPv4() + ")";
  auto rep = [&](int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
      out += h + ":";
    }
    return out;
  };
  auto upTo = [&](int n) { return "(?:(?:" + h + ":){0," + std::to_string(n) + "}" + h + ")?"; };
  std::vector<std::string> forms = {
      rep(6) + ls32,
      "::" + rep(5) + ls32,
      "(?:" + h + ")?::" + rep(4) + ls32,
      upTo(1) + "::" + rep(3) + ls32,
      upTo(2) + "::" + rep(2) + ls32,
      upTo(3) + "::" + h + ":" + ls32,
      upTo(4) + "::" + ls32,
      upTo(5) + "::" + h,
      upTo(6) + "::",
  };
  std::string out = "(?:";
  for (size_t i = 0; i < forms.size(); i++) {
    out += (i > 0 ? "|" : "") + forms[i];
  }
  return out + ")";
}

std::string RelaxedURLPattern() {
  std::string tlds;
  for (const char* t : kTopLevelDomains) {
    tlds += (tlds.empty() ? "" : "|") + std::string(t);
  }
  const std::string label = R"([\pL\pM\pN](?:[\pL\pM\pN\-]*[\pL\pM\pN])?)";
  const std::string site = "(?:" + label + R"(\.)+(?i:xn--[a-z0-9-]+|)" + tlds + ")";
  const std::string host = "(?:" + site + R"(|\b)" + IPv4() + R"(\b|)" + IPv6() + ")";
  const std::string body = Body();
  const std::string scheme =
      R"((?:[a-zA-Z][a-zA-Z.\-+]*://|(?i:bitcoin|file|magnet|mailto|sms|tel|xmpp):))";
  const std::string bare = host + "(?::[0-9]*)?(?:/(?:" + body + R"()?|\b|$))";
  return scheme + body + "|" + bare;
}

const RE2& EmailPattern() {
  static const RE2 re(R"(\w[-._\w]*\w@\w[-._\w]*\w\.\w{2,3}")");
  return re;
}

RE2::Options URLOptions() {
  RE2::Options options;
  options.set_longest_match(true);
  options.set_max_mem(int64_t{256} << 20);  // the top-level domains make a large automaton
  options.set_log_errors(false);
  return options;
}

const RE2& URLPattern() {
  static const RE2* re = new RE2(RelaxedURLPattern(), URLOptions());
  return *re;
}

// A pattern that does not compile would match nothing and let the text through unmasked: that
// is an error of every call instead.
base::Result<std::string> Replace(std::string text, const RE2& re, std::string_view what,
                                  const std::string& mask) {
  if (!re.ok()) {
    return base::Errorf("anonymize: the %s pattern does not compile: %s", what, re.error());
  }
  RE2::GlobalReplace(&text, re, mask);
  return text;
}

}  // namespace

base::Result<std::string> MaskEmails(std::string text) {
  static const std::string mask = std::string(kMask) + "\"";
  return Replace(std::move(text), EmailPattern(), "e-mail", mask);
}

base::Result<std::string> MaskURLs(std::string text) {
  static const std::string mask(kMask);
  return Replace(std::move(text), URLPattern(), "URL", mask);
}

namespace internal {

base::Result<std::string> MaskURLsWith(std::string_view pattern, std::string text) {
  RE2 re(std::string(pattern), URLOptions());
  return Replace(std::move(text), re, "URL", std::string(kMask));
}

}  // namespace internal

base::Result<std::string> DoCopy(reflect::Value copy, bool indent) {
  if (auto status = reflect::BlankUnexported(copy); !status) {
    return status.error();
  }
  auto text = indent ? reflect::MarshalJSONIndent(copy, "", " ") : reflect::MarshalJSON(copy);
  if (!text) {
    return text.error();
  }
  auto masked = MaskEmails(std::move(*text));
  if (!masked) {
    return masked;
  }
  return MaskURLs(std::move(*masked));
}

}  // namespace korvane::anonymize
