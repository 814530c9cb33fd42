/*
 * Turns the JSON and XML answers of a cluster's management API into plain records, and sends the
 * GET requests that fetch them. The decoders share one pattern: a Reader copies members out of a
 * parsed object and remembers the first type mismatch, which its caller collects with Done once
 * the reads are over. Absent members are no error and leave the record's defaults. The listing
 * methods pair a path helper with a decoder and pass both to list, which calls get page after page
 * until the continuation token comes back empty. Labels take another route, from the service types
 * answer through FindServiceExtension to DecodeLabelsXML.
 */
#include "platform/clients/servicefabric/servicefabric.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/apiclient/client.h"
#include "platform/http/core/url.h"

namespace servicefabric {

namespace {

using nlohmann::json;

// Reads the members of one answer object; the first member of the wrong type is kept as the
// error.
class Reader {
 public:
  // Keeps a reference to the object and a view of the name, so both must outlive the Reader. A
  // temporary json must not be passed here.
  Reader(const json& o, std::string_view what) : o_(o), what_(what) {}

  // A text member; a number is taken as its decimal text (the API writes some counters so).
  void Text(std::string_view key, std::string& out) {
    // An absent member leaves `out` as the caller set it, so a record keeps its default; the same
    // holds for Bool and Int.
    const json* v = find(key);
    if (v == nullptr) {
      return;
    }
    if (v->is_string()) {
      out = v->get<std::string>();
    } else if (v->is_number_integer()) {
      // The number 4 becomes "4", while 1.5 or true falls through to the error, since only
      // integers have one plain decimal form here.
      out = v->dump();
    } else {
      Fail(key, "a text");
    }
  }
  void Bool(std::string_view key, bool& out) {
    const json* v = find(key);
    if (v == nullptr) {
      return;
    }
    if (!v->is_boolean()) {
      Fail(key, "a boolean");
      return;
    }
    out = v->get<bool>();
  }
  // An integer member; a decimal text is taken too.
  void Int(std::string_view key, int64_t& out) {
    const json* v = find(key);
    if (v == nullptr) {
      return;
    }
    if (v->is_number_integer()) {
      out = v->get<int64_t>();
      return;
    }
    if (v->is_string()) {
      // The whole text must be a number: "2" gives 2, while "2x" stops before the end and ""
      // parses nothing, so both fail. A value beyond 64 bits sets `ec` and fails too. `out` may
      // already be changed when the tail is bad, so it counts only if Done succeeds.
      const auto& s = v->get_ref<const std::string&>();
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      if (ec == std::errc() && end == s.data() + s.size()) {
        return;
      }
    }
    Fail(key, "an integer");
  }
  // An object member (nullptr when absent).
  const json* Object(std::string_view key) {
    // A nullptr return covers both an absent member and one of the wrong type. Callers that must
    // tell them apart ask Done, as decodePage does before it looks at the items.
    const json* v = find(key);
    if (v != nullptr && !v->is_object()) {
      Fail(key, "an object");
      return nullptr;
    }
    return v;
  }
  const json* Array(std::string_view key) {
    const json* v = find(key);
    if (v != nullptr && !v->is_array()) {
      Fail(key, "a list");
      return nullptr;
    }
    return v;
  }
  void Fail(std::string_view key, std::string_view want) {
    // Reading goes on after a mismatch, so later failures must not overwrite the first message.
    // Callers can therefore read all members in a row and check once at the end.
    if (err_.empty()) {
      err_ = base::Sprintf("%s: %q is not %s", what_, key, want);
    }
  }
  base::Status Done() const {
    if (!err_.empty()) {
      return base::NewError(err_);
    }
    return base::Ok();
  }

 private:
  const json* find(std::string_view key) const {
    auto it = o_.find(key);
    // JSON null counts as absent, so {"Id":null} leaves the default instead of failing as a
    // non-text.
    if (it == o_.end() || it->is_null()) {
      return nullptr;
    }
    return &*it;
  }
  const json& o_;
  std::string_view what_;
  std::string err_;
};

base::Result<json> parseObject(std::string_view body, std::string_view what) {
  // With exceptions switched off, malformed input comes back as a discarded value, which has to be
  // tested before any other use. Bytes left over after the first JSON value make the parse fail as
  // well.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    return base::Errorf("%s answer is not JSON", what);
  }
  if (!doc.is_object()) {
    return base::Errorf("%s answer is not an object", what);
  }
  return doc;
}

// A paged answer: every element of "Items" read by `item`.
template <class T, class F>
base::Result<Page<T>> decodePage(std::string_view body, std::string_view what, F item) {
  // `doc` owns the tree that `r`, `items` and each item Reader point into, so it has to live until
  // the loop is over.
  auto doc = parseObject(body, what);
  if (!doc) {
    return doc.error();
  }
  Page<T> page;
  Reader r(*doc, what);
  r.Text("ContinuationToken", page.ContinuationToken);
  const json* items = r.Array("Items");
  // Checked before the loop because a list of the wrong type also yields nullptr; without this,
  // {"Items":{}} would pass as an empty page.
  if (auto st = r.Done(); !st) {
    return st.error();
  }
  if (items != nullptr) {
    for (const auto& e : *items) {
      if (!e.is_object()) {
        return base::Errorf("%s: an item is not an object", what);
      }
      // Each item gets a fresh record and its own Reader, so defaults and errors do not carry over
      // from the previous one. One bad item fails the whole page, and the items already read are
      // dropped.
      T out;
      Reader ir(e, what);
      item(ir, out);
      if (auto st = ir.Done(); !st) {
        return st.error();
      }
      page.Items.push_back(std::move(out));
    }
  }
  return page;
}

// Leaves the identifier to the callers, because replicas and instances name it differently.
// Mismatches stay in the caller's Reader, where decodePage finds them.
void readReplicaBase(Reader& r, ReplicaItemBase& b) {
  r.Text("Address", b.Address);
  r.Text("HealthState", b.HealthState);
  r.Text("LastInBuildDurationInSeconds", b.LastInBuildDurationInSeconds);
  r.Text("NodeName", b.NodeName);
  r.Text("ReplicaRole", b.ReplicaRole);
  r.Text("ReplicaStatus", b.ReplicaStatus);
  r.Text("ServiceKind", b.ServiceKind);
}

// A name of the naming service as its URL path: "fabric:/app/web" and the identifier "app~web"
// both give "app/web", each segment escaped.
std::string namePath(std::string_view name) {
  // The prefix is 8 characters long, slash included, so "fabric:/app/web" continues as "app/web"
  // with no leading slash.
  if (name.starts_with("fabric:/")) {
    name.remove_prefix(8);
  }
  std::string out;
  for (const auto& segment : base::strings::Split(std::string(name), "/")) {
    // Splitting comes before escaping so that the separators stay real slashes and only the text
    // between them is escaped.
    for (const auto& part : base::strings::Split(segment, "~")) {
      if (!out.empty()) {
        out += '/';
      }
      out += http::PathEscape(part);
    }
  }
  return out;
}

}  // namespace

base::Result<Page<ApplicationItem>> DecodeApplications(std::string_view body) {
  return decodePage<ApplicationItem>(body, "applications", [](Reader& r, ApplicationItem& a) {
    r.Text("HealthState", a.HealthState);
    r.Text("Id", a.ID);
    r.Text("Name", a.Name);
    r.Text("Status", a.Status);
    r.Text("TypeName", a.TypeName);
    r.Text("TypeVersion", a.TypeVersion);
    if (const json* params = r.Array("Parameters")) {
      for (const auto& p : *params) {
        // The nested Reader's own message is dropped; what reaches the caller is the Fail on `r`
        // below, since decodePage asks only that Reader. A parameter that is no object takes the
        // same way out. Missing Key or Value members are accepted and stay empty.
        AppParameter param;
        if (p.is_object()) {
          Reader pr(p, "application parameter");
          pr.Text("Key", param.Key);
          pr.Text("Value", param.Value);
          if (pr.Done()) {
            a.Parameters.push_back(std::move(param));
            continue;
          }
        }
        r.Fail("Parameters", "a list of key and value texts");
        return;
      }
    }
  });
}

base::Result<Page<ServiceItem>> DecodeServices(std::string_view body) {
  return decodePage<ServiceItem>(body, "services", [](Reader& r, ServiceItem& s) {
    r.Bool("HasPersistedState", s.HasPersistedState);
    r.Text("HealthState", s.HealthState);
    r.Text("Id", s.ID);
    r.Bool("IsServiceGroup", s.IsServiceGroup);
    r.Text("ManifestVersion", s.ManifestVersion);
    r.Text("Name", s.Name);
    r.Text("ServiceKind", s.ServiceKind);
    r.Text("ServiceStatus", s.ServiceStatus);
    r.Text("TypeName", s.TypeName);
  });
}

base::Result<Page<PartitionItem>> DecodePartitions(std::string_view body) {
  return decodePage<PartitionItem>(body, "partitions", [](Reader& r, PartitionItem& p) {
    if (const json* epoch = r.Object("CurrentConfigurationEpoch")) {
      Reader er(*epoch, "partitions");
      er.Text("ConfigurationVersion", p.CurrentConfigurationEpoch.ConfigurationVersion);
      er.Text("DataLossVersion", p.CurrentConfigurationEpoch.DataLossVersion);
      // An error held by the nested Reader would be lost when it goes out of scope, so it is
      // passed on to `r`. PartitionInformation below does the same.
      if (!er.Done()) {
        r.Fail("CurrentConfigurationEpoch", "an epoch of texts");
      }
    }
    r.Text("HealthState", p.HealthState);
    // Takes both 2 and "2", unlike the epoch versions above, which are kept as text whichever way
    // they are written.
    r.Int("MinReplicaSetSize", p.MinReplicaSetSize);
    if (const json* info = r.Object("PartitionInformation")) {
      Reader ir(*info, "partitions");
      ir.Text("HighKey", p.PartitionInformation.HighKey);
      ir.Text("Id", p.PartitionInformation.ID);
      ir.Text("LowKey", p.PartitionInformation.LowKey);
      ir.Text("ServicePartitionKind", p.PartitionInformation.ServicePartitionKind);
      if (!ir.Done()) {
        r.Fail("PartitionInformation", "partition information of texts");
      }
    }
    r.Text("PartitionStatus", p.PartitionStatus);
    r.Text("ServiceKind", p.ServiceKind);
    r.Int("TargetReplicaSetSize", p.TargetReplicaSetSize);
  });
}

base::Result<Page<ReplicaItem>> DecodeReplicas(std::string_view body) {
  return decodePage<ReplicaItem>(body, "replicas", [](Reader& r, ReplicaItem& item) {
    readReplicaBase(r, item.Base);
    r.Text("ReplicaId", item.ID);
  });
}

base::Result<Page<InstanceItem>> DecodeInstances(std::string_view body) {
  return decodePage<InstanceItem>(body, "instances", [](Reader& r, InstanceItem& item) {
    readReplicaBase(r, item.Base);
    r.Text("InstanceId", item.ID);
  });
}

// Works like decodePage but cannot use it: the list sits under "Properties", and elements that are
// not text are skipped, where decodePage keeps each item it reads.
base::Result<Page<std::pair<std::string, std::string>>> DecodeProperties(std::string_view body) {
  auto doc = parseObject(body, "properties");
  if (!doc) {
    return doc.error();
  }
  Page<std::pair<std::string, std::string>> page;
  Reader r(*doc, "properties");
  r.Text("ContinuationToken", page.ContinuationToken);
  const json* props = r.Array("Properties");
  if (auto st = r.Done(); !st) {
    return st.error();
  }
  if (props == nullptr) {
    return page;
  }
  for (const auto& p : *props) {
    if (!p.is_object()) {
      return base::NewError("properties: a property is not an object");
    }
    Reader pr(p, "properties");
    std::string name;
    pr.Text("Name", name);
    const json* value = pr.Object("Value");
    // An absent Value leaves `kind` empty, so the property is skipped further down instead of
    // failing the page.
    std::string kind, data;
    if (value != nullptr) {
      Reader vr(*value, "properties");
      vr.Text("Kind", kind);
      // Data is read only once Kind is known to be "String". Other kinds may hold an object or a
      // fraction there, which Text would refuse, and one such property would then fail the whole
      // answer.
      if (kind == "String") {
        vr.Text("Data", data);
      }
      if (auto st = vr.Done(); !st) {
        return st.error();
      }
    }
    if (auto st = pr.Done(); !st) {
      return st.error();
    }
    // Only text properties can be labels.
    if (kind == "String") {
      page.Items.emplace_back(std::move(name), std::move(data));
    }
  }
  return page;
}

base::Result<std::string> FindServiceExtension(std::string_view body,
                                               std::string_view serviceTypeName,
                                               std::string_view extensionName) {
  // This answer is a bare list and not a page object, so parseObject does not fit.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    return base::NewError("service types answer is not a list");
  }
  for (const auto& info : doc) {
    if (!info.is_object()) {
      return base::NewError("service types: an item is not an object");
    }
    auto desc = info.find("ServiceTypeDescription");
    // Entries without a usable description or name are passed over, but an entry that is no object
    // at all fails the call.
    if (desc == info.end() || !desc->is_object()) {
      continue;
    }
    auto name = desc->find("ServiceTypeName");
    if (name == desc->end() || !name->is_string() ||
        name->get_ref<const std::string&>() != serviceTypeName) {
      continue;
    }
    auto extensions = desc->find("Extensions");
    // The first entry with the wanted name settles the result. Without an extension list the
    // answer is empty text, which DecodeLabelsXML turns into no labels.
    if (extensions == desc->end() || !extensions->is_array()) {
      return std::string();
    }
    for (const auto& ext : *extensions) {
      if (!ext.is_object()) {
        return base::NewError("service types: an extension is not an object");
      }
      auto key = ext.find("Key");
      auto value = ext.find("Value");
      if (key != ext.end() && key->is_string() &&
          base::strings::EqualFold(key->get_ref<const std::string&>(), extensionName)) {
        // A matching key without text is an error and not "none", so a damaged manifest is not
        // mistaken for one without labels. Of several matching keys the first one decides.
        if (value == ext.end() || !value->is_string()) {
          return base::Errorf("service types: extension %s has no text value", extensionName);
        }
        return value->get<std::string>();
      }
    }
    return std::string();
  }
  return std::string();
}

base::Result<StringMap> DecodeLabelsXML(std::string_view xml) {
  StringMap labels;
  // Must come before the parse: pugixml reports input without a document element as an error,
  // while here empty text means that no extension was found.
  if (xml.empty()) {
    return labels;
  }
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    return base::Errorf("labels XML: %s at offset %d", parsed.description(),
                        static_cast<int64_t>(parsed.offset));
  }
  pugi::xml_node root = doc.document_element();
  // pugixml does not resolve namespaces and keeps the prefix in the name, so "x:Label" is cut to
  // "Label" before the comparison.
  auto local = [](const char* name) {
    std::string_view n(name);
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
  };
  // Looks at direct children of the root only, and does not check the root's own name. Comments,
  // text and other elements are skipped.
  for (pugi::xml_node label : root.children()) {
    if (label.type() != pugi::node_element || local(label.name()) != "Label") {
      continue;
    }
    // A missing attribute reads as an empty string in pugixml, so one test covers both a missing
    // and an empty Key.
    std::string key = label.attribute("Key").value();
    if (key.empty()) {
      continue;
    }
    // When a key occurs twice, the later Label wins.
    labels.insert_or_assign(std::move(key), std::string(label.text().get()));
  }
  return labels;
}

// `path` and `query` are appended as given, so callers escape the variable parts first. A non-null
// `status` also changes the outcome of a 404: it then returns an empty body as success, and the
// caller must look at the status before decoding.
base::Result<std::string> Client::get(const base::Context& ctx, const std::string& path,
                                      const std::string& query, std::string_view apiVersion,
                                      int* status) const {
  apiclient::Call call;
  call.Path = path + "?api-version=" + http::QueryEscape(apiVersion);
  if (!query.empty()) {
    call.Path += "&" + query;
  }
  auto res = api_->Do(ctx, call);
  if (!res) {
    return res.error();
  }
  if (status != nullptr) {
    *status = res->StatusCode;
    // Comes before the range check, which would otherwise turn the 404 into an error.
    if (res->StatusCode == 404) {
      return std::string();
    }
  }
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    return apiclient::StatusError(*res);
  }
  return std::move(res->Body);
}

// Collects the pages in the order they arrive. A failure on a later page discards the earlier
// ones, so callers get a full listing or an error. `decode` must return a Result holding a Page of
// T.
template <class T, class Decode>
base::Result<std::vector<T>> Client::list(const base::Context& ctx, const std::string& path,
                                          Decode decode) const {
  std::vector<T> out;
  std::string token;
  do {
    std::string query;
    if (!token.empty()) {
      query = "ContinuationToken=" + http::QueryEscape(token);
    }
    // No status pointer is passed, so a 404 is an error for listings.
    auto body = get(ctx, path, query, apiVersion_);
    if (!body) {
      return body.error();
    }
    auto page = decode(*body);
    if (!page) {
      return page.error();
    }
    // A page that returns the very token just sent would make the loop fetch it forever. The empty
    // case is let through because it is the normal end, as on a single-page listing where both are
    // empty.
    if (page->ContinuationToken == token && !token.empty()) {
      return base::Errorf("%s: the continuation token %q repeats", path, token);
    }
    for (auto& item : page->Items) {
      out.push_back(std::move(item));
    }
    token = std::move(page->ContinuationToken);
  } while (!token.empty());
  return out;
}

namespace {

// The three helpers nest: application "shop", service "web" and partition "p1" give
// "/Applications/shop/$/GetServices/web/$/GetPartitions/p1/$/GetReplicas". Each identifier is
// escaped on its own, so a slash inside one cannot split the path.
std::string servicesPath(std::string_view appID) {
  return "/Applications/" + http::PathEscape(appID) + "/$/GetServices";
}

std::string partitionsPath(std::string_view appID, std::string_view serviceID) {
  return servicesPath(appID) + "/" + http::PathEscape(serviceID) + "/$/GetPartitions";
}

std::string replicasPath(std::string_view appID, std::string_view serviceID,
                         std::string_view partitionID) {
  return partitionsPath(appID, serviceID) + "/" + http::PathEscape(partitionID) + "/$/GetReplicas";
}

}  // namespace

base::Result<std::vector<ApplicationItem>> Client::GetApplications(const base::Context& ctx) const {
  return list<ApplicationItem>(ctx, "/Applications", DecodeApplications);
}

base::Result<std::vector<ServiceItem>> Client::GetServices(const base::Context& ctx,
                                                           std::string_view appID) const {
  return list<ServiceItem>(ctx, servicesPath(appID), DecodeServices);
}

base::Result<std::vector<PartitionItem>> Client::GetPartitions(const base::Context& ctx,
                                                               std::string_view appID,
                                                               std::string_view serviceID) const {
  return list<PartitionItem>(ctx, partitionsPath(appID, serviceID), DecodePartitions);
}

base::Result<std::vector<ReplicaItem>> Client::GetReplicas(const base::Context& ctx,
                                                           std::string_view appID,
                                                           std::string_view serviceID,
                                                           std::string_view partitionID) const {
  return list<ReplicaItem>(ctx, replicasPath(appID, serviceID, partitionID), DecodeReplicas);
}

base::Result<std::vector<InstanceItem>> Client::GetInstances(const base::Context& ctx,
                                                             std::string_view appID,
                                                             std::string_view serviceID,
                                                             std::string_view partitionID) const {
  // Instances are fetched from the same path as replicas; only the decoder differs, reading
  // "InstanceId" in place of "ReplicaId".
  return list<InstanceItem>(ctx, replicasPath(appID, serviceID, partitionID), DecodeInstances);
}

// Has its own page loop because list cannot add a fixed query, use another API version or let a
// 404 through.
base::Result<StringMap> Client::GetProperties(const base::Context& ctx, std::string_view name,
                                              bool& exists) const {
  // Cleared first and set only after the last page, so it is false on every error return as well.
  exists = false;
  StringMap out;
  std::string path = "/Names/" + namePath(name) + "/$/GetProperties";
  std::string token;
  do {
    std::string query = "IncludeValues=true";
    if (!token.empty()) {
      query += "&ContinuationToken=" + http::QueryEscape(token);
    }
    int status = 0;
    auto body = get(ctx, path, query, kPropertiesAPIVersion, &status);
    if (!body) {
      return body.error();
    }
    // Must precede the decoding: the body is empty here, and DecodeProperties would refuse it as
    // not JSON.
    if (status == 404) {
      return out;
    }
    auto page = DecodeProperties(*body);
    if (!page) {
      return page.error();
    }
    if (page->ContinuationToken == token && !token.empty()) {
      return base::Errorf("%s: the continuation token %q repeats", path, token);
    }
    for (auto& [k, v] : page->Items) {
      // A name seen again, on this page or a later one, replaces the earlier value.
      out.insert_or_assign(std::move(k), std::move(v));
    }
    token = std::move(page->ContinuationToken);
  } while (!token.empty());
  exists = true;
  return out;
}

base::Result<StringMap> Client::GetServiceExtensionMap(const base::Context& ctx,
                                                       const ServiceItem& service,
                                                       const ApplicationItem& app,
                                                       std::string_view extensionName) const {
  // `app` must be the application that `service` belongs to: its type name and version choose the
  // manifest, and the service's type name then picks the entry within it. The answer is not paged,
  // so get is called directly.
  auto body = get(ctx, "/ApplicationTypes/" + http::PathEscape(app.TypeName) + "/$/GetServiceTypes",
                  "ApplicationTypeVersion=" + http::QueryEscape(app.TypeVersion), apiVersion_);
  if (!body) {
    return body.error();
  }
  auto xml = FindServiceExtension(*body, service.TypeName, extensionName);
  if (!xml) {
    return xml.error();
  }
  return DecodeLabelsXML(*xml);
}

base::Result<StringMap> Client::GetServiceLabels(const base::Context& ctx,
                                                 const ServiceItem& service,
                                                 const ApplicationItem& app,
                                                 std::string_view prefix) const {
  auto all = GetServiceExtensionMap(ctx, service, app, "Korvane");
  if (!all) {
    return all.error();
  }
  // Filters the decoded map in place. The prefix match is case-sensitive, unlike the extension
  // name lookup, and an empty prefix keeps all labels.
  std::erase_if(*all, [&](const auto& e) { return !e.first.starts_with(prefix); });
  return all;
}

}  // namespace servicefabric
