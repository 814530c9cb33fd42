/*
 * Turns JSON answers from the server and the metadata service into plain structs, and sends the
 * requests that fetch them. The API decoders share DecodeCollection, which checks the envelope and
 * hands each item to a small lambda; failures travel back as base::Result values. APIClient::New
 * fills in the origin and the collection links that the List methods then use through Limited, Get
 * and Read. MetadataClient has its own Get, and OnChange calls WaitVersion in a loop. Neither
 * client changes its members after New; page links and the last seen version are kept outside
 * them.
 */
#include "platform/clients/rancher/rancher.h"

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/base/fmt.h"

namespace rancher {
namespace {

using nlohmann::json;

// The text of member `key` of `j`, empty when absent or null; any other type fails.
base::Result<std::string> Text(const json& j, std::string_view key) {
  // On a value that is not an object, find gives end(), so the member would count as absent; the
  // decoders check is_object before they come here.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return base::Errorf("%s: expected a string, got %s", key, it->type_name());
  }
  return it->get<std::string>();
}

base::Result<json> Parse(std::string_view body) {
  // With exceptions switched off, bad input, an empty body included, comes back as a discarded
  // value instead of a throw.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    return base::NewError("invalid JSON");
  }
  return j;
}

// Each named member of `j` into its place, as Text reads it.
base::Status Texts(const json& j,
                   std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // Stops at the first member of a wrong type. Members before it have already been written, so
  // callers drop the half-filled struct and return the error.
  for (const auto& [key, out] : fields) {
    auto v = Text(j, key);
    if (!v) {
      return v.error();
    }
    *out = std::move(*v);
  }
  return base::Ok();
}

// Lenient where Text is strict: a value that is not an object gives an empty map, and a label that
// is not a string is skipped, so {"a":"1","n":2} yields just a=1.
Labels TextLabels(const json& j) {
  Labels labels;
  if (!j.is_object()) {
    return labels;
  }
  for (const auto& [k, v] : j.items()) {
    if (v.is_string()) {
      labels.emplace(k, v.get<std::string>());
    }
  }
  return labels;
}

// Declares `var` in the surrounding scope as a Result, so the text itself is *var. The return
// leaves the enclosing function, or just the lambda when used inside one. It expands to two
// statements and so cannot be the body of an unbraced if.
#define RANCHER_TEXT(var, obj, key) \
  auto var = Text(obj, key);        \
  if (!var) return var.error()

// {"data": [...], "pagination": {"next": url}}, each item read by `item`.
template <class T, class F>
base::Result<Collection<T>> DecodeCollection(std::string_view body, F item) {
  auto j = Parse(body);
  if (!j) {
    return j.error();
  }
  if (!j->is_object()) {
    return base::NewError("expected a collection object");
  }
  Collection<T> out;
  // Missing or null data is an empty page, so "{}" decodes.
  if (auto data = j->find("data"); data != j->end() && !data->is_null()) {
    if (!data->is_array()) {
      return base::NewError("data: expected a list");
    }
    // One bad item fails the whole page, so a partial list is not mistaken for a complete one.
    for (const auto& d : *data) {
      if (!d.is_object()) {
        return base::NewError("data: expected objects");
      }
      auto v = item(d);
      if (!v) {
        return v.error();
      }
      out.Data.push_back(std::move(*v));
    }
  }
  // Without a pagination object Next stays empty, which NextContainers takes as the last page.
  if (auto p = j->find("pagination"); p != j->end() && p->is_object()) {
    RANCHER_TEXT(next, *p, "next");
    out.Next = std::move(*next);
  }
  return out;
}

// Percent-encodes all but letters, digits and "-_.~", byte by byte: "a b/1" becomes "a%20b%2F1",
// where '/' is 0x2F and its halves 2 and 15 pick '2' and 'F'.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char is not a valid argument for isalnum and would give
  // a negative index into kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The collections APIClient::New insists on. A type passed to Limited has to be listed here,
// because the lookup there throws for an absent key.
const char* const kTypes[] = {"stack", "service", "container", "apiKey"};

}  // namespace

base::Result<std::vector<PublicEndpoint>> DecodePublicEndpoints(std::string_view text) {
  std::vector<PublicEndpoint> out;
  // DecodeServices leaves empty text for an absent member and writes "null" for a null one; both
  // mean no endpoints here.
  if (text.empty()) {
    return out;
  }
  auto j = Parse(text);
  if (!j) {
    return j.error();
  }
  if (j->is_null()) {
    return out;
  }
  if (!j->is_array()) {
    return base::NewError("publicEndpoints: expected a list");
  }
  for (const auto& e : *j) {
    if (!e.is_object()) {
      return base::NewError("publicEndpoints: expected objects");
    }
    RANCHER_TEXT(ip, e, "ipAddress");
    out.push_back(PublicEndpoint{std::move(*ip)});
  }
  return out;
}

base::Result<Collection<Stack>> DecodeStacks(std::string_view body) {
  return DecodeCollection<Stack>(body, [](const json& d) -> base::Result<Stack> {
    Stack s;
    if (auto ok = Texts(d, {{"id", &s.Id}, {"name", &s.Name}}); !ok) {
      return ok.error();
    }
    return s;
  });
}

base::Result<Collection<Service>> DecodeServices(std::string_view body) {
  return DecodeCollection<Service>(body, [](const json& d) -> base::Result<Service> {
    Service s;
    if (auto ok = Texts(d, {{"name", &s.Name},
                            {"stackId", &s.StackId},
                            {"healthState", &s.HealthState},
                            {"state", &s.State}});
        !ok) {
      return ok.error();
    }
    // An empty labels object still sets the optional, so "no labels member" and "no labels in it"
    // stay distinct. A launchConfig or labels of another type counts as absent.
    if (auto lc = d.find("launchConfig"); lc != d.end() && lc->is_object()) {
      if (auto l = lc->find("labels"); l != lc->end() && l->is_object()) {
        s.LaunchConfigLabels = TextLabels(*l);
      }
    }
    if (auto pe = d.find("publicEndpoints"); pe != d.end()) {
      // Kept as text without a look at its shape, so a malformed endpoint list does not fail the
      // whole page of services; DecodePublicEndpoints reports it when called.
      s.PublicEndpointsJSON = pe->dump();
    }
    return s;
  });
}

base::Result<Collection<Container>> DecodeContainers(std::string_view body) {
  return DecodeCollection<Container>(body, [](const json& d) -> base::Result<Container> {
    Container c;
    if (auto ok = Texts(d, {{"name", &c.Name},
                            {"healthState", &c.HealthState},
                            {"state", &c.State},
                            {"networkMode", &c.NetworkMode},
                            {"primaryIpAddress", &c.PrimaryIpAddress}});
        !ok) {
      return ok.error();
    }
    if (auto l = d.find("labels"); l != d.end()) {
      c.Labels = TextLabels(*l);
    }
    return c;
  });
}

base::Result<Collection<APIKey>> DecodeAPIKeys(std::string_view body) {
  return DecodeCollection<APIKey>(body, [](const json& d) -> base::Result<APIKey> {
    RANCHER_TEXT(id, d, "id");
    return APIKey{std::move(*id)};
  });
}

base::Result<std::map<std::string, std::string>> DecodeSchemaLinks(std::string_view body) {
  std::map<std::string, std::string> links;
  // Reads each schema as an (id, collection link) pair to reuse the envelope checks; a schema
  // without a links object gets an empty link.
  auto schemas = DecodeCollection<std::pair<std::string, std::string>>(
      body, [](const json& d) -> base::Result<std::pair<std::string, std::string>> {
        RANCHER_TEXT(id, d, "id");
        std::string collection;
        if (auto l = d.find("links"); l != d.end() && l->is_object()) {
          RANCHER_TEXT(c, *l, "collection");
          collection = std::move(*c);
        }
        return std::pair{std::move(*id), std::move(collection)};
      });
  if (!schemas) {
    return schemas.error();
  }
  for (auto& [id, collection] : schemas->Data) {
    // Dropping empty links makes APIClient::New report such a type as having no collection. If an
    // id occurs twice, the later non-empty link wins.
    if (!collection.empty()) {
      links[id] = std::move(collection);
    }
  }
  return links;
}

base::Result<std::string> Origin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) {
    return base::Errorf("%q is not an absolute URL", url);
  }
  size_t end = url.find_first_of("/?#", scheme + 3);
  std::string_view origin = url.substr(0, end);
  if (origin.size() == scheme + 3) {
    return base::Errorf("%q has no host", url);
  }
  return std::string(origin);
}

base::Result<std::unique_ptr<APIClient>> APIClient::New(const base::Context& ctx,
                                                        std::shared_ptr<apiclient::Client> http,
                                                        std::string_view url) {
  auto origin = Origin(url);
  if (!origin) {
    return origin.error();
  }
  std::unique_ptr<APIClient> c(new APIClient());
  c->http_ = std::move(http);
  c->origin_ = std::move(*origin);
  apiclient::Call call;
  call.Path = std::string(url.substr(c->origin_.size()));
  auto res = c->http_->Do(ctx, call);
  if (!res) {
    return res.error();
  }
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    return apiclient::StatusError(*res);
  }
  std::string body = std::move(res->Body);
  std::string schemasURL(res->Header.Get("X-API-Schemas"));
  // When the header is absent or names `url` itself, the body in hand is already the description
  // and a second request is saved. Otherwise Get fetches it, with the same origin check as for any
  // other link; origin_ must be set by then.
  if (!schemasURL.empty() && schemasURL != url) {
    auto schemas = c->Get(ctx, schemasURL);
    if (!schemas) {
      return schemas.error();
    }
    body = std::move(*schemas);
  }
  auto links = DecodeSchemaLinks(body);
  if (!links) {
    return base::Errorf("Failed to read the API description at %s: %s", url,
                        links.error().Message());
  }
  // Checked once here so that Limited can rely on the entries later.
  for (const char* type : kTypes) {
    if (!links->contains(type)) {
      return base::Errorf("The API description at %s has no %s collection", url, type);
    }
  }
  c->collections_ = std::move(*links);
  return c;
}

base::Result<std::string> APIClient::Get(const base::Context& ctx, std::string_view url) const {
  if (!url.starts_with(origin_) ||
      (url.size() > origin_.size() && url[origin_.size()] != '/' && url[origin_.size()] != '?')) {
    return base::Errorf("Refusing to follow %s: not on %s", url, origin_);
  }
  apiclient::Call call;
  call.Path = std::string(url.substr(origin_.size()));
  auto res = http_->Do(ctx, call);
  if (!res) {
    return res.error();
  }
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    return apiclient::StatusError(*res);
  }
  // Body is a member, not a local variable, so without std::move it would be copied.
  return std::move(res->Body);
}

namespace {

// The collection URL of `type` with the filter "limit=0".
std::string Limited(const std::map<std::string, std::string>& collections, const char* type) {
  const std::string& url = collections.at(type);
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "limit=0";
}

// Takes the finished result of Get. A request error passes through unchanged, while a decoding
// error gains the URL it came from.
template <class T, class D>
base::Result<Collection<T>> Read(base::Result<std::string> body, std::string_view url, D decode) {
  if (!body) {
    return body.error();
  }
  auto page = decode(*body);
  if (!page) {
    return base::Errorf("decoding the answer of %s: %s", url, page.error().Message());
  }
  return page;
}

}  // namespace

base::Result<Collection<Stack>> APIClient::ListStacks(const base::Context& ctx) const {
  std::string url = Limited(collections_, "stack");
  return Read<Stack>(Get(ctx, url), url, DecodeStacks);
}

base::Result<Collection<Service>> APIClient::ListServices(const base::Context& ctx) const {
  std::string url = Limited(collections_, "service");
  return Read<Service>(Get(ctx, url), url, DecodeServices);
}

base::Result<Collection<Container>> APIClient::ListContainers(const base::Context& ctx) const {
  std::string url = Limited(collections_, "container");
  return Read<Container>(Get(ctx, url), url, DecodeContainers);
}

base::Result<Collection<APIKey>> APIClient::ListAPIKeys(const base::Context& ctx) const {
  std::string url = Limited(collections_, "apiKey");
  return Read<APIKey>(Get(ctx, url), url, DecodeAPIKeys);
}

base::Result<std::optional<Collection<Container>>> APIClient::NextContainers(
    const base::Context& ctx, const Collection<Container>& page) const {
  // Callers can loop until the optional is empty: a success without a page means the end, an error
  // means the next page could not be read.
  if (page.Next.empty()) {
    return std::optional<Collection<Container>>();
  }
  // Next is followed as the server gave it, without adding a limit, and Get still refuses it when
  // it is off the origin.
  auto next = Read<Container>(Get(ctx, page.Next), page.Next, DecodeContainers);
  if (!next) {
    return next.error();
  }
  return std::optional<Collection<Container>>(std::move(*next));
}

// Walks stacks, services and containers in one pass. A list element that is not an object fails
// the whole answer, while a services or containers member that is missing or not a list leaves
// that level empty.
base::Result<std::vector<MetadataStack>> DecodeMetadataStacks(std::string_view body) {
  auto j = Parse(body);
  if (!j) {
    return j.error();
  }
  if (!j->is_array()) {
    return base::NewError("expected a list of stacks");
  }
  std::vector<MetadataStack> stacks;
  for (const auto& s : *j) {
    if (!s.is_object()) {
      return base::NewError("expected stack objects");
    }
    MetadataStack stack;
    RANCHER_TEXT(name, s, "name");
    stack.Name = std::move(*name);
    if (auto services = s.find("services"); services != s.end() && services->is_array()) {
      for (const auto& v : *services) {
        if (!v.is_object()) {
          return base::NewError("expected service objects");
        }
        MetadataService service;
        if (auto ok = Texts(v, {{"name", &service.Name}, {"state", &service.State}}); !ok) {
          return ok.error();
        }
        if (auto l = v.find("labels"); l != v.end()) {
          service.Labels = TextLabels(*l);
        }
        if (auto cs = v.find("containers"); cs != v.end() && cs->is_array()) {
          for (const auto& c : *cs) {
            if (!c.is_object()) {
              return base::NewError("expected container objects");
            }
            MetadataContainer mc;
            if (auto ok = Texts(c, {{"name", &mc.Name},
                                    {"primary_ip", &mc.PrimaryIp},
                                    {"state", &mc.State},
                                    {"health_state", &mc.HealthState}});
                !ok) {
              return ok.error();
            }
            service.Containers.push_back(std::move(mc));
          }
        }
        stack.Services.push_back(std::move(service));
      }
    }
    stacks.push_back(std::move(stack));
  }
  return stacks;
}

base::Result<std::string> DecodeMetadataVersion(std::string_view body) {
  // A JSON string is unquoted here. Other input, even valid JSON such as 42, falls through and is
  // judged as bare text, so 42 gives "42".
  json j = json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_string()) {
    return j.get<std::string>();
  }
  // Also served as the bare text.
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) {
    body.remove_suffix(1);
  }
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) {
    body.remove_prefix(1);
  }
  // Objects, lists and broken quoted strings are refused, as is text that was blank before
  // trimming.
  if (body.empty() || body.front() == '{' || body.front() == '[' || body.front() == '"') {
    return base::NewError("expected the version as a string");
  }
  return std::string(body);
}

base::Result<std::unique_ptr<MetadataClient>> MetadataClient::New(
    const base::Context& ctx, std::shared_ptr<apiclient::Client> http, int attempts) {
  std::unique_ptr<MetadataClient> c(new MetadataClient());
  c->http_ = std::move(http);
  // Returned as it is when `attempts` is zero or less, since the loop then does not run.
  base::Error last = base::NewError("no attempt made");
  for (int i = 0; i < attempts; ++i) {
    auto v = c->GetVersion(ctx);
    if (v) {
      return c;
    }
    // Kept for the return after the loop. The wait is skipped after the last attempt, so two
    // attempts pause once.
    last = v.error();
    // WaitFor is true when the context has ended.
    if (ctx.Ended() || (i + 1 < attempts && ctx.WaitFor(std::chrono::seconds(1)))) {
      break;
    }
  }
  return last;
}

base::Result<std::string> MetadataClient::Get(const base::Context& ctx, std::string path) const {
  apiclient::Call call;
  call.Path = std::move(path);
  call.Headers.emplace_back("Accept", "application/json");
  auto res = http_->Do(ctx, call);
  if (!res) {
    return res.error();
  }
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    return apiclient::StatusError(*res);
  }
  return std::move(res->Body);
}

base::Result<std::string> MetadataClient::GetVersion(const base::Context& ctx) const {
  auto body = Get(ctx, "/version");
  if (!body) {
    return body.error();
  }
  auto v = DecodeMetadataVersion(*body);
  if (!v) {
    return base::Errorf("decoding the metadata version: %s", v.error().Message());
  }
  return v;
}

base::Result<std::vector<MetadataStack>> MetadataClient::GetStacks(const base::Context& ctx) const {
  auto body = Get(ctx, "/stacks");
  if (!body) {
    return body.error();
  }
  auto stacks = DecodeMetadataStacks(*body);
  if (!stacks) {
    return base::Errorf("decoding the metadata stacks: %s", stacks.error().Message());
  }
  return stacks;
}

base::Result<std::string> MetadataClient::WaitVersion(const base::Context& ctx, int maxWaitSeconds,
                                                      std::string_view version) const {
  // The version goes into the query string and so must be escaped; a '&' in it would otherwise
  // start a new parameter.
  auto body = Get(ctx, base::Sprintf("/version?wait=true&value=%s&maxWait=%d", QueryEscape(version),
                                     maxWaitSeconds));
  if (!body) {
    return body.error();
  }
  auto v = DecodeMetadataVersion(*body);
  if (!v) {
    return base::Errorf("decoding the metadata version: %s", v.error().Message());
  }
  return v;
}

void MetadataClient::OnChange(const base::Context& ctx, int intervalSeconds,
                              const std::function<void(const std::string&)>& onChange) const {
  // The first answer normally differs from "init", so onChange also reports the version current at
  // the start.
  std::string version = "init";
  while (!ctx.Ended()) {
    auto next = WaitVersion(ctx, intervalSeconds, version);
    // The known version is kept across a failure, so a change that happened meanwhile is still
    // noticed by the next successful poll.
    if (!next) {
      if (ctx.WaitFor(std::chrono::seconds(1))) {
        return;
      }
      continue;
    }
    // An unchanged version means the wait ran out. The next poll follows at once, as the pacing is
    // left to the service holding the request.
    if (*next == version) {
      continue;
    }
    version = *next;
    // Runs on the polling thread, so the next poll starts after it returns; versions that come and
    // go meanwhile are not reported one by one.
    onChange(version);
  }
}

}  // namespace rancher
