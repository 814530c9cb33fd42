/*
 * Turns JSON into Ingress, Service, Endpoints and Secret structs, and an Ingress back into the
 * body of a status update. Each text decoder parses without exceptions and hands the value to its
 * counterpart in internal, which runs Decode with a lambda for the fields of that kind. One Reader
 * per object carries the first error through all nested lists. Decode checks it once at the end,
 * so a partly filled object is dropped. Members that no reader asks for are ignored.
 */
#include "platform/clients/kubernetes/objects.h"

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/clients/kubernetes/objects_json.h"

namespace kubernetes {
namespace {

using nlohmann::json;

// Field readers that fail on a member of the wrong type; an absent or null member leaves the
// target as it is.
struct Reader {
  // The first failure in the object being decoded, empty while there is none. Reading goes on
  // after a failure, so this must be checked before the result is used.
  std::string err;

  // The result points into j and is good only while that value lives. A null member counts as
  // missing, so a null port leaves Port at 0.
  const json* Member(const json& j, const char* name) {
    if (!j.is_object()) {
      return nullptr;
    }
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) {
      return nullptr;
    }
    return &*it;
  }
  // Keeps the earliest message. The name is the bare member, so a bad port inside a list is
  // reported as "field port", without its index.
  void Fail(const char* name, const char* want) {
    if (err.empty()) {
      err = base::Sprintf("field %s: want %s", name, want);
    }
  }
  void Str(const json& j, const char* name, std::string& out) {
    if (const json* v = Member(j, name)) {
      // Both arms are cast to void because Fail returns nothing and the conditional operator needs
      // matching types.
      v->is_string() ? void(out = v->get<std::string>()) : Fail(name, "a string");
    }
  }
  void Int(const json& j, const char* name, int32_t& out) {
    if (const json* v = Member(j, name)) {
      // The range is checked in 64 bits before narrowing: 4294967297 is 2^32 + 1, and a bare cast
      // would turn it into 1.
      if (v->is_number_integer() && v->get<int64_t>() >= INT32_MIN &&
          v->get<int64_t>() <= INT32_MAX) {
        out = static_cast<int32_t>(v->get<int64_t>());
      } else {
        Fail(name, "a 32-bit integer");
      }
    }
  }
  void IntStr(const json& j, const char* name, IntOrString& out) {
    const json* v = Member(j, name);
    if (v == nullptr) {
      return;
    }
    // The string "web" becomes {true, 0, "web"}. The number 80 goes through Int and becomes
    // {false, 80, ""}; a value such as true fails there as not being a 32-bit integer.
    if (v->is_string()) {
      out.IsString = true;
      out.StrVal = v->get<std::string>();
    } else {
      Int(j, name, out.IntVal);
    }
  }
  // A template because labels and annotations use different comparators and so are different map
  // types.
  template <class Map>
  void StrMap(const json& j, const char* name, Map& out) {
    const json* v = Member(j, name);
    if (v == nullptr) {
      return;
    }
    if (!v->is_object()) {
      return Fail(name, "an object");
    }
    for (const auto& [k, val] : v->items()) {
      if (!val.is_string()) {
        return Fail(name, "string values");
      }
      out[k] = val.template get<std::string>();
    }
  }
  // The array member `name`; null (and a failure when it is something else) otherwise.
  const json* Array(const json& j, const char* name) {
    const json* v = Member(j, name);
    if (v != nullptr && !v->is_array()) {
      Fail(name, "an array");
      return nullptr;
    }
    return v;
  }
  // Appends a default T for each array item and lets `each` fill it, so members missing from the
  // item keep the struct's defaults. An item that is not an object ends the list with a failure.
  template <class T, class F>
  void List(const json& j, const char* name, std::vector<T>& out, F each) {
    if (const json* v = Array(j, name)) {
      out.reserve(v->size());
      for (const auto& item : *v) {
        if (!item.is_object()) {
          return Fail(name, "objects");
        }
        each(item, out.emplace_back());
      }
    }
  }
  void Strings(const json& j, const char* name, std::vector<std::string>& out) {
    if (const json* v = Array(j, name)) {
      for (const auto& item : *v) {
        item.is_string() ? void(out.push_back(item.get<std::string>())) : Fail(name, "strings");
      }
    }
  }
  void Meta(const json& j, ObjectMeta& m) {
    const json* v = Member(j, "metadata");
    if (v == nullptr) {
      return;
    }
    Str(*v, "namespace", m.Namespace);
    Str(*v, "name", m.Name);
    Str(*v, "uid", m.UID);
    Str(*v, "resourceVersion", m.ResourceVersion);
    StrMap(*v, "labels", m.Labels);
    StrMap(*v, "annotations", m.Annotations);
  }
  void LoadBalancer(const json& j, LoadBalancerStatus& out) {
    const json* status = Member(j, "status");
    // A missing status has to end the walk here, since Member needs a value to look in.
    const json* lb = status ? Member(*status, "loadBalancer") : nullptr;
    if (lb == nullptr) {
      return;
    }
    List(*lb, "ingress", out.Ingress, [&](const json& e, LoadBalancerIngress& o) {
      Str(e, "ip", o.IP);
      Str(e, "hostname", o.Hostname);
    });
  }
  void Backend(const json& j, IngressBackend& b) {
    Str(j, "serviceName", b.ServiceName);
    IntStr(j, "servicePort", b.ServicePort);
  }
  void Addresses(const json& j, const char* name, std::vector<EndpointAddress>& out) {
    List(j, name, out, [&](const json& a, EndpointAddress& o) {
      Str(a, "ip", o.IP);
      Str(a, "hostname", o.Hostname);
      Str(a, "nodeName", o.NodeName);
      if (const json* ref = Member(a, "targetRef")) {
        // Created only when the member is present, so an empty TargetRef means that the address
        // named no object.
        ObjectReference& r = o.TargetRef.emplace();
        Str(*ref, "kind", r.Kind);
        Str(*ref, "namespace", r.Namespace);
        Str(*ref, "name", r.Name);
      }
    });
  }
};

// The frame shared by the four kinds: it checks the shape, reads the metadata, lets `fill` read
// the rest and turns a recorded failure into the error result.
template <class T, class F>
base::Result<T> Decode(const json& j, const char* kind, F fill) {
  // Text that does not parse arrives as a discarded value, which is not an object either, so
  // syntax errors end here along with arrays such as [1].
  if (!j.is_object()) {
    return base::Errorf("decoding %s: not a JSON object", kind);
  }
  T out;
  Reader r;
  // Metadata comes first so that a later failure can name the object, as in "decoding Service a/s:
  // field port: want a 32-bit integer".
  r.Meta(j, out.Meta);
  fill(r, j, out);
  if (!r.err.empty()) {
    return base::Errorf("decoding %s %s/%s: %s", kind, out.Meta.Namespace, out.Meta.Name, r.err);
  }
  return out;
}

const json* Spec(Reader& r, const json& j) { return r.Member(j, "spec"); }

}  // namespace

base::Result<Ingress> DecodeIngress(std::string_view text) {
  // The parsed value is a temporary that lives until the call returns. That is long enough,
  // because the decoded object holds copies of the strings.
  return internal::DecodeIngressValue(json::parse(text, nullptr, false));
}

base::Result<Ingress> internal::DecodeIngressValue(const json& j) {
  return Decode<Ingress>(j, "Ingress", [](Reader& r, const json& j, Ingress& in) {
    if (const json* spec = Spec(r, j)) {
      if (const json* b = r.Member(*spec, "backend")) {
        // Tells a backend that is present with empty fields from no backend at all.
        in.HasBackend = true;
        r.Backend(*b, in.Backend);
      }
      r.List(*spec, "tls", in.TLS, [&](const json& t, IngressTLS& o) {
        r.Strings(t, "hosts", o.Hosts);
        r.Str(t, "secretName", o.SecretName);
      });
      r.List(*spec, "rules", in.Rules, [&](const json& rule, IngressRule& o) {
        r.Str(rule, "host", o.Host);
        if (const json* h = r.Member(rule, "http")) {
          // Set even when paths is missing or empty, so such a rule still differs from one without
          // http.
          o.HasHTTP = true;
          r.List(*h, "paths", o.Paths, [&](const json& p, HTTPIngressPath& po) {
            r.Str(p, "path", po.Path);
            if (const json* b = r.Member(p, "backend")) {
              r.Backend(*b, po.Backend);
            }
          });
        }
      });
    }
    r.LoadBalancer(j, in.Status);
  });
}

base::Result<Service> DecodeService(std::string_view text) {
  return internal::DecodeServiceValue(json::parse(text, nullptr, false));
}

base::Result<Service> internal::DecodeServiceValue(const json& j) {
  return Decode<Service>(j, "Service", [](Reader& r, const json& j, Service& s) {
    if (const json* spec = Spec(r, j)) {
      r.Str(*spec, "type", s.Type);
      r.Str(*spec, "clusterIP", s.ClusterIP);
      r.Str(*spec, "externalName", s.ExternalName);
      r.List(*spec, "ports", s.Ports, [&](const json& p, ServicePort& o) {
        r.Str(p, "name", o.Name);
        r.Str(p, "protocol", o.Protocol);
        r.Int(p, "port", o.Port);
        r.IntStr(p, "targetPort", o.TargetPort);
        r.Int(p, "nodePort", o.NodePort);
      });
    }
    r.LoadBalancer(j, s.Status);
  });
}

base::Result<Endpoints> DecodeEndpoints(std::string_view text) {
  return internal::DecodeEndpointsValue(json::parse(text, nullptr, false));
}

base::Result<Endpoints> internal::DecodeEndpointsValue(const json& j) {
  return Decode<Endpoints>(j, "Endpoints", [](Reader& r, const json& j, Endpoints& e) {
    // Subsets sit at the top level of an Endpoints object, so Spec is not used here.
    r.List(j, "subsets", e.Subsets, [&](const json& s, EndpointSubset& o) {
      r.Addresses(s, "addresses", o.Addresses);
      r.Addresses(s, "notReadyAddresses", o.NotReadyAddresses);
      r.List(s, "ports", o.Ports, [&](const json& p, EndpointPort& po) {
        r.Str(p, "name", po.Name);
        r.Int(p, "port", po.Port);
        r.Str(p, "protocol", po.Protocol);
      });
    });
  });
}

base::Result<Secret> DecodeSecret(std::string_view text) {
  return internal::DecodeSecretValue(json::parse(text, nullptr, false));
}

base::Result<Secret> internal::DecodeSecretValue(const json& j) {
  return Decode<Secret>(j, "Secret", [](Reader& r, const json& j, Secret& s) {
    r.Str(j, "type", s.Type);
    // The values are gathered as base64 text first, so that StrMap can check their types, and are
    // decoded into Data afterwards.
    std::map<std::string, std::string> encoded;
    r.StrMap(j, "data", encoded);
    for (auto& [k, v] : encoded) {
      auto raw = base::base64::StdEncoding.DecodeString(v);
      if (!raw) {
        r.Fail("data", "base64 values");
        return;
      }
      s.Data[k] = std::move(*raw);
    }
  });
}

const ObjectMeta& MetaOf(const Object& object) {
  // The explicit return type keeps this a reference; without it the lambda would return a copy and
  // MetaOf would refer to a dead temporary. The pointer held must not be null, and the result is
  // good only while the object lives.
  return std::visit([](const auto& o) -> const ObjectMeta& { return o->Meta; }, object);
}

std::string_view KindOf(const Object& object) {
  // Indexed by the variant's active alternative, so the names must stay in the order of the types
  // in Object.
  static constexpr std::string_view kinds[] = {"Ingress", "Service", "Endpoints", "Secret"};
  return kinds[object.index()];
}

std::string EncodeIngressStatus(const Ingress& ingress) {
  // Starts as an array so that a status without entries is written as [] and not as null.
  json lb = json::array();
  for (const auto& e : ingress.Status.Ingress) {
    json entry = json::object();
    if (!e.IP.empty()) {
      entry["ip"] = e.IP;
    }
    if (!e.Hostname.empty()) {
      entry["hostname"] = e.Hostname;
    }
    lb.push_back(std::move(entry));
  }
  json meta = {{"name", ingress.Meta.Name}, {"namespace", ingress.Meta.Namespace}};
  if (!ingress.Meta.ResourceVersion.empty()) {
    meta["resourceVersion"] = ingress.Meta.ResourceVersion;
  }
  // The json type reads a list of pairs that begin with strings as an object, which is why
  // loadBalancer and ingress each need a second pair of braces.
  json body = {{"apiVersion", "extensions/v1beta1"},
               {"kind", "Ingress"},
               {"metadata", std::move(meta)},
               {"status", {{"loadBalancer", {{"ingress", std::move(lb)}}}}}};
  return body.dump();
}

}  // namespace kubernetes
