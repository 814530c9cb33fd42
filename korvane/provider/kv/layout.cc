/*
 * Turns keys of a key-value store into typed settings and exposes them to a template as functions.
 * Template calls enter through funcMap, which checks the arguments and forwards to one shared
 * Reader. Its section builders compose the small readers, and those reach the store through get
 * for single values and through list and hasPrefix for subtrees; server keys come from the
 * provider's listServers. Each read is a separate request, so the tree may change between two
 * reads of one section. A store error other than a missing key leaves as a StoreFailure exception,
 * which nothing here catches.
 */
#include "korvane/provider/kv/layout.h"

#include <algorithm>
#include <limits>
#include <set>

#include "korvane/log/log.h"
#include "korvane/provider/label/label.h"
#include "platform/base/strconv.h"
#include "platform/base/strings.h"
#include "platform/clients/kv/store.h"
#include "platform/http/core/header.h"
#include "platform/tmplreflect/tmplreflect.h"
#include "varsk/parse/parse.h"

namespace korvane::provider::kv {

namespace {

// Callers supply the slashes themselves: {"a/b", "/url"} gives "a/b/url", while {"a/b", "url"}
// would give "a/burl".
std::string join(const Parts& keys) {
  std::string key;
  for (const auto& k : keys) {
    key += k;
  }
  return key;
}

// The key parts as Go prints a list of texts: "[a b]".
std::string printParts(const Parts& keys) { return "[" + base::strings::Join(keys, " ") + "]"; }

// Adds a slash only where none is there, so "a/tls" and "a/tls/" both give "a/tls/". An empty key
// becomes "/".
std::string withSlash(std::string key) {
  if (!key.ends_with("/")) {
    key += "/";
  }
  return key;
}

}  // namespace

// Gives records their map names: "a/backends/b1" yields "b1". A key that ends in a slash yields an
// empty name.
std::string Last(std::string_view key) {
  auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

std::string tomlEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned copy matters: where char is signed, bytes from 0x80 up would be negative, pass
    // the c < 0x20 test and index kHex out of range. As unsigned values they reach the else
    // branch, so UTF-8 text is copied through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// The default stands in only for a key the store reports as not found. A key that exists with an
// empty value returns the empty text, so callers that want a default there too must test for it,
// as getBool and parseNumber do.
std::string Reader::get(std::string_view defaultValue, const Parts& keys) const {
  std::string key = join(keys);
  // For etcd one leading slash is dropped before the lookup: "/a/b" is read as "a/b". Other store
  // types get the key as joined.
  if (p_.storeType == clients::kv::ETCD && key.starts_with("/")) {
    key.erase(0, 1);
  }
  auto pair = p_.kvClient->Get(key);
  if (pair) {
    return std::move(pair->Value);
  }
  log::Debugf("Cannot get key %s %s", key, pair.error().Message());
  // Only "not found" may turn into a default. If other errors did as well, a store outage would
  // look like a tree full of default settings.
  if (!pair.error().Is(clients::kv::ErrKeyNotFound)) {
    throw StoreFailure(pair.error());
  }
  log::Debugf("Setting %s to default: %s", key, defaultValue);
  return std::string(defaultValue);
}

// The default is passed to get as text, so a missing key takes the same path through ParseBool as
// a stored value. Empty and unparsable values return the default directly, the latter with an
// error in the log.
bool Reader::getBool(bool defaultValue, const Parts& keys) const {
  std::string text = get(defaultValue ? "true" : "false", keys);
  if (text.empty()) {
    return defaultValue;
  }
  auto v = varsk::parse::ParseBool(text);
  if (!v) {
    log::Errorf("Invalid value for %s: %s", printParts(keys), text);
    return defaultValue;
  }
  return *v;
}

namespace {

// Shared by getInt and getInt64. Reading with an empty default makes a missing key and an empty
// value look alike, and both give defaultValue without a log entry; only text that fails to parse
// is logged.
template <class T>
T parseNumber(const Reader& r, T defaultValue, const Parts& keys) {
  std::string text = r.get("", keys);
  if (text.empty()) {
    return defaultValue;
  }
  // digits leaves out the sign bit, hence the + 1: int32_t passes 31 + 1 = 32 bits and int64_t
  // passes 63 + 1 = 64.
  auto v = base::ParseInt(text, 10, std::numeric_limits<T>::digits + 1);
  if (!v) {
    log::Errorf("Invalid value for %s: %s", printParts(keys), text);
    return defaultValue;
  }
  return static_cast<T>(*v);
}

}  // namespace

int32_t Reader::getInt(int32_t defaultValue, const Parts& keys) const {
  return parseNumber(*this, defaultValue, keys);
}

int64_t Reader::getInt64(int64_t defaultValue, const Parts& keys) const {
  return parseNumber(*this, defaultValue, keys);
}

// The joined key should end in "/" to get children. For "a/b" and a stored "a/b/c" the remainder
// is "/c", whose first segment is empty, so the result would be just "a/b". For "a/b/" it is
// "a/b/c".
std::vector<std::string> Reader::list(const Parts& keys) const {
  const std::string key = join(keys);
  auto pairs = p_.kvClient->List(key);
  if (!pairs) {
    log::Debugf("Cannot list keys under %q: %v", key, pairs.error().Message());
    // A missing directory is an ordinary case and reads as no children; optional sections depend
    // on this.
    if (pairs.error().Is(clients::kv::ErrKeyNotFound)) {
      return {};
    }
    throw StoreFailure(pairs.error());
  }
  // The set merges the many keys below one child and fixes the order. With key "a/", the pairs
  // "a/b1/url", "a/b1/weight" and "a/b2/url" give "a/b1" and "a/b2". The order is that of text, so
  // "a/10" comes before "a/2".
  std::set<std::string> children;
  for (const auto& pair : *pairs) {
    std::string_view rest = pair.Key;
    if (rest.starts_with(key)) {
      rest.remove_prefix(key.size());
    }
    children.insert(key + std::string(rest.substr(0, rest.find('/'))));
  }
  return {children.begin(), children.end()};
}

// Tells whether the store lists anything below the key. The added slash keeps a sibling such as
// "a/tlsother" from counting as content of "a/tls". A missing directory and an empty listing both
// give false.
bool Reader::hasPrefix(const Parts& keys) const {
  const std::string key = withSlash(join(keys));
  auto pairs = p_.kvClient->List(key);
  if (!pairs) {
    log::Debugf("Cannot list keys under %q: %v", key, pairs.error().Message());
    if (pairs.error().Is(clients::kv::ErrKeyNotFound)) {
      return false;
    }
    throw StoreFailure(pairs.error());
  }
  return !pairs->empty();
}

std::vector<std::string> Reader::splitGet(const Parts& keys) const {
  std::string text = get("", keys);
  // Returns early so that an absent or empty value gives no elements and getList can fall back to
  // the children.
  if (text.empty()) {
    return {};
  }
  return label::SplitAndTrimString(text, ",");
}

// Reads a list stored as one child key per element, such as "users/0" and "users/1". Empty
// elements are dropped. The elements follow the text order of their keys, so with unpadded numbers
// "10" precedes "2".
std::vector<std::string> Reader::getSlice(const Parts& keys) const {
  std::vector<std::string> values;
  for (const auto& child : list({withSlash(join(keys))})) {
    if (std::string v = get("", {child}); !v.empty()) {
      values.push_back(std::move(v));
    }
  }
  return values;
}

// Accepts both ways of storing a list: comma-separated text at the key itself, or one child per
// element. The text wins when it yields any element, and the children are then not read; the two
// are never merged.
std::vector<std::string> Reader::getList(const Parts& keys) const {
  auto values = splitGet(keys);
  if (values.empty()) {
    return getSlice(keys);
  }
  return values;
}

// Each child becomes one entry, named in canonical header form: "x-custom" becomes "X-Custom".
// Children that differ only in case therefore fall on one entry, and the later in sort order
// overwrites the earlier. Empty values are kept. Callers pass a key ending in "/", as list needs.
reflect::Map<std::string> Reader::getMap(const Parts& keys) const {
  reflect::Map<std::string> m;
  for (const auto& child : list(keys)) {
    m[http::CanonicalHeaderKey(Last(child))] = get("", {child});
  }
  return m;
}

std::optional<types::CircuitBreaker> Reader::getCircuitBreaker(const std::string& rootPath) const {
  const std::string key = rootPath + "/circuitbreaker/expression";
  // An empty expression counts as no circuit breaker, just like a missing key.
  if (get("", {key}).empty()) {
    return std::nullopt;
  }
  // The key is read a second time, so this default applies only if the key disappeared after the
  // test above.
  return types::CircuitBreaker{.Expression = get("NetworkErrorRatio() > 1", {key})};
}

std::optional<types::ResponseForwarding> Reader::getResponseForwarding(
    const std::string& rootPath) const {
  const std::string key = rootPath + "/responseforwarding/flushinterval";
  // A missing or empty interval means no record at all, so the template can leave the whole
  // section out.
  if (get("", {key}).empty()) {
    return std::nullopt;
  }
  return types::ResponseForwarding{.FlushInterval = get("", {key})};
}

bool Reader::getSticky(const std::string& rootPath) const {
  std::string text = get("", {rootPath, "/loadbalancer/sticky"});
  if (text.empty()) {
    return false;
  }
  // The warning appears for every non-empty value, including "false" and text that does not parse.
  log::Warnf("Deprecated configuration found: %s. Please use %s.", "/loadbalancer/sticky",
             "/loadbalancer/stickiness");
  auto v = varsk::parse::ParseBool(text);
  if (!v) {
    log::Warnf("Invalid %s value: %s.", "/loadbalancer/sticky", text);
    return false;
  }
  return *v;
}

// Returns a record even when the backend has no load balancer keys, with method "wrr". That
// default covers a missing method key only; a key holding empty text leaves Method empty.
types::LoadBalancer Reader::getLoadBalancer(const std::string& rootPath) const {
  types::LoadBalancer lb;
  lb.Method = get("wrr", {rootPath, "/loadbalancer/method"});
  lb.Sticky = getSticky(rootPath);
  // The boolean at the stickiness key itself switches this on. A cookie name below it has no
  // effect alone. The older Sticky flag is read independently, so both can be set.
  if (getBool(false, {rootPath, "/loadbalancer/stickiness"})) {
    lb.Stickiness =
        types::Stickiness{.CookieName = get("", {rootPath, "/loadbalancer/stickiness/cookiename"})};
  }
  return lb;
}

std::optional<types::MaxConn> Reader::getMaxConn(const std::string& rootPath) const {
  // The lowest int64_t marks an amount that is missing, empty or unparsable. Using 0 as the marker
  // would lose a stored limit of 0, which is kept as a real value.
  constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
  int64_t amount = getInt64(kUnset, {rootPath, "/maxconn/amount"});
  // A missing key falls back to "request.host", but a key stored with empty text stays empty and
  // drops the whole record below.
  std::string extractorFunc = get("request.host", {rootPath, "/maxconn/extractorfunc"});
  if (amount == kUnset || extractorFunc.empty()) {
    return std::nullopt;
  }
  return types::MaxConn{.Amount = amount, .ExtractorFunc = std::move(extractorFunc)};
}

// The path decides whether there is a health check: without one, the other keys are not even read.
// A missing interval becomes "30s" and a missing port 0.
std::optional<types::HealthCheck> Reader::getHealthCheck(const std::string& rootPath) const {
  std::string path = get("", {rootPath, "/healthcheck/path"});
  if (path.empty()) {
    return std::nullopt;
  }
  types::HealthCheck hc;
  hc.Path = std::move(path);
  hc.Scheme = get("", {rootPath, "/healthcheck/scheme"});
  hc.Port = getInt(0, {rootPath, "/healthcheck/port"});
  hc.Interval = get("30s", {rootPath, "/healthcheck/interval"});
  hc.Hostname = get("", {rootPath, "/healthcheck/hostname"});
  hc.Headers = getMap({rootPath, "/healthcheck/headers/"});
  return hc;
}

std::optional<types::Buffering> Reader::getBuffering(const std::string& rootPath) const {
  // Any key below the section is enough to create the record, so one limit can be set alone and
  // the others stay 0. The builders keyed on a required value test that value instead.
  if (!hasPrefix({rootPath, "/buffering/"})) {
    return std::nullopt;
  }
  types::Buffering b;
  b.MaxRequestBodyBytes = getInt64(0, {rootPath, "/buffering/maxrequestbodybytes"});
  b.MemRequestBodyBytes = getInt64(0, {rootPath, "/buffering/memrequestbodybytes"});
  b.MaxResponseBodyBytes = getInt64(0, {rootPath, "/buffering/maxresponsebodybytes"});
  b.MemResponseBodyBytes = getInt64(0, {rootPath, "/buffering/memresponsebodybytes"});
  b.RetryExpression = get("", {rootPath, "/buffering/retryexpression"});
  return b;
}

reflect::Map<types::Server> Reader::getServers(const std::string& rootPath) const {
  reflect::Map<types::Server> servers;
  for (const auto& serverKey : p_.listServers(rootPath)) {
    std::string url = get("", {serverKey, "/url"});
    // A server without a URL is left out, so a half-written entry does not reach the
    // configuration. The others are kept under the last part of their key, with weight 1 unless a
    // valid weight is stored.
    if (url.empty()) {
      continue;
    }
    servers[Last(serverKey)] =
        types::Server{.URL = std::move(url), .Weight = getInt(1, {serverKey, "/weight"})};
  }
  return servers;
}

// Tries the lower-case key first and the "/passHostHeader" spelling only when that is missing or
// empty. An unparsable lower-case value gives true at once, without looking at the second
// spelling. True is the result whenever neither key decides.
bool Reader::getPassHostHeader(const std::string& rootPath) const {
  std::string text = get("", {rootPath, "/passhostheader"});
  if (text.empty()) {
    return getBool(true, {rootPath, "/passHostHeader"});
  }
  auto v = varsk::parse::ParseBool(text);
  if (!v) {
    log::Errorf("Invalid value for %s %s: %s", rootPath, "/passhostheader", text);
    return true;
  }
  return *v;
}

// Takes the full key of a subject or issuer section. Nothing below it gives no record, while any
// key below it gives one whose unset flags are false.
std::optional<types::TLSCLientCertificateDNInfos> Reader::getDNInfos(const std::string& key) const {
  if (!hasPrefix({key})) {
    return std::nullopt;
  }
  types::TLSCLientCertificateDNInfos dn;
  dn.Country = getBool(false, {key, "/country"});
  dn.Province = getBool(false, {key, "/province"});
  dn.Locality = getBool(false, {key, "/locality"});
  dn.Organization = getBool(false, {key, "/organization"});
  dn.CommonName = getBool(false, {key, "/commonname"});
  dn.SerialNumber = getBool(false, {key, "/serialnumber"});
  dn.DomainComponent = getBool(false, {key, "/domaincomponent"});
  return dn;
}

// Presence is tested at each level: the section, its infos, then subject and issuer within them. A
// section that holds only "pem" thus gives a record without Infos, and subject keys alone are
// enough to create Infos.
std::optional<types::TLSClientHeaders> Reader::getTLSClientCert(const std::string& rootPath) const {
  const std::string section = rootPath + "/passtlsclientcert";
  if (!hasPrefix({section})) {
    return std::nullopt;
  }
  types::TLSClientHeaders headers;
  headers.PEM = getBool(false, {section, "/pem"});
  const std::string infosKey = section + "/infos";
  if (hasPrefix({infosKey})) {
    types::TLSClientCertificateInfos infos;
    infos.NotAfter = getBool(false, {infosKey, "/notafter"});
    infos.NotBefore = getBool(false, {infosKey, "/notbefore"});
    infos.Sans = getBool(false, {infosKey, "/sans"});
    infos.Subject = getDNInfos(infosKey + "/subject");
    infos.Issuer = getDNInfos(infosKey + "/issuer");
    headers.Infos = std::move(infos);
  }
  return headers;
}

// At most one method is filled in, with the precedence basic, digest, forward. Users under the old
// "/basicauth" key count as basic even if nothing exists below "/auth/", and they win over digest
// or forward keys. With only a header field stored, the record is returned with none of the three
// set.
std::optional<types::Auth> Reader::getAuth(const std::string& rootPath) const {
  const size_t basicAuthUsers = getList({rootPath, "/basicauth"}).size();
  if (!hasPrefix({rootPath, "/auth/"}) && basicAuthUsers == 0) {
    return std::nullopt;
  }
  types::Auth auth;
  auth.HeaderField = get("", {rootPath, "/auth/headerfield"});
  if (hasPrefix({rootPath, "/auth/basic/"}) || basicAuthUsers >= 1) {
    auth.Basic = getAuthBasic(rootPath);
  } else if (hasPrefix({rootPath, "/auth/digest/"})) {
    auth.Digest = getAuthDigest(rootPath);
  } else if (hasPrefix({rootPath, "/auth/forward/"})) {
    auth.Forward = getAuthForward(rootPath);
  }
  return auth;
}

types::Basic Reader::getAuthBasic(const std::string& rootPath) const {
  types::Basic basic;
  basic.UsersFile = get("", {rootPath, "/auth/basic/usersfile"});
  basic.RemoveHeader = getBool(false, {rootPath, "/auth/basic/removeheader"});
  // Users from the old key replace those under "/auth/basic/users" instead of being added to them.
  // The users file and the header flag come from the new keys in both cases.
  if (auto users = getList({rootPath, "/basicauth"}); !users.empty()) {
    log::Warnf("Deprecated configuration found: %s. Please use %s.", "/basicauth", "/auth/basic/");
    basic.Users = std::move(users);
  } else {
    basic.Users = getList({rootPath, "/auth/basic/users"});
  }
  return basic;
}

// Called by getAuth only after keys were found below "/auth/digest/". Users may be empty when only
// a users file is configured.
types::Digest Reader::getAuthDigest(const std::string& rootPath) const {
  types::Digest digest;
  digest.Users = getList({rootPath, "/auth/digest/users"});
  digest.UsersFile = get("", {rootPath, "/auth/digest/usersfile"});
  digest.RemoveHeader = getBool(false, {rootPath, "/auth/digest/removeheader"});
  return digest;
}

types::Forward Reader::getAuthForward(const std::string& rootPath) const {
  types::Forward forward;
  forward.Address = get("", {rootPath, "/auth/forward/address"});
  forward.TrustForwardHeader = getBool(false, {rootPath, "/auth/forward/trustforwardheader"});
  forward.AuthResponseHeaders = getList({rootPath, "/auth/forward/.authresponseheaders"});
  // The TLS record is made only if some direct child of "tls/" has a non-empty value, because
  // getList drops empty ones.
  if (!getList({rootPath, "/auth/forward/tls/"}).empty()) {
    const std::string tlsKey = rootPath + "/auth/forward/tls";
    types::ClientTLS tls;
    tls.CA = get("", {tlsKey, "/ca"});
    tls.CAOptional = getBool(false, {tlsKey, "/caoptional"});
    tls.Cert = get("", {tlsKey, "/cert"});
    tls.InsecureSkipVerify = getBool(false, {tlsKey, "/insecureskipverify"});
    tls.Key = get("", {tlsKey, "/key"});
    forward.TLS = std::move(tls);
  }
  return forward;
}

std::optional<types::WhiteList> Reader::getWhiteList(const std::string& rootPath) const {
  auto ranges = getList({rootPath, "/whitelist/sourcerange"});
  // The source ranges carry the section: "usexforwardedfor" without any range produces no record.
  if (ranges.empty()) {
    return std::nullopt;
  }
  return types::WhiteList{
      .SourceRange = std::move(ranges),
      .UseXForwardedFor = getBool(false, {rootPath, "/whitelist/usexforwardedfor"})};
}

std::optional<types::Redirect> Reader::getRedirect(const std::string& rootPath) const {
  const bool permanent = getBool(false, {rootPath, "/redirect/permanent"});
  // An entry point takes precedence, and regex and replacement are then not read. Without one,
  // both of these must be non-empty; a regex alone gives no redirect. The permanent flag applies
  // to either form but creates none by itself.
  if (std::string ep = get("", {rootPath, "/redirect/entrypoint"}); !ep.empty()) {
    return types::Redirect{.EntryPoint = std::move(ep), .Permanent = permanent};
  }
  std::string regex = get("", {rootPath, "/redirect/regex"});
  std::string replacement = get("", {rootPath, "/redirect/replacement"});
  if (regex.empty() || replacement.empty()) {
    return std::nullopt;
  }
  return types::Redirect{
      .Regex = std::move(regex), .Replacement = std::move(replacement), .Permanent = permanent};
}

reflect::Map<std::optional<types::ErrorPage>> Reader::getErrorPages(
    const std::string& rootPath) const {
  reflect::Map<std::optional<types::ErrorPage>> pages;
  // Every child below "errors/" becomes a page, even with no status, backend or query stored. The
  // map's optional values are therefore always filled here.
  for (const auto& pageKey : list({rootPath, "/errors/"})) {
    types::ErrorPage page;
    page.Status = getList({pageKey, "/status"});
    page.Backend = get("", {pageKey, "/backend"});
    page.Query = get("", {pageKey, "/query"});
    pages[Last(pageKey)] = std::move(page);
  }
  return pages;
}

// The extractor function is required; without it the rates are not read.
std::optional<types::RateLimit> Reader::getRateLimit(const std::string& rootPath) const {
  std::string extractorFunc = get("", {rootPath, "/ratelimit/extractorfunc"});
  if (extractorFunc.empty()) {
    return std::nullopt;
  }
  types::RateLimit limit;
  limit.ExtractorFunc = std::move(extractorFunc);
  auto rates = list({rootPath, "/ratelimit/rateset/"});
  // This depends on the listed children, not on how many survive the loop, so it also runs when
  // every rate is then skipped for a bad period.
  if (!rates.empty()) {
    limit.RateSet.MakeEmpty();
  }
  for (const auto& rateKey : rates) {
    const std::string periodKey = rateKey + "/period";
    std::string text = get("", {periodKey});
    types::Rate rate;
    // A period that does not parse drops this rate alone; the remaining ones still load. Average
    // and burst are read only after the period is accepted, and default to 0.
    if (!rate.Period.Set(text)) {
      log::Errorf("Invalid %q value: %q", periodKey, text);
      continue;
    }
    rate.Average = getInt64(0, {rateKey, "/average"});
    rate.Burst = getInt64(0, {rateKey, "/burst"});
    limit.RateSet[Last(rateKey)] = rate;
  }
  return limit;
}

// Reads every field first and decides afterwards whether the section exists, unlike the builders
// that test a prefix.
std::optional<types::Headers> Reader::getHeaders(const std::string& rootPath) const {
  const std::string k = rootPath + "/headers";
  types::Headers h;
  h.CustomRequestHeaders = getMap({k, "/customrequestheaders/"});
  h.CustomResponseHeaders = getMap({k, "/customresponseheaders/"});
  h.SSLProxyHeaders = getMap({k, "/sslproxyheaders/"});
  h.AllowedHosts = getList({k, "/allowedhosts"});
  h.HostsProxyHeaders = getList({k, "/hostsproxyheaders"});
  h.ForceCase = getList({k, "/forcecase"});
  h.SSLRedirect = getBool(false, {k, "/sslredirect"});
  h.SSLTemporaryRedirect = getBool(false, {k, "/ssltemporaryredirect"});
  h.SSLForceHost = getBool(false, {k, "/sslforcehost"});
  h.SSLHost = get("", {k, "/sslhost"});
  h.STSSeconds = getInt64(0, {k, "/stsseconds"});
  h.STSIncludeSubdomains = getBool(false, {k, "/stsincludesubdomains"});
  h.STSPreload = getBool(false, {k, "/stspreload"});
  h.ForceSTSHeader = getBool(false, {k, "/forcestsheader"});
  h.FrameDeny = getBool(false, {k, "/framedeny"});
  h.ContentTypeNosniff = getBool(false, {k, "/contenttypenosniff"});
  h.BrowserXSSFilter = getBool(false, {k, "/browserxssfilter"});
  h.IsDevelopment = getBool(false, {k, "/isdevelopment"});
  h.CustomFrameOptionsValue = get("", {k, "/customframeoptionsvalue"});
  h.CustomBrowserXSSValue = get("", {k, "/custombrowserxssvalue"});
  h.ContentSecurityPolicy = get("", {k, "/contentsecuritypolicy"});
  h.PublicKey = get("", {k, "/publickey"});
  h.ReferrerPolicy = get("", {k, "/referrerpolicy"});
  // True when some field differs from its empty value, so a section that only stores "false" flags
  // or 0 seconds counts as absent. A new header field must be added to this test as well as to the
  // reads above, or a section holding just that field would be dropped.
  const bool set =
      !h.CustomRequestHeaders.empty() || !h.CustomResponseHeaders.empty() ||
      !h.SSLProxyHeaders.empty() || !h.AllowedHosts.empty() || !h.HostsProxyHeaders.empty() ||
      !h.ForceCase.empty() || h.SSLRedirect || h.SSLTemporaryRedirect || h.SSLForceHost ||
      !h.SSLHost.empty() || h.STSSeconds != 0 || h.STSIncludeSubdomains || h.STSPreload ||
      h.ForceSTSHeader || h.FrameDeny || h.ContentTypeNosniff || h.BrowserXSSFilter ||
      h.IsDevelopment || !h.CustomFrameOptionsValue.empty() || !h.CustomBrowserXSSValue.empty() ||
      !h.ContentSecurityPolicy.empty() || !h.PublicKey.empty() || !h.ReferrerPolicy.empty();
  if (!set) {
    return std::nullopt;
  }
  return h;
}

reflect::Map<types::Route> Reader::getRoutes(const std::string& rootPath) const {
  reflect::Map<types::Route> routes;
  for (const auto& routeKey : list({rootPath, "/routes/"})) {
    // A route without a rule is skipped. The others are keyed by the last part of their key.
    if (std::string rule = get("", {routeKey, "/rule"}); !rule.empty()) {
      routes[Last(routeKey)] = types::Route{.Rule = std::move(rule)};
    }
  }
  return routes;
}

// Entries come out in the text order of their keys, since list sorts them. A rejected entry is
// logged and skipped without affecting the rest.
reflect::List<std::optional<tls::Configuration>> Reader::getTLSSection(
    const std::string& rootPath) const {
  reflect::List<std::optional<tls::Configuration>> section;
  for (const auto& tlsKey : list({rootPath, "/tls/"})) {
    std::string certFile = get("", {tlsKey, "/certificate/certfile"});
    std::string keyFile = get("", {tlsKey, "/certificate/keyfile"});
    // Rejected only when both are empty; an entry with just one of the two passes this check.
    if (certFile.empty() && keyFile.empty()) {
      log::Warnf("Invalid TLS configuration (no cert and no key): %s", tlsKey);
      continue;
    }
    auto entryPoints = getList({tlsKey, "/entrypoints"});
    if (entryPoints.empty()) {
      log::Warnf("Invalid TLS configuration (no entry points): %s", tlsKey);
      continue;
    }
    tls::Configuration entry;
    entry.EntryPoints = std::move(entryPoints);
    entry.Certificate =
        tls::Certificate{.CertFile = std::move(certFile), .KeyFile = std::move(keyFile)};
    section.push_back(std::move(entry));
  }
  return section;
}

namespace {

// The key parts of a template call: each argument must be a text.
base::Result<Parts> keyParts(std::span<const tmpl::Value> args) {
  Parts keys;
  keys.reserve(args.size());
  for (const auto& a : args) {
    // One argument of another type fails the whole call. The callers return this error before they
    // touch the store.
    if (!a.IsString()) {
      return tmpl::convert::WrongType(a, "string");
    }
    keys.push_back(a.Str());
  }
  return keys;
}

// A record or none: the template tests it with `with` or `if`.
template <class T>
tmpl::Value optionalValue(std::optional<T> v) {
  if (!v) {
    return tmpl::Value();
  }
  return tmplreflect::Own(std::move(*v));
}

// A map, or none when it is absent or empty.
template <class M>
tmpl::Value mapValue(M m) {
  if (m.empty()) {
    return tmpl::Value();
  }
  return tmplreflect::Own(std::move(m));
}

}  // namespace

tmpl::FuncMap funcMap(const Provider& p) {
  // The functions below share this Reader through captured pointers, so it lives as long as any of
  // them. It holds only a reference to the provider, however, so p must outlive the returned map.
  auto r = std::make_shared<const Reader>(p);
  using tmpl::Func;
  using tmpl::Value;
  using Args = std::span<const Value>;
  tmpl::FuncMap m;
  // Key parts: the variadic readers.
  m["List"] = Func([r](Args keys) -> base::Result<Value> {
    auto k = keyParts(keys);
    if (!k) {
      return k.error();
    }
    return Value(r->list(*k));
  });
  // Goes straight to the provider and not through the Reader, hence the capture of p by reference.
  m["ListServers"] = Func([&p](std::string key) { return p.listServers(key); });
  m["Get"] = Func([r](std::string defaultValue, Args keys) -> base::Result<Value> {
    auto k = keyParts(keys);
    if (!k) {
      return k.error();
    }
    return Value(r->get(defaultValue, *k));
  });
  m["GetBool"] = Func([r](bool defaultValue, Args keys) -> base::Result<Value> {
    auto k = keyParts(keys);
    if (!k) {
      return k.error();
    }
    return Value(r->getBool(defaultValue, *k));
  });
  m["GetInt"] = Func([r](int64_t defaultValue, Args keys) -> base::Result<Value> {
    auto k = keyParts(keys);
    if (!k) {
      return k.error();
    }
    return Value(r->getInt(static_cast<int32_t>(defaultValue), *k));
  });
  m["GetInt64"] = Func([r](int64_t defaultValue, Args keys) -> base::Result<Value> {
    auto k = keyParts(keys);
    if (!k) {
      return k.error();
    }
    return Value(r->getInt64(defaultValue, *k));
  });
  m["GetList"] = Func([r](Args keys) -> base::Result<Value> {
    auto k = keyParts(keys);
    if (!k) {
      return k.error();
    }
    return Value(r->getList(*k));
  });
  m["SplitGet"] = Func([r](Args keys) -> base::Result<Value> {
    auto k = keyParts(keys);
    if (!k) {
      return k.error();
    }
    return Value(r->splitGet(*k));
  });
  m["Last"] = Func([](std::string_view key) { return Last(key); });
  // Tests for a non-empty value at the key itself. A key with empty text, or one that only has
  // children, gives false.
  m["Has"] = Func([r](Args keys) -> base::Result<Value> {
    auto k = keyParts(keys);
    if (!k) {
      return k.error();
    }
    return Value(!r->get("", *k).empty());
  });

  // The single-key functions: the reader on the key followed by a fixed suffix.
  auto getFuncString = [r](std::string suffix, std::string defaultValue) {
    // Suffix and default are captured by copy because the factory's parameters are gone when the
    // template calls the function. With suffix "/backend", the key "a/frontends/f1" reads
    // "a/frontends/f1/backend".
    return Func([r, suffix, defaultValue](std::string key) {
      return r->get(defaultValue, {key, suffix});
    });
  };
  auto getFuncInt = [r](std::string suffix, int32_t defaultValue) {
    return Func([r, suffix, defaultValue](std::string key) {
      return r->getInt(defaultValue, {key, suffix});
    });
  };
  auto getFuncBool = [r](std::string suffix, bool defaultValue) {
    return Func([r, suffix, defaultValue](std::string key) {
      return r->getBool(defaultValue, {key, suffix});
    });
  };
  auto getFuncList = [r](std::string suffix) {
    // Built on getList, so these functions also accept either comma-separated text or one child
    // per element.
    return Func([r, suffix](std::string key) { return r->getList({key, suffix}); });
  };

  // Not wrapped by mapValue or optionalValue: the template receives a list even when it has no
  // entries.
  m["getTLSSection"] =
      Func([r](std::string key) { return tmplreflect::Own(r->getTLSSection(key)); });
  m["getBackendName"] = getFuncString("/backend", "");
  m["getPriority"] = getFuncInt("/priority", 0);
  m["getPassHostHeader"] = Func([r](std::string key) { return r->getPassHostHeader(key); });
  m["getPassTLSCert"] = getFuncBool("/passtlscert", false);
  m["getPassTLSClientCert"] =
      Func([r](std::string key) { return optionalValue(r->getTLSClientCert(key)); });
  m["getEntryPoints"] = getFuncList("/entrypoints");
  // Reads only the old "/basicauth" key and logs no deprecation warning. Users below
  // "/auth/basic/" are reached through getAuth.
  m["getBasicAuth"] = getFuncList("/basicauth");
  m["getAuth"] = Func([r](std::string key) { return optionalValue(r->getAuth(key)); });
  m["getRoutes"] = Func([r](std::string key) { return mapValue(r->getRoutes(key)); });
  m["getRedirect"] = Func([r](std::string key) { return optionalValue(r->getRedirect(key)); });
  m["getErrorPages"] = Func([r](std::string key) { return mapValue(r->getErrorPages(key)); });
  m["getRateLimit"] = Func([r](std::string key) { return optionalValue(r->getRateLimit(key)); });
  m["getHeaders"] = Func([r](std::string key) { return optionalValue(r->getHeaders(key)); });
  m["getWhiteList"] = Func([r](std::string key) { return optionalValue(r->getWhiteList(key)); });
  m["getServers"] = Func([r](std::string key) { return mapValue(r->getServers(key)); });
  m["getCircuitBreaker"] =
      Func([r](std::string key) { return optionalValue(r->getCircuitBreaker(key)); });
  m["getResponseForwarding"] =
      Func([r](std::string key) { return optionalValue(r->getResponseForwarding(key)); });
  // Needs no optionalValue, since getLoadBalancer returns a record in every case.
  m["getLoadBalancer"] =
      Func([r](std::string key) { return tmplreflect::Own(r->getLoadBalancer(key)); });
  m["getMaxConn"] = Func([r](std::string key) { return optionalValue(r->getMaxConn(key)); });
  m["getHealthCheck"] =
      Func([r](std::string key) { return optionalValue(r->getHealthCheck(key)); });
  m["getBuffering"] = Func([r](std::string key) { return optionalValue(r->getBuffering(key)); });
  m["getSticky"] = Func([r](std::string key) { return r->getSticky(key); });
  // Reads the same boolean that getLoadBalancer tests, so the two agree on whether stickiness is
  // on. The cookie name function below does not check it.
  m["hasStickinessLabel"] = getFuncBool("/loadbalancer/stickiness", false);
  m["getStickinessCookieName"] = getFuncString("/loadbalancer/stickiness/cookiename", "");

  m["tomlEscape"] = Func([](std::string_view text) { return tomlEscape(text); });
  return m;
}

}  // namespace korvane::provider::kv
