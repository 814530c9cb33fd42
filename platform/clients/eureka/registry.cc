/*
 * Fetches the registry's applications over HTTP and decodes the JSON into plain structs.
 * `GetApplications` passes the body of a 2xx answer to `DecodeApplications`, which walks
 * applications and their instances through small helpers that accept each form the registry
 * writes. Decoding is all or nothing: one member of a wrong type fails the whole answer, with an
 * error that names the place.
 */
#include "platform/clients/eureka/registry.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/base/fmt.h"
#include "platform/clients/apiclient/client.h"

namespace eureka {

namespace {

using nlohmann::json;

// A member that the registry writes as one object or as a list of them.
std::vector<const json*> items(const json& parent, std::string_view key) {
  // The pointers lead into `parent`, so the document must outlive the result. An absent or null
  // member gives an empty list, not an error.
  std::vector<const json*> out;
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) {
    return out;
  }
  if (it->is_array()) {
    for (const auto& e : *it) {
      out.push_back(&e);
    }
  } else {
    out.push_back(&*it);
  }
  return out;
}

// An absent or null member reads as the empty string; only a value of another type is an error.
base::Result<std::string> text(const json& o, std::string_view key, std::string_view what) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return base::Errorf("%s: %q is not a string", what, key);
  }
  return it->get<std::string>();
}

// An absent port is the default, number 0 and disabled, and so is an object that has neither
// member.
base::Result<Port> port(const json& o, std::string_view key, std::string_view what) {
  Port p;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    return p;
  }
  if (!it->is_object()) {
    return base::Errorf("%s: %q is not an object", what, key);
  }
  if (auto n = it->find("$"); n != it->end()) {
    if (n->is_number_integer()) {
      p.Number = n->get<int64_t>();
    } else if (n->is_string()) {
      const auto& s = n->get_ref<const std::string&>();
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p.Number);
      // The whole string must be consumed: for "80x" the parse succeeds with 80 but stops at the
      // "x", which only the second check catches.
      if (ec != std::errc() || end != s.data() + s.size()) {
        return base::Errorf("%s: %q port %q is not a number", what, key, s);
      }
    } else {
      return base::Errorf("%s: %q port is not a number", what, key);
    }
  }
  // Also catches unsigned numbers too large for int64_t, which turn negative in the conversion
  // above.
  if (p.Number < 0 || p.Number > 65535) {
    return base::Errorf("%s: %q port %d is out of range", what, key, p.Number);
  }
  if (auto e = it->find("@enabled"); e != it->end()) {
    if (e->is_boolean()) {
      p.Enabled = e->get<bool>();
    } else if (e->is_string()) {
      // Only the exact text "true" enables the port; other strings leave it disabled without an
      // error.
      p.Enabled = e->get_ref<const std::string&>() == "true";
    } else {
      return base::Errorf("%s: %q enabled flag is not a boolean", what, key);
    }
  }
  return p;
}

base::Result<InstanceInfo> instance(const json& o, std::string_view app) {
  if (!o.is_object()) {
    return base::Errorf("application %s: an instance is not an object", app);
  }
  std::string what = base::Sprintf("application %s instance", app);
  InstanceInfo in;
  auto ip = text(o, "ipAddr", what);
  if (!ip) {
    return ip.error();
  }
  in.IpAddr = std::move(*ip);
  auto p = port(o, "port", what);
  if (!p) {
    return p.error();
  }
  in.Port = *p;
  auto sp = port(o, "securePort", what);
  if (!sp) {
    return sp.error();
  }
  in.SecurePort = *sp;
  // Metadata is optional detail: if it is not an object, or a value is not a string, it is passed
  // over instead of failing the instance.
  if (auto m = o.find("metadata"); m != o.end() && m->is_object()) {
    for (const auto& [k, v] : m->items()) {
      // The registry adds the metadata map's class name; strings are all a label can be.
      if (v.is_string() && k != "@class") {
        in.Metadata.emplace(k, v.get<std::string>());
      }
    }
  }
  return in;
}

}  // namespace

base::Result<std::vector<Application>> DecodeApplications(std::string_view body) {
  // With exceptions turned off, a syntax error gives a discarded value, which is tested next.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    return base::NewError("registry answer is not JSON");
  }
  if (!doc.is_object()) {
    return base::NewError("registry answer is not an object");
  }
  auto root = doc.find("applications");
  if (root == doc.end() || !root->is_object()) {
    return base::NewError("registry answer has no \"applications\" object");
  }
  std::vector<Application> apps;
  // A missing "application" member gives no applications, so an empty registry is a success with
  // an empty list.
  for (const json* a : items(*root, "application")) {
    if (!a->is_object()) {
      return base::NewError("registry answer: an application is not an object");
    }
    Application app;
    auto name = text(*a, "name", "application");
    if (!name) {
      return name.error();
    }
    app.Name = std::move(*name);
    for (const json* i : items(*a, "instance")) {
      auto in = instance(*i, app.Name);
      if (!in) {
        return in.error();
      }
      app.Instances.push_back(std::move(*in));
    }
    apps.push_back(std::move(app));
  }
  return apps;
}

base::Result<std::vector<Application>> Client::GetApplications(const base::Context& ctx) const {
  apiclient::Call call{.Path = "/apps", .Headers = {{"Accept", "application/json"}}};
  auto res = api_->Do(ctx, call);
  if (!res) {
    return res.error();
  }
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    return apiclient::StatusError(*res);
  }
  return DecodeApplications(res->Body);
}

}  // namespace eureka
