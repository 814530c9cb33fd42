/*
 * Builds the HTTP client options from the settings, and runs catalog and health queries that come
 * back as typed values paired with the index of the answer. A query method makes the path, Get
 * adds the blocking parameters, sends the call and reads the index header, and Decoded hands the
 * body to the matching decoder. The decoders share small member readers, which take an absent or
 * null member as empty and fail the whole answer on one of the wrong type. To wait for changes, a
 * caller passes the returned LastIndex as the WaitIndex of its next query.
 */
#include "platform/clients/consul/catalog.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/base/file.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/http/core/url.h"

namespace clients::consul {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// strconv.ParseBool's spellings; nullopt for anything else.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Parses without exceptions: the false argument makes the library return a discarded value on bad
// input, which becomes an error here. `what` names the answer in the message, as in the other
// helpers.
base::Result<json> Parse(std::string_view body, std::string_view what) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    return base::Errorf("%s: the answer is not JSON", what);
  }
  return j;
}

// A member that is a text (absent or null: empty).
base::Status Text(const json& o, std::string_view key, std::string& out, std::string_view what) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    return base::Ok();
  }
  if (!it->is_string()) {
    return base::Errorf("%s: %q is not a string", what, key);
  }
  out = it->get<std::string>();
  return base::Ok();
}

// A member that is a port number; absent or null leaves `out` as it was, which is 0 in the structs
// decoded here.
base::Status Port(const json& o, std::string_view key, int& out, std::string_view what) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    return base::Ok();
  }
  // Takes 0 to 65535, so the cast to int below cannot lose anything. The integer test refuses 80.0
  // and "80", and must come first, since get throws on a value that is not a number.
  if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 65535) {
    return base::Errorf("%s: %q is not a port", what, key);
  }
  out = it->get<int>();
  return base::Ok();
}

// Appends the strings of a list to `out`; null adds none. On an error `out` may already hold the
// earlier tags, so callers drop the object they were filling.
base::Status Texts(const json& v, std::vector<std::string>& out, std::string_view what) {
  if (v.is_null()) {
    return base::Ok();
  }
  if (!v.is_array()) {
    return base::Errorf("%s: the tags are not a list", what);
  }
  for (const json& t : v) {
    if (!t.is_string()) {
      return base::Errorf("%s: a tag is not a string", what);
    }
    out.push_back(t.get<std::string>());
  }
  return base::Ok();
}

// The same for a member of an object: an absent one counts as an empty list, and null is left to
// Texts.
base::Status TextsMember(const json& o, std::string_view key, std::vector<std::string>& out,
                         std::string_view what) {
  auto it = o.find(key);
  return it == o.end() ? base::Ok() : Texts(*it, out, what);
}

// The elements of a list answer (null: none), each an object.
base::Result<std::vector<const json*>> Objects(const json& j, std::string_view what) {
  std::vector<const json*> out;
  if (j.is_null()) {
    return out;
  }
  if (!j.is_array()) {
    return base::Errorf("%s: the answer is not a list", what);
  }
  for (const json& e : j) {
    if (!e.is_object()) {
      return base::Errorf("%s: an entry is not an object", what);
    }
    // The pointers refer to elements inside `j`, so the caller must keep that document alive and
    // unchanged while it uses them.
    out.push_back(&e);
  }
  return out;
}

// A list answer decoded entry by entry.
template <class T, class F>
base::Result<std::vector<T>> DecodeList(std::string_view body, std::string_view what, F entry) {
  // `j` owns the document that the pointers in `entries` refer to, so it has to outlive the loop
  // below.
  auto j = Parse(body, what);
  if (!j) {
    return j.error();
  }
  auto entries = Objects(*j, what);
  if (!entries) {
    return entries.error();
  }
  std::vector<T> out;
  for (const json* e : *entries) {
    auto v = entry(*e);
    if (!v) {
      // One bad entry fails the whole list, so a caller never takes a shortened list for a
      // complete one.
      return v.error();
    }
    out.push_back(std::move(*v));
  }
  return out;
}

// Decodes one check, for the health state list and for the checks inside a service entry. The
// object test matters for the second use, where the elements come straight from the array; Objects
// has already tested those of the first.
base::Result<HealthCheck> Check(const json& o, std::string_view what) {
  if (!o.is_object()) {
    return base::Errorf("%s: a check is not an object", what);
  }
  HealthCheck c;
  // Pairs each JSON name with the field it fills. The first element is spelled std::pair because
  // the element type is deduced from it; the braced ones after it are converted to that type.
  for (auto [key, field] : {std::pair{"Node", &c.Node},
                            {"CheckID", &c.CheckID},
                            {"Status", &c.Status},
                            {"ServiceID", &c.ServiceID}}) {
    if (auto s = Text(o, key, *field, what); !s) {
      return s.error();
    }
  }
  return c;
}

// Every certificate of the PEM files of a directory, in name order.
base::Status AppendCAPath(const std::string& dir, http::CertPool& pool) {
  std::error_code ec;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) {
      files.push_back(e.path().string());
    }
  }
  // If the directory cannot be opened, the iterator equals the end, the loop above does not run
  // and the reason is in `ec`. An empty directory is no error and adds nothing.
  if (ec) {
    return base::Errorf("read %s: %s", dir, ec.message());
  }
  // Directory iteration has no fixed order; sorting makes the load order, and the file named in an
  // error, the same on each run.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto pem = base::ReadFile(f);
    if (!pem) {
      return pem.error();
    }
    if (!pool.AppendCertsFromPEM(*pem)) {
      return base::Errorf("Error loading CA File: no certificate in %s", f);
    }
  }
  return base::Ok();
}

// Reads the files named in the settings into a TLS configuration. CAFile wins over CAPath: with
// both set, the directory is not read. With neither, RootCAs stays unset.
base::Result<http::TLSClientConfig> TLSSettings(const Config& c) {
  http::TLSClientConfig tls;
  tls.InsecureSkipVerify = c.InsecureSkipVerify;
  tls.ServerName = c.ServerName;
  if (!c.CAFile.empty() || !c.CAPath.empty()) {
    auto pool = std::make_shared<http::CertPool>();
    if (!c.CAFile.empty()) {
      auto pem = base::ReadFile(c.CAFile);
      if (!pem) {
        return pem.error();
      }
      if (!pool->AppendCertsFromPEM(*pem)) {
        return base::Errorf("Error loading CA File: no certificate in %s", c.CAFile);
      }
    } else if (auto s = AppendCAPath(c.CAPath, *pool); !s) {
      return s.error();
    }
    tls.RootCAs = std::move(pool);
  }
  // The client certificate needs both files; with just one of them set, neither is read.
  if (!c.CertFile.empty() && !c.KeyFile.empty()) {
    auto cert = base::ReadFile(c.CertFile);
    if (!cert) {
      return cert.error();
    }
    auto key = base::ReadFile(c.KeyFile);
    if (!key) {
      return key.error();
    }
    tls.Certificates.push_back({std::move(*cert), std::move(*key)});
  }
  // Runs last, when all fields are filled, so that a setting it refuses is reported while the
  // options are built.
  if (auto s = http::ValidateTLSClientConfig(tls); !s) {
    return s.error();
  }
  return tls;
}

}  // namespace

// Starts from the defaults of Config. An empty answer from `getenv` counts as not set: the address
// is then kept, while the plain text settings are assigned directly because their default is empty
// too.
Config DefaultConfig(const Getenv& getenv) {
  Config c;
  if (auto v = getenv("CONSUL_HTTP_ADDR"); !v.empty()) {
    c.Address = v;
  }
  c.Token = getenv("CONSUL_HTTP_TOKEN");
  if (auto v = getenv("CONSUL_HTTP_AUTH"); !v.empty()) {
    // Splits at the first colon, so a password may contain more of them: "ann:a:b" gives user
    // "ann" and password "a:b". Without a colon, substr takes the whole text as the user.
    size_t colon = v.find(':');
    c.User = v.substr(0, colon);
    if (colon != std::string::npos) {
      c.Password = v.substr(colon + 1);
    }
  }
  // The optional is tested before its value: a false or unreadable setting leaves the scheme at
  // "http".
  if (auto v = ParseBool(getenv("CONSUL_HTTP_SSL")); v && *v) {
    c.Scheme = "https";
  }
  if (auto v = ParseBool(getenv("CONSUL_HTTP_SSL_VERIFY")); v) {
    // The variable asks for verification while the field turns it off, hence the negation: "false"
    // sets InsecureSkipVerify to true, "1" sets it to false.
    c.InsecureSkipVerify = !*v;
  }
  c.CAFile = getenv("CONSUL_CACERT");
  c.CAPath = getenv("CONSUL_CAPATH");
  c.CertFile = getenv("CONSUL_CLIENT_CERT");
  c.KeyFile = getenv("CONSUL_CLIENT_KEY");
  c.ServerName = getenv("CONSUL_TLS_SERVER_NAME");
  return c;
}

base::Result<apiclient::Options> ClientOptions(const Config& config) {
  apiclient::Options o;
  std::string scheme = config.Scheme;
  std::string address = config.Address;
  if (size_t sep = address.find("://"); sep != std::string::npos) {
    scheme = address.substr(0, sep);
    address = address.substr(sep + 3);
  }
  if (scheme == "unix") {
    o.Endpoints = {"unix://" + address};
  } else {
    o.Endpoints = {scheme + "://" + address};
  }
  o.Auth.User = config.User;
  o.Auth.Password = config.Password;
  if (!config.Token.empty()) {
    o.Auth.HeaderName = "X-Consul-Token";
    o.Auth.HeaderValue = config.Token;
  }
  bool tlsFiles = !config.CAFile.empty() || !config.CAPath.empty() || !config.CertFile.empty() ||
                  !config.KeyFile.empty();
  // Any of the four file settings causes the TLS settings to be read even when the scheme is not
  // https, so an unreadable file is an error there as well.
  if (scheme == "https" || tlsFiles) {
    auto tls = TLSSettings(config);
    if (!tls) {
      return tls.error();
    }
    o.TLS = std::move(*tls);
  }
  return o;
}

// Builds the number digit by digit: "128" goes through 1, 12 and 128. One other character makes
// the result 0, so "12a" is not read as 12. Empty text gives 0 too, and a WaitIndex of 0 makes a
// query that does not block.
uint64_t ParseIndex(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return 0;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string ServiceEntry::AggregatedStatus() const {
  bool warning = false, critical = false, maintenance = false;
  for (const auto& c : Checks) {
    // Maintenance checks are recognised by their id, and their own status is skipped: a critical
    // one yields "maintenance", not "critical". The service form carries more text after the
    // colon, hence the prefix match.
    if (c.CheckID == "_node_maintenance" || c.CheckID.starts_with("_service_maintenance:")) {
      maintenance = true;
      continue;
    }
    if (c.Status == "critical") {
      critical = true;
    } else if (c.Status == "warning") {
      warning = true;
    } else if (c.Status != "passing") {
      // An unknown status ends the scan at once, so it outweighs a maintenance or critical check
      // seen before it.
      return "";
    }
  }
  // The order of these tests is the ranking: checks that are passing, warning and critical
  // together give "critical".
  if (maintenance) {
    return "maintenance";
  }
  if (critical) {
    return "critical";
  }
  return warning ? "warning" : "passing";
}

base::Result<ServiceMap> DecodeServices(std::string_view body) {
  static constexpr std::string_view kWhat = "catalog services";
  auto j = Parse(body, kWhat);
  if (!j) {
    return j.error();
  }
  ServiceMap out;
  if (j->is_null()) {
    return out;
  }
  if (!j->is_object()) {
    return base::Errorf("%s: the answer is not an object", kWhat);
  }
  for (const auto& [name, tags] : j->items()) {
    // Indexing creates the entry before the tags are read, so a service whose tags are null or an
    // empty list still appears in the map.
    auto& list = out[name];
    if (auto s = Texts(tags, list, kWhat); !s) {
      return s.error();
    }
  }
  return out;
}

base::Result<std::vector<CatalogService>> DecodeCatalogService(std::string_view body) {
  static constexpr std::string_view kWhat = "catalog service";
  return DecodeList<CatalogService>(body, kWhat, [](const json& e) -> base::Result<CatalogService> {
    CatalogService s;
    for (auto [key, field] : {std::pair{"ID", &s.ID},
                              {"Node", &s.Node},
                              {"Address", &s.Address},
                              {"ServiceID", &s.ServiceID},
                              {"ServiceName", &s.ServiceName},
                              {"ServiceAddress", &s.ServiceAddress}}) {
      if (auto st = Text(e, key, *field, kWhat); !st) {
        return st.error();
      }
    }
    if (auto st = Port(e, "ServicePort", s.ServicePort, kWhat); !st) {
      return st.error();
    }
    if (auto st = TextsMember(e, "ServiceTags", s.ServiceTags, kWhat); !st) {
      return st.error();
    }
    return s;
  });
}

base::Result<std::vector<HealthCheck>> DecodeHealthChecks(std::string_view body) {
  static constexpr std::string_view kWhat = "health state";
  return DecodeList<HealthCheck>(body, kWhat, [](const json& e) { return Check(e, kWhat); });
}

base::Result<std::vector<ServiceEntry>> DecodeServiceEntries(std::string_view body) {
  static constexpr std::string_view kWhat = "health service";
  return DecodeList<ServiceEntry>(body, kWhat, [](const json& e) -> base::Result<ServiceEntry> {
    ServiceEntry entry;
    // A missing or null "Node", "Service" or "Checks" is accepted and leaves that part of the
    // entry at its defaults; one of another type is an error.
    if (auto n = e.find("Node"); n != e.end() && !n->is_null()) {
      if (!n->is_object()) {
        return base::Errorf("%s: \"Node\" is not an object", kWhat);
      }
      for (auto [key, field] :
           {std::pair{"Node", &entry.Node.Node}, {"Address", &entry.Node.Address}}) {
        if (auto st = Text(*n, key, *field, kWhat); !st) {
          return st.error();
        }
      }
    }
    if (auto s = e.find("Service"); s != e.end() && !s->is_null()) {
      if (!s->is_object()) {
        return base::Errorf("%s: \"Service\" is not an object", kWhat);
      }
      // A reference into `entry`, so the fields are filled in place and there is nothing to copy
      // back.
      AgentService& svc = entry.Service;
      for (auto [key, field] :
           {std::pair{"ID", &svc.ID}, {"Service", &svc.Service}, {"Address", &svc.Address}}) {
        if (auto st = Text(*s, key, *field, kWhat); !st) {
          return st.error();
        }
      }
      if (auto st = Port(*s, "Port", svc.Port, kWhat); !st) {
        return st.error();
      }
      if (auto st = TextsMember(*s, "Tags", svc.Tags, kWhat); !st) {
        return st.error();
      }
    }
    if (auto c = e.find("Checks"); c != e.end() && !c->is_null()) {
      if (!c->is_array()) {
        return base::Errorf("%s: \"Checks\" is not a list", kWhat);
      }
      for (const json& check : *c) {
        auto hc = Check(check, kWhat);
        if (!hc) {
          return hc.error();
        }
        entry.Checks.push_back(std::move(*hc));
      }
    }
    return entry;
  });
}

// Sends one GET and returns the raw body with its index. `path` must arrive already escaped and
// without a query, since the "?" is added here.
base::Result<std::pair<std::string, QueryMeta>> Catalog::Get(const base::Context& ctx,
                                                             std::string path,
                                                             const QueryOptions& q) const {
  http::Values query;
  if (q.AllowStale) {
    query.Set("stale", "");
  }
  apiclient::Call call;
  // WaitTime counts only together with an index; without one the query is a plain one and keeps
  // the client's own timeout.
  if (q.WaitIndex > 0) {
    query.Set("index", std::to_string(q.WaitIndex));
    if (q.WaitTime > base::Duration::zero()) {
      query.Set("wait", base::FormatDuration(q.WaitTime));
      // The agent adds up to a sixteenth of the wait to spread the answers.
      call.Timeout = q.WaitTime + q.WaitTime / 16 + 10s;
    }
  }
  std::string encoded = query.Encode();
  call.Path = encoded.empty() ? std::move(path) : std::move(path) + "?" + encoded;
  auto res = api_->Do(ctx, call);
  if (!res) {
    return res.error();
  }
  // Any other status is an error that carries the trimmed body, so an error text never reaches the
  // JSON decoders.
  if (res->StatusCode != 200) {
    return base::Errorf("Unexpected response code: %d (%s)", res->StatusCode,
                        base::strings::TrimSpace(res->Body));
  }
  QueryMeta meta{ParseIndex(res->Header.Get("X-Consul-Index"))};
  return std::make_pair(std::move(res->Body), meta);
}

namespace {

// Joins Get to a decoder: an error of either is passed on, and the index comes back only beside a
// value that decoded. A caller therefore does not move its index past an answer it could not read.
template <class T, class Decode>
base::Result<std::pair<T, QueryMeta>> Decoded(base::Result<std::pair<std::string, QueryMeta>> got,
                                              Decode decode) {
  if (!got) {
    return got.error();
  }
  auto v = decode(got->first);
  if (!v) {
    return v.error();
  }
  return std::make_pair(std::move(*v), got->second);
}

}  // namespace

base::Result<std::pair<ServiceMap, QueryMeta>> Catalog::Services(const base::Context& ctx,
                                                                 const QueryOptions& q) const {
  return Decoded<ServiceMap>(Get(ctx, "/v1/catalog/services", q), DecodeServices);
}

base::Result<std::pair<std::vector<CatalogService>, QueryMeta>> Catalog::Service(
    const base::Context& ctx, std::string_view name, const QueryOptions& q) const {
  // The name is escaped before it joins the path, because Get uses the path as given.
  return Decoded<std::vector<CatalogService>>(
      Get(ctx, "/v1/catalog/service/" + http::PathEscape(name), q), DecodeCatalogService);
}

base::Result<std::pair<std::vector<HealthCheck>, QueryMeta>> Catalog::State(
    const base::Context& ctx, std::string_view state, const QueryOptions& q) const {
  return Decoded<std::vector<HealthCheck>>(
      Get(ctx, "/v1/health/state/" + http::PathEscape(state), q), DecodeHealthChecks);
}

base::Result<std::pair<std::vector<ServiceEntry>, QueryMeta>> Catalog::HealthService(
    const base::Context& ctx, std::string_view name, const QueryOptions& q) const {
  // The query carries no filter on health, so callers judge each entry themselves, for instance by
  // AggregatedStatus.
  return Decoded<std::vector<ServiceEntry>>(
      Get(ctx, "/v1/health/service/" + http::PathEscape(name), q), DecodeServiceEntries);
}

}  // namespace clients::consul
