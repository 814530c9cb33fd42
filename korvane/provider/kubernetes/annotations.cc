/*
 * Turns the annotations of Kubernetes Ingresses and Services, and the Secrets that some of them
 * name, into records of the dynamic configuration. The getters find an annotation through
 * getAnnotationName, which accepts several spellings of a name, and leave the conversion of plain
 * values to the label package. Structured values are YAML texts that the parse functions read
 * inside parseWith, where exceptions become error results. Authentication problems are returned to
 * the caller, while a YAML option that does not parse is logged and then treated as absent. The
 * functions share no mutable state, so each can be called on its own.
 */
#include "korvane/provider/kubernetes/annotations.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "korvane/log/log.h"
#include "korvane/provider/kubernetes/client.h"
#include "korvane/provider/label/label.h"
#include "korvane/tls/certificate.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"

namespace korvane::provider::kubernetes {
namespace {

namespace an = annotation;
namespace strs = base::strings;

// Older label names that the annotations also accept.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kCompatibilityMapping = {{
    {an::kPreserveHost, "korvane.frontend.passHostHeader"},
    {an::kPassTLSCert, "korvane.frontend.passTLSCert"},
    {an::kFrontendEntryPoints, "korvane.frontend.entryPoints"},
    {an::kPriority, "korvane.frontend.priority"},
    {an::kCircuitBreakerExpression, "korvane.backend.circuitbreaker"},
    {an::kLoadBalancerMethod, "korvane.backend.loadbalancer.method"},
    {an::kAffinity, "korvane.backend.loadbalancer.stickiness"},
    {an::kSessionCookieName, "korvane.backend.loadbalancer.stickiness.cookieName"},
    {an::kRuleType, "korvane.frontend.rule.type"},
    {an::kRedirectEntryPoint, "korvane.frontend.redirect.entrypoint"},
    {an::kRedirectRegex, "korvane.frontend.redirect.regex"},
    {an::kRedirectReplacement, "korvane.frontend.redirect.replacement"},
}};

constexpr std::string_view kAnnotationPrefix = "korvane.";
// Credential lines of this length or more (their line end aside) end the reading.
constexpr size_t kMaxCredentialLine = 64 * 1024;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked `c` with isHex. In ASCII the digits sort below the letters, so one
// comparison tells them apart.
int hexValue(char c) {
  if (c <= '9') {
    return c - '0';
  }
  // Setting bit 0x20 folds upper case to lower: 'F' (0x46) becomes 'f' (0x66), which gives 5 + 10
  // = 15.
  return (c | 0x20) - 'a' + 10;
}

// The escape at text[i] (a backslash) is one of the literal's escapes; `n` gets its length.
bool validEscape(std::string_view text, size_t i, size_t& n) {
  // A backslash that ends the text has nothing to escape.
  if (i + 1 >= text.size()) {
    return false;
  }
  char c = text[i + 1];
  switch (c) {
    case 'a':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case 'v':
    case '\\':
    case '"':
      n = 2;
      return true;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // An octal escape is the backslash and exactly three digits, so it ends at i + 4; "\7" or
      // "\12" at the end of the text is refused here.
      if (i + 4 > text.size()) {
        return false;
      }
      int v = 0;
      for (size_t k = 1; k <= 3; ++k) {
        char d = text[i + k];
        if (d < '0' || d > '7') {
          return false;
        }
        v = v * 8 + (d - '0');
      }
      n = 4;
      // Three octal digits can reach 0777 (511), but the escape stands for one byte: "\377" (255)
      // passes and "\400" (256) does not.
      return v <= 0377;
    }
    case 'x':
    case 'u':
    case 'U': {
      // With the backslash and the letter the whole escape is 4, 6 or 10 characters long. The
      // digit count is fixed, so a shorter run of digits is an error and not a shorter escape.
      size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + 2 + digits > text.size()) {
        return false;
      }
      // Eight hex digits fill 32 bits exactly, so the sum cannot overflow even for \U.
      uint32_t v = 0;
      for (size_t k = 0; k < digits; ++k) {
        char d = text[i + 2 + k];
        if (!isHex(d)) {
          return false;
        }
        v = v * 16 + static_cast<uint32_t>(hexValue(d));
      }
      // `n` is set before the range check, so it means something only when the result is true.
      n = 2 + digits;
      // A \u or \U escape must name a code point that is no surrogate.
      return c == 'x' || (v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF));
    }
    // Every other letter is refused, the single quote included, as the literal is a double-quoted
    // one.
    default:
      return false;
  }
}

// Despite its name the result can be null, and callers must test it. The pointer is borrowed: it
// is good only while the shared pointer it came from lives, which is why callers keep `got` until
// they are done with the Secret.
const ::kubernetes::Secret* nonNull(const std::shared_ptr<const ::kubernetes::Secret>& s) {
  return s.get();
}

// Throws a YAML::Exception on malformed text, so it has to run inside parseWith's try block. An
// empty text gives a null node and no exception.
YAML::Node loadYAML(std::string_view text) { return YAML::Load(std::string(text)); }

// The child `key` of a YAML map, or an undefined node.
YAML::Node child(const YAML::Node& n, const char* key) {
  // Indexing a scalar node would throw, so anything but a map is answered here. As `n` is const,
  // looking up an absent key does not add it to the map.
  if (!n.IsMap()) {
    return YAML::Node(YAML::NodeType::Undefined);
  }
  return n[key];
}

// An absent or null key leaves `out` as it was, so the record's own default stays in force. A
// value that is no bool throws, which makes parseWith fail the whole text. Keys match exactly:
// callers pass lower-case names, so "notAfter" is not found as "notafter" and is ignored without
// an error.
void readBool(const YAML::Node& n, const char* key, bool& out) {
  auto v = child(n, key);
  if (v && !v.IsNull()) {
    out = v.as<bool>();
  }
}

void readInt64(const YAML::Node& n, const char* key, int64_t& out) {
  auto v = child(n, key);
  if (v && !v.IsNull()) {
    out = v.as<int64_t>();
  }
}

void readString(const YAML::Node& n, const char* key, std::string& out) {
  auto v = child(n, key);
  if (v && !v.IsNull()) {
    // The scalar's text is taken as written, with no look at its YAML type: an unquoted 404 or
    // true is accepted and becomes "404" or "true". Lists and maps have no such text and are
    // refused.
    if (!v.IsScalar()) {
      throw YAML::TypedBadConversion<std::string>(v.Mark());
    }
    out = v.Scalar();
  }
}

// The top-level node must be a map (an empty text reads as an empty record).
void requireMap(const YAML::Node& n) {
  // The node's truth is tested first because asking the type of a node from a failed lookup
  // throws. Undefined and null nodes pass, so callers still need present() before they read one as
  // a record.
  if (n && !n.IsNull() && !n.IsMap()) {
    throw YAML::TypedBadConversion<std::map<std::string, std::string>>(n.Mark());
  }
}

// A value that reads as YAML but not as the field's type.
struct badValue : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs `fill` on the parsed root and returns what it returns, with the result type deduced from
// it. Helpers called from `fill` may throw a YAML exception or badValue at any depth; the
// half-filled record is then dropped and the caller gets an error starting with "yaml: ".
// Exceptions of other kinds pass through, so a new check should throw one of these two.
template <class F>
auto parseWith(std::string_view yaml, F fill) -> base::Result<decltype(fill(YAML::Node()))> {
  try {
    YAML::Node root = loadYAML(yaml);
    requireMap(root);
    return fill(root);
  } catch (const YAML::Exception& e) {
    return base::Errorf("yaml: %s", e.what());
  } catch (const badValue& e) {
    return base::Errorf("yaml: %s", e.what());
  }
}

types::TLSCLientCertificateDNInfos readDNInfos(const YAML::Node& n) {
  types::TLSCLientCertificateDNInfos d;
  readBool(n, "country", d.Country);
  readBool(n, "province", d.Province);
  readBool(n, "locality", d.Locality);
  readBool(n, "organization", d.Organization);
  readBool(n, "commonname", d.CommonName);
  readBool(n, "serialnumber", d.SerialNumber);
  readBool(n, "domaincomponent", d.DomainComponent);
  return d;
}

// A present sub-record (an empty one included); a null or absent one is none.
bool present(const YAML::Node& n) { return n && !n.IsNull(); }

// Reads an optional Ingress annotation holding YAML. An absent or empty annotation gives nothing
// silently; one that fails to parse is logged and also gives nothing, so a mistake costs the
// Ingress this one option and is not passed on as an error.
template <class T>
std::optional<T> yamlOption(const ::kubernetes::Ingress& ingress, std::string_view name,
                            base::Result<T> (*parse)(std::string_view)) {
  std::string text = getStringValue(ingress.Meta.Annotations, name, "");
  if (text.empty()) {
    return std::nullopt;
  }
  auto parsed = parse(text);
  if (!parsed) {
    log::Error(parsed.error().Message());
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

// Checks that the text could stand between double quotes as a string literal: no raw line feed, no
// bare quote, and each backslash starting a valid escape. The text is not changed or unescaped.
base::Status templateSafeString(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '\n' || c == '"') {
      return base::NewError("invalid syntax");
    }
    if (c == '\\') {
      size_t n = 0;
      if (!validEscape(text, i, n)) {
        return base::NewError("invalid syntax");
      }
      // Steps over the whole escape so that its second character is not judged on its own. In a\"b
      // the backslash at 1 gives n = 2 and the scan goes on at b; stepping by one would meet the
      // quote and refuse the text.
      i += n;
      continue;
    }
    ++i;
  }
  return base::Ok();
}

// Returns the certificate and the key, in that order. Both entries are examined before an error is
// made, so one message can name both. Missing entries are reported ahead of empty ones: with
// tls.crt missing and tls.key empty, only tls.crt is mentioned.
base::Result<std::pair<std::string, std::string>> getCertificateBlocks(
    const ::kubernetes::Secret& secret, std::string_view ns, std::string_view name) {
  std::vector<std::string> missing;
  std::vector<std::string> empty;
  // Filled only for entries that exist and hold text. The two early returns below cover the other
  // cases, so both pointers are set when they are dereferenced at the end. They point into
  // `secret`.
  const std::string* entries[2] = {nullptr, nullptr};
  const char* keys[2] = {"tls.crt", "tls.key"};
  for (int k = 0; k < 2; ++k) {
    auto it = secret.Data.find(keys[k]);
    if (it == secret.Data.end()) {
      missing.emplace_back(keys[k]);
    } else if (it->second.empty()) {
      empty.emplace_back(keys[k]);
    } else {
      entries[k] = &it->second;
    }
  }
  if (!missing.empty()) {
    return base::Errorf("secret %s/%s is missing the following TLS data entries: %s", ns, name,
                        strs::Join(missing, ", "));
  }
  if (!empty.empty()) {
    return base::Errorf("secret %s/%s contains the following empty TLS data entries: %s", ns, name,
                        strs::Join(empty, ", "));
  }
  // Texts of a Secret are certificates and keys, never names of the node's files.
  return std::pair{tls::AsContent(*entries[0]), tls::AsContent(*entries[1])};
}

// Finds the key under which the annotation is really stored. The exact name wins, then the
// prefixed one, then the older label; presence alone decides, so an exact name with an empty value
// still hides the others. The result may view the argument `name`, a key of `annotations` or a
// constant, so it must not outlive the first two.
std::string_view getAnnotationName(const Annotations& annotations, std::string_view name) {
  if (annotations.contains(name)) {
    return name;
  }
  // "korvane." + name, composed on the stack for the usual lengths.
  char buf[160];
  // Declared out here because `prefixed` may view it, and that view is still needed by the lookup
  // after the branch.
  std::string heap;
  std::string_view prefixed;
  // The prefix takes 8 bytes, so names of up to 152 bytes fit the buffer and longer ones go to the
  // heap.
  if (kAnnotationPrefix.size() + name.size() <= sizeof(buf)) {
    std::memcpy(buf, kAnnotationPrefix.data(), kAnnotationPrefix.size());
    std::memcpy(buf + kAnnotationPrefix.size(), name.data(), name.size());
    prefixed = std::string_view(buf, kAnnotationPrefix.size() + name.size());
  } else {
    heap = std::string(kAnnotationPrefix) + std::string(name);
    prefixed = heap;
  }
  if (auto it = annotations.find(prefixed); it != annotations.end()) {
    // Returns the map's own key and not `prefixed`, whose bytes lie in a local buffer that ends
    // with this call.
    return it->first;
  }
  for (const auto& [annotationName, legacy] : kCompatibilityMapping) {
    if (annotationName == name && annotations.contains(legacy)) {
      return legacy;
    }
  }
  // Nothing matched: the plain name goes back, the caller's lookup misses, and its default
  // applies.
  return name;
}

std::string getStringValue(const Annotations& annotations, std::string_view name,
                           std::string_view defaultValue) {
  return label::GetStringValue(annotations, getAnnotationName(annotations, name), defaultValue);
}

// The value comes back even when the status is an error, so that callers can show the refused text
// in a log message. Test the status before using it. A default value goes through the same check.
std::pair<std::string, base::Status> getStringSafeValue(const Annotations& annotations,
                                                        std::string_view name,
                                                        std::string_view defaultValue) {
  std::string value = getStringValue(annotations, name, defaultValue);
  // The check must come before the return, which moves the value away.
  base::Status st = templateSafeString(value);
  return {std::move(value), std::move(st)};
}

bool getBoolValue(const Annotations& annotations, std::string_view name, bool defaultValue) {
  return label::GetBoolValue(annotations, getAnnotationName(annotations, name), defaultValue);
}

int32_t getIntValue(const Annotations& annotations, std::string_view name, int32_t defaultValue) {
  return label::GetIntValue(annotations, getAnnotationName(annotations, name), defaultValue);
}

int64_t getInt64Value(const Annotations& annotations, std::string_view name, int64_t defaultValue) {
  return label::GetInt64Value(annotations, getAnnotationName(annotations, name), defaultValue);
}

reflect::List<std::string> getSliceStringValue(const Annotations& annotations,
                                               std::string_view name) {
  return label::GetSliceStringValue(annotations, getAnnotationName(annotations, name));
}

reflect::Map<std::string> getMapValue(const Annotations& annotations, std::string_view name) {
  return label::GetMapValue(annotations, getAnnotationName(annotations, name));
}

// Has three outcomes: an empty optional when no auth type is set, a filled one, or an error when a
// type is set but cannot be honoured. Callers must keep the first and the last apart, since only
// the first means that no authentication was asked for.
base::Result<std::optional<types::Auth>> getAuthConfig(const ::kubernetes::Ingress& ingress,
                                                       Client& client) {
  const auto& a = ingress.Meta.Annotations;
  std::string authType = getStringValue(a, an::kAuthType, "");
  if (authType.empty()) {
    return std::optional<types::Auth>();
  }
  types::Auth auth;
  auth.HeaderField = getStringValue(a, an::kAuthHeaderField, "");
  // Only the comparison ignores case, so "Basic" and "BASIC" both work; the error below quotes the
  // type as it was written.
  std::string lower = strs::ToLower(authType);
  if (lower == "basic") {
    auto basic = getBasicAuthConfig(ingress, client);
    if (!basic) {
      return basic.error();
    }
    auth.Basic = std::move(*basic);
  } else if (lower == "digest") {
    auto digest = getDigestAuthConfig(ingress, client);
    if (!digest) {
      return digest.error();
    }
    auth.Digest = std::move(*digest);
  } else if (lower == "forward") {
    auto forward = getForwardAuthConfig(ingress, client);
    if (!forward) {
      return forward.error();
    }
    auth.Forward = std::move(*forward);
  } else {
    return base::Errorf("unsupported auth-type on annotation %s: %s", an::kAuthType, authType);
  }
  return std::optional<types::Auth>(std::move(auth));
}

base::Result<types::Basic> getBasicAuthConfig(const ::kubernetes::Ingress& ingress,
                                              Client& client) {
  // Errors are passed on unchanged, as getAuthCredentials has already put its context into them.
  auto users = getAuthCredentials(ingress, client);
  if (!users) {
    return users.error();
  }
  types::Basic b;
  b.Users = types::Users(std::move(*users));
  b.RemoveHeader = getBoolValue(ingress.Meta.Annotations, an::kAuthRemoveHeader, false);
  return b;
}

base::Result<types::Digest> getDigestAuthConfig(const ::kubernetes::Ingress& ingress,
                                                Client& client) {
  auto users = getAuthCredentials(ingress, client);
  if (!users) {
    return users.error();
  }
  types::Digest d;
  d.Users = types::Users(std::move(*users));
  d.RemoveHeader = getBoolValue(ingress.Meta.Annotations, an::kAuthRemoveHeader, false);
  return d;
}

base::Result<std::vector<std::string>> getAuthCredentials(const ::kubernetes::Ingress& ingress,
                                                          Client& client) {
  std::string secret = getStringValue(ingress.Meta.Annotations, an::kAuthSecret, "");
  if (secret.empty()) {
    return base::Errorf("auth-secret annotation %s must be set", an::kAuthSecret);
  }
  // The Secret is looked up in the Ingress's own namespace; the annotation supplies only its name.
  auto lines = loadAuthCredentials(ingress.Meta.Namespace, secret, client);
  if (!lines) {
    return base::Errorf("failed to load auth credentials: %s", lines.error().Message());
  }
  return lines;
}

// Reads one credential per line from the Secret's single entry, whatever that entry's key is.
// Blank lines are skipped and the format of a line is not checked here.
base::Result<std::vector<std::string>> loadAuthCredentials(std::string_view ns,
                                                           std::string_view secretName,
                                                           Client& client) {
  auto got = client.GetSecret(ns, secretName);
  if (!got) {
    return base::Errorf("failed to fetch secret %q/%q: %s", ns, secretName, got.error().Message());
  }
  const ::kubernetes::Secret* secret = nonNull(*got);
  if (secret == nullptr) {
    return base::Errorf("secret %q/%q not found", ns, secretName);
  }
  // With several entries there would be no telling which one holds the credentials, so the count
  // must be exactly one.
  if (secret->Data.size() != 1) {
    return base::Errorf("found %d elements for secret %q/%q, must be single element exactly",
                        secret->Data.size(), ns, secretName);
  }
  // A view into the Secret, kept alive by `got`. The lines are copied out of it, so the result
  // does not depend on the Secret.
  std::string_view data = secret->Data.begin()->second;
  std::vector<std::string> lines;
  while (!data.empty()) {
    size_t end = data.find('\n');
    size_t length = end == std::string_view::npos ? data.size() : end;
    // Lines already collected are kept, while this one and all after it are left out. The length
    // includes a carriage return but not the line feed, so 65535 bytes is the longest line read.
    if (length >= kMaxCredentialLine) {
      break;
    }
    // Includes the line feed, so every round shortens `data` and the loop ends. For "a:1\r\n\nb:2"
    // the takes are 5, 1 and 3, and the lines are "a:1" and "b:2".
    size_t take = end == std::string_view::npos ? data.size() : end + 1;
    std::string_view line = data.substr(0, length);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (!line.empty()) {
      lines.emplace_back(line);
    }
    data.remove_prefix(take);
  }
  // Also reached when the entry is empty, has only blank lines, or starts with a line that is too
  // long.
  if (lines.empty()) {
    return base::Errorf("secret %q/%q does not contain any credentials", ns, secretName);
  }
  return lines;
}

base::Result<types::Forward> getForwardAuthConfig(const ::kubernetes::Ingress& ingress,
                                                  Client& client) {
  const auto& a = ingress.Meta.Annotations;
  std::string url = getStringValue(a, an::kAuthURL, "");
  if (url.empty()) {
    return base::NewError("forward authentication requires a url");
  }
  types::Forward f;
  f.Address = std::move(url);
  f.TrustForwardHeader = getBoolValue(a, an::kAuthTrustHeaders, false);
  f.AuthResponseHeaders = getSliceStringValue(a, an::kAuthResponseHeaders);
  // With no Secret named this succeeds with two empty strings, so an error here means that a named
  // Secret could not be used.
  auto tlsSecret =
      loadAuthTLSSecret(ingress.Meta.Namespace, getStringValue(a, an::kAuthTLSSecret, ""), client);
  if (!tlsSecret) {
    return base::Errorf("failed to load auth secret: %s", tlsSecret.error().Message());
  }
  auto& [cert, key] = *tlsSecret;
  if (!cert.empty() || !key.empty()) {
    types::ClientTLS tls;
    tls.Cert = std::move(cert);
    tls.Key = std::move(key);
    tls.InsecureSkipVerify = getBoolValue(a, an::kAuthTLSInsecure, false);
    f.TLS = std::move(tls);
  }
  // Without a client certificate the TLS record is still made if the insecure annotation has a
  // value, even "false". The map is searched directly because getBoolValue cannot tell an absent
  // annotation from a false one; the name is still resolved, so its other spellings count too.
  if (!f.TLS) {
    auto it = a.find(getAnnotationName(a, an::kAuthTLSInsecure));
    if (it != a.end() && !it->second.empty()) {
      types::ClientTLS tls;
      tls.InsecureSkipVerify = getBoolValue(a, an::kAuthTLSInsecure, false);
      f.TLS = std::move(tls);
    }
  }
  return f;
}

base::Result<std::pair<std::string, std::string>> loadAuthTLSSecret(std::string_view ns,
                                                                    std::string_view secretName,
                                                                    Client& client) {
  if (secretName.empty()) {
    return std::pair<std::string, std::string>();
  }
  auto got = client.GetSecret(ns, secretName);
  if (!got) {
    return base::Errorf("failed to fetch secret %q/%q: %s", ns, secretName, got.error().Message());
  }
  const ::kubernetes::Secret* secret = nonNull(*got);
  if (secret == nullptr) {
    return base::Errorf("secret %q/%q does not exist", ns, secretName);
  }
  // The count is checked apart from the names: a Secret with tls.crt, tls.key and a third entry is
  // refused here, while two entries under other names fail in getCertificateBlocks.
  if (secret->Data.size() != 2) {
    return base::Errorf("found %d elements for secret %q/%q, must be two elements exactly",
                        secret->Data.size(), ns, secretName);
  }
  return getCertificateBlocks(*secret, ns, secretName);
}

// Picks at most one redirect, in a fixed order: the application root, then an entry point, then a
// regex with its replacement. The permanent flag applies to whichever is chosen and makes no
// redirect by itself.
std::optional<types::Redirect> getFrontendRedirect(const ::kubernetes::Ingress& ingress,
                                                   std::string_view baseName,
                                                   std::string_view path) {
  const auto& a = ingress.Meta.Annotations;
  bool permanent = getBoolValue(a, an::kRedirectPermanent, false);
  std::string appRoot = getStringValue(a, an::kAppRoot, "");
  // The application root matters only for the root path; for other paths the later choices are
  // still tried.
  if (!appRoot.empty() && (path == "/" || path.empty())) {
    types::Redirect r;
    // For path "/" the base name is taken to end in the slash already. So "a.test/" with "/" and
    // "a.test" with an empty path both give the regex "a.test/$", and with the root "/app" both
    // give the replacement "a.test/app".
    r.Regex = std::string(baseName) + (path == "/" ? "$" : "/$");
    r.Replacement = std::string(strs::TrimRight(baseName, "/")) + "/" +
                    std::string(strs::TrimLeft(appRoot, "/"));
    r.Permanent = permanent;
    return r;
  }
  if (std::string entryPoint = getStringValue(a, an::kRedirectEntryPoint, "");
      !entryPoint.empty()) {
    types::Redirect r;
    r.EntryPoint = std::move(entryPoint);
    r.Permanent = permanent;
    return r;
  }
  // An absent annotation reads as empty text, which passes the check; the test for empty values
  // comes further down.
  auto [regex, regexOK] = getStringSafeValue(a, an::kRedirectRegex, "");
  if (!regexOK) {
    log::Debugf("Skipping Redirect on Ingress %s/%s due to invalid regex: %s",
                ingress.Meta.Namespace, ingress.Meta.Name, regex);
    return std::nullopt;
  }
  auto [replacement, replacementOK] = getStringSafeValue(a, an::kRedirectReplacement, "");
  if (!replacementOK) {
    log::Debugf("Skipping Redirect on Ingress %s/%s due to invalid replacement: %q",
                ingress.Meta.Namespace, ingress.Meta.Name, replacement);
    return std::nullopt;
  }
  // Either one alone is no redirect, and this case is not logged.
  if (regex.empty() || replacement.empty()) {
    return std::nullopt;
  }
  types::Redirect r;
  r.Regex = std::move(regex);
  r.Replacement = std::move(replacement);
  r.Permanent = permanent;
  return r;
}

std::optional<types::WhiteList> getWhiteList(const ::kubernetes::Ingress& ingress) {
  const auto& a = ingress.Meta.Annotations;
  auto ranges = getSliceStringValue(a, an::kWhiteListSourceRange);
  // The forwarded-for setting has no effect without at least one source range.
  if (ranges.empty()) {
    return std::nullopt;
  }
  types::WhiteList w;
  w.SourceRange = std::move(ranges);
  w.UseXForwardedFor = getBoolValue(a, an::kWhiteListXForwardedFor, false);
  return w;
}

// Reads every header annotation first and only then decides whether anything was set, so that an
// Ingress without them gets no record at all.
std::optional<types::Headers> getHeader(const ::kubernetes::Ingress& ingress) {
  const auto& a = ingress.Meta.Annotations;
  types::Headers h;
  h.CustomRequestHeaders = getMapValue(a, an::kCustomRequestHeaders);
  h.CustomResponseHeaders = getMapValue(a, an::kCustomResponseHeaders);
  h.AllowedHosts = getSliceStringValue(a, an::kAllowedHosts);
  h.HostsProxyHeaders = getSliceStringValue(a, an::kProxyHeaders);
  h.ForceCase = getSliceStringValue(a, an::kForceCase);
  h.SSLForceHost = getBoolValue(a, an::kSSLForceHost, false);
  h.SSLRedirect = getBoolValue(a, an::kSSLRedirect, false);
  h.SSLTemporaryRedirect = getBoolValue(a, an::kSSLTemporaryRedirect, false);
  h.SSLHost = getStringValue(a, an::kSSLHost, "");
  h.SSLProxyHeaders = getMapValue(a, an::kSSLProxyHeaders);
  h.STSSeconds = getInt64Value(a, an::kHSTSMaxAge, 0);
  h.STSIncludeSubdomains = getBoolValue(a, an::kHSTSIncludeSubdomains, false);
  h.STSPreload = getBoolValue(a, an::kHSTSPreload, false);
  h.ForceSTSHeader = getBoolValue(a, an::kForceHSTSHeader, false);
  h.FrameDeny = getBoolValue(a, an::kFrameDeny, false);
  h.CustomFrameOptionsValue = getStringValue(a, an::kCustomFrameOptionsValue, "");
  h.ContentTypeNosniff = getBoolValue(a, an::kContentTypeNosniff, false);
  h.BrowserXSSFilter = getBoolValue(a, an::kBrowserXSSFilter, false);
  h.CustomBrowserXSSValue = getStringValue(a, an::kCustomBrowserXSSValue, "");
  h.ContentSecurityPolicy = getStringValue(a, an::kContentSecurityPolicy, "");
  h.PublicKey = getStringValue(a, an::kPublicKey, "");
  h.ReferrerPolicy = getStringValue(a, an::kReferrerPolicy, "");
  h.IsDevelopment = getBoolValue(a, an::kIsDevelopment, false);
  std::optional<types::Headers> out(std::move(h));
  // The custom header maps and the case list are tested here beside the shared check. A newly
  // added field must be covered by one of these tests, or an Ingress that sets only that field
  // gets nothing.
  if (!types::HasSecureHeadersDefined(out) && out->CustomRequestHeaders.empty() &&
      out->CustomResponseHeaders.empty() && out->ForceCase.empty()) {
    return std::nullopt;
  }
  return out;
}

reflect::Map<std::optional<types::ErrorPage>> getErrorPages(const ::kubernetes::Ingress& ingress) {
  auto pages = yamlOption(ingress, an::kErrorPages, &parseErrorPages);
  // No annotation and a failed parse both end as an empty map.
  return pages ? std::move(*pages) : reflect::Map<std::optional<types::ErrorPage>>();
}

std::optional<types::RateLimit> getRateLimit(const ::kubernetes::Ingress& ingress) {
  return yamlOption(ingress, an::kRateLimit, &parseRateLimit);
}

std::optional<types::TLSClientHeaders> getPassTLSClientCert(const ::kubernetes::Ingress& ingress) {
  return yamlOption(ingress, an::kPassTLSClientCert, &parseTLSClientHeaders);
}

std::optional<types::CircuitBreaker> getCircuitBreaker(const ::kubernetes::Service& service) {
  std::string expression =
      getStringValue(service.Meta.Annotations, an::kCircuitBreakerExpression, "");
  if (expression.empty()) {
    return std::nullopt;
  }
  return types::CircuitBreaker{std::move(expression)};
}

types::LoadBalancer getLoadBalancer(const ::kubernetes::Service& service) {
  const auto& a = service.Meta.Annotations;
  types::LoadBalancer lb;
  // Only the exact text "drr" selects that method. Anything else, "DRR" or an absent annotation
  // included, gives "wrr".
  lb.Method = getStringValue(a, an::kLoadBalancerMethod, "") == "drr" ? "drr" : "wrr";
  // This deprecated annotation is looked up under its exact name only, without the other
  // spellings. The warning appears for any non-empty value, "false" included.
  if (auto it = a.find(an::kLoadBalancerSticky); it != a.end() && !it->second.empty()) {
    log::Warnf("Deprecated configuration found: %s. Please use %s.", an::kLoadBalancerSticky,
               an::kAffinity);
    // Surrounding space and case are ignored, so " True " counts; other words for true, such as
    // "1", do not.
    lb.Sticky = strs::EqualFold(strs::TrimSpace(it->second), "true");
  }
  lb.Stickiness = getStickiness(service);
  return lb;
}

std::optional<types::Stickiness> getStickiness(const ::kubernetes::Service& service) {
  const auto& a = service.Meta.Annotations;
  // The cookie name matters only with affinity on. It may then be empty, and stickiness is still
  // returned.
  if (!getBoolValue(a, an::kAffinity, false)) {
    return std::nullopt;
  }
  return types::Stickiness{getStringValue(a, an::kSessionCookieName, "")};
}

std::optional<types::MaxConn> getMaxConn(const ::kubernetes::Service& service) {
  const auto& a = service.Meta.Annotations;
  int64_t amount = getInt64Value(a, an::kMaxConnAmount, -1);
  std::string extractor = getStringValue(a, an::kMaxConnExtractorFunc, "");
  // The default of -1 marks an absent amount, so an explicit 0 is kept as a limit. Amount and
  // extractor are needed together.
  if (amount < 0 || extractor.empty()) {
    return std::nullopt;
  }
  return types::MaxConn{amount, std::move(extractor)};
}

std::optional<types::Buffering> getBuffering(const ::kubernetes::Service& service) {
  std::string text = getStringValue(service.Meta.Annotations, an::kBuffering, "");
  if (text.empty()) {
    return std::nullopt;
  }
  auto parsed = parseBuffering(text);
  if (!parsed) {
    log::Error(parsed.error().Message());
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::optional<types::ResponseForwarding> getResponseForwarding(
    const ::kubernetes::Service& service) {
  std::string interval =
      getStringValue(service.Meta.Annotations, an::kResponseForwardingFlushInterval, "");
  if (interval.empty()) {
    return std::nullopt;
  }
  // The interval is passed on as text; its format is not checked here.
  return types::ResponseForwarding{std::move(interval)};
}

base::Result<reflect::Map<std::optional<types::ErrorPage>>> parseErrorPages(std::string_view yaml) {
  return parseWith(yaml, [](const YAML::Node& root) {
    reflect::Map<std::optional<types::ErrorPage>> pages;
    // An empty or null text reaches this point as a null root and means no pages; requireMap has
    // already refused scalars and lists.
    if (!root.IsMap()) {
      return pages;
    }
    for (const auto& entry : root) {
      const YAML::Node& v = entry.second;
      // Must come before the null test: a scalar or list is an error, while a null value is
      // allowed and keeps the page's name with no record.
      requireMap(v);
      if (!present(v)) {
        pages.insert_or_assign(entry.first.as<std::string>(), std::nullopt);
        continue;
      }
      types::ErrorPage page;
      if (auto status = child(v, "status"); present(status)) {
        if (!status.IsSequence()) {
          throw YAML::TypedBadConversion<std::vector<std::string>>(status.Mark());
        }
        std::vector<std::string> codes;
        for (const auto& s : status) {
          if (!s.IsScalar()) {
            throw YAML::TypedBadConversion<std::string>(s.Mark());
          }
          // Codes are kept as written, so a single 404 and a range such as 500-599 can stand in
          // the list with or without quotes.
          codes.push_back(s.Scalar());
        }
        page.Status = reflect::List<std::string>(std::move(codes));
      }
      readString(v, "backend", page.Backend);
      readString(v, "query", page.Query);
      pages.insert_or_assign(entry.first.as<std::string>(), std::move(page));
    }
    return pages;
  });
}

base::Result<types::RateLimit> parseRateLimit(std::string_view yaml) {
  return parseWith(yaml, [](const YAML::Node& root) {
    types::RateLimit rl;
    // Read ahead of the rate set, so that a limit without rates still carries its extractor.
    readString(root, "extractorfunc", rl.ExtractorFunc);
    auto set = child(root, "rateset");
    requireMap(set);
    if (!present(set)) {
      return rl;
    }
    for (const auto& entry : set) {
      const YAML::Node& v = entry.second;
      requireMap(v);
      if (!present(v)) {
        rl.RateSet.insert_or_assign(entry.first.as<std::string>(), std::nullopt);
        continue;
      }
      types::Rate rate;
      std::string period;
      readString(v, "period", period);
      // An absent or empty period leaves the rate's own default in place.
      if (!period.empty()) {
        if (auto st = rate.Period.Set(period); !st) {
          // Set reports failure through a status, so it is turned into an exception here to leave
          // the loop and fail the whole text, as a wrong YAML type does.
          throw badValue(base::Sprintf("period %q: %s", period, st.error().Message()));
        }
      }
      readInt64(v, "average", rate.Average);
      readInt64(v, "burst", rate.Burst);
      rl.RateSet.insert_or_assign(entry.first.as<std::string>(), std::move(rate));
    }
    return rl;
  });
}

base::Result<types::TLSClientHeaders> parseTLSClientHeaders(std::string_view yaml) {
  return parseWith(yaml, [](const YAML::Node& root) {
    types::TLSClientHeaders h;
    readBool(root, "pem", h.PEM);
    auto infos = child(root, "infos");
    requireMap(infos);
    // An empty map ("infos: {}") still sets Infos, with every flag at its default, while a null or
    // absent one leaves it unset.
    if (present(infos)) {
      types::TLSClientCertificateInfos i;
      readBool(infos, "notafter", i.NotAfter);
      readBool(infos, "notbefore", i.NotBefore);
      readBool(infos, "sans", i.Sans);
      // The pointers lead into `i`, so `i` may be moved into the result only after this loop.
      for (auto [key, target] : {std::pair{"subject", &i.Subject}, {"issuer", &i.Issuer}}) {
        auto dn = child(infos, key);
        requireMap(dn);
        if (present(dn)) {
          *target = readDNInfos(dn);
        }
      }
      h.Infos = std::move(i);
    }
    return h;
  });
}

base::Result<types::Buffering> parseBuffering(std::string_view yaml) {
  return parseWith(yaml, [](const YAML::Node& root) {
    types::Buffering b;
    readInt64(root, "maxrequestbodybytes", b.MaxRequestBodyBytes);
    readInt64(root, "memrequestbodybytes", b.MemRequestBodyBytes);
    readInt64(root, "maxresponsebodybytes", b.MaxResponseBodyBytes);
    readInt64(root, "memresponsebodybytes", b.MemResponseBodyBytes);
    readString(root, "retryexpression", b.RetryExpression);
    return b;
  });
}

// Reads a flat map of texts. "a: 1" gives "1", a key without a value gives an empty string, and a
// nested list or map fails the whole text.
base::Result<std::map<std::string, std::string>> parseStringMap(std::string_view yaml) {
  return parseWith(yaml, [](const YAML::Node& root) {
    std::map<std::string, std::string> out;
    if (!root.IsMap()) {
      return out;
    }
    for (const auto& entry : root) {
      std::string value;
      if (present(entry.second)) {
        if (!entry.second.IsScalar()) {
          throw YAML::TypedBadConversion<std::string>(entry.second.Mark());
        }
        value = entry.second.Scalar();
      }
      out.insert_or_assign(entry.first.as<std::string>(), std::move(value));
    }
    return out;
  });
}

}  // namespace korvane::provider::kubernetes
