// JSON shapes of the Engine API answers and of the bodies this client sends.
#include <nlohmann/json.hpp>

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/clients/docker/docker.h"

namespace docker {

namespace {

using json = nlohmann::json;

// Reads fields of an answer; a field of the wrong JSON type marks the decoding failed (as the
// engine's Go clients refuse it), a missing or null field keeps its default.
class Reader {
 public:
  // One Reader serves one whole body. Its methods don't return errors: they record a failure and
  // let the caller go on, and Status must be asked at the end before the decoded value is used.
  // `what` names the body in the error text.
  explicit Reader(std::string what) : what_(std::move(what)) {}

  // Returns a pointer into `obj`, valid only while the parsed document lives. Null stands for
  // absent, for JSON null and for failure alike; only Status tells the last one apart.
  const json* Field(const json& obj, std::string_view key) {
    // Reached when an array element is not an object: for the service list [5], the first read
    // asks 5 for "ID", and the error names "ID".
    if (!obj.is_object()) {
      Fail(key);
      return nullptr;
    }
    auto it = obj.find(key);
    // Go encodes a nil slice, map or pointer as null, so null has to count as absent and not as a
    // wrong type.
    if (it == obj.end() || it->is_null()) {
      return nullptr;
    }
    return &*it;
  }
  void Str(const json& obj, std::string_view key, std::string& out) {
    if (const json* v = Field(obj, key)) {
      if (!v->is_string()) {
        return Fail(key);
      }
      out = v->get<std::string>();
    }
  }
  void Bool(const json& obj, std::string_view key, bool& out) {
    if (const json* v = Field(obj, key)) {
      if (!v->is_boolean()) {
        return Fail(key);
      }
      out = v->get<bool>();
    }
  }
  // Accepts JSON integers only: 2 passes, 2.0 is a floating-point number and fails. The calls here
  // use it with uint64_t and int64_t.
  template <class I>
  void Int(const json& obj, std::string_view key, I& out) {
    if (const json* v = Field(obj, key)) {
      if (!v->is_number_integer()) {
        return Fail(key);
      }
      // The parser stores non-negative integers as unsigned and negative ones as signed. Reading
      // the unsigned form directly keeps values above the int64_t maximum intact, while -1 falls
      // through to the sign check and fails instead of wrapping to a huge number.
      if constexpr (std::is_unsigned_v<I>) {
        if (v->is_number_unsigned()) {
          out = v->get<I>();
          return;
        }
        if (v->get<int64_t>() < 0) {
          return Fail(key);
        }
      }
      out = static_cast<I>(v->get<int64_t>());
    }
  }
  // Appends to `out`. Entries before a bad element stay in it, which does no harm as the failed
  // Status makes the callers drop the whole result. A null element is a failure, unlike a null
  // field.
  void Strings(const json& obj, std::string_view key, std::vector<std::string>& out) {
    if (const json* v = Field(obj, key)) {
      if (!v->is_array()) {
        return Fail(key);
      }
      for (const auto& e : *v) {
        if (!e.is_string()) {
          return Fail(key);
        }
        out.push_back(e.get<std::string>());
      }
    }
  }
  // Values must be strings, and a null value fails as well. Entries are written over those already
  // in `out` under the same key.
  void Map(const json& obj, std::string_view key, std::map<std::string, std::string>& out) {
    if (const json* v = Field(obj, key)) {
      if (!v->is_object()) {
        return Fail(key);
      }
      for (const auto& [k, e] : v->items()) {
        if (!e.is_string()) {
          return Fail(key);
        }
        out[k] = e.get<std::string>();
      }
    }
  }
  // The object under `key`, or null (absent, null, or not an object: then failed).
  const json* Obj(const json& obj, std::string_view key) {
    const json* v = Field(obj, key);
    if (v != nullptr && !v->is_object()) {
      Fail(key);
      return nullptr;
    }
    return v;
  }
  // Works as Obj does, for arrays. An empty array comes back as a non-null pointer, so a loop over
  // it just runs zero times.
  const json* Arr(const json& obj, std::string_view key) {
    const json* v = Field(obj, key);
    if (v != nullptr && !v->is_array()) {
      Fail(key);
      return nullptr;
    }
    return v;
  }
  // Keeps only the first failure, so the error names the field where decoding first went wrong.
  // Only the key is kept, not its path: a bad Version.Index is reported as "Index".
  void Fail(std::string_view key) {
    if (!failed_) {
      failed_ = true;
      field_ = std::string(key);
    }
  }
  base::Status Status() const {
    if (failed_) {
      return base::Errorf("unable to decode %s: unexpected JSON type for field %q", what_, field_);
    }
    return base::Ok();
  }

 private:
  std::string what_;
  // Never reset, so a Reader that has failed once reports failure for the rest of its body.
  bool failed_ = false;
  std::string field_;
};

// The last argument of json::parse turns exceptions off; bad input then gives a discarded value,
// which becomes the error here.
base::Result<json> Parse(std::string_view body, std::string_view what) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    return base::Errorf("unable to decode %s: invalid JSON", what);
  }
  return j;
}

void ReadVersion(Reader& r, const json& obj, Version& v) {
  if (const json* o = r.Obj(obj, "Version")) {
    r.Int(*o, "Index", v.Index);
  }
}

// Secret is an alias of Config, so this shape fits both. When Data is absent, as for secrets,
// Spec.Data stays empty.
void ReadConfig(Reader& r, const json& obj, Config& c) {
  r.Str(obj, "ID", c.ID);
  ReadVersion(r, obj, c.Version);
  if (const json* spec = r.Obj(obj, "Spec")) {
    r.Str(*spec, "Name", c.Spec.Name);
    r.Map(*spec, "Labels", c.Spec.Labels);
    std::string data;
    r.Str(*spec, "Data", data);
    if (!data.empty()) {
      // The wire form is base64: "YQBiCg==" gives the four bytes a, NUL, b and newline. Text that
      // does not decode fails the whole body, not just this config.
      auto raw = base::base64::StdEncoding.DecodeString(data);
      if (!raw) {
        r.Fail("Data");
      } else {
        c.Spec.Data = std::move(*raw);
      }
    }
  }
}

void ReadServiceSpec(Reader& r, const json& spec, ServiceSpec& s) {
  // Keeps the complete spec, including keys not read below, as the base EncodeServiceSpec builds
  // an update on. dump throws on invalid UTF-8, but the parser has already refused such input.
  s.Raw = spec.dump();
  r.Str(spec, "Name", s.Name);
  r.Map(spec, "Labels", s.Labels);
  if (const json* tt = r.Obj(spec, "TaskTemplate")) {
    // Only the networks under TaskTemplate are read; a "Networks" key directly in the spec stays
    // in Raw alone.
    if (const json* nets = r.Arr(*tt, "Networks")) {
      for (const auto& n : *nets) {
        NetworkAttachmentConfig a;
        r.Str(n, "Target", a.Target);
        r.Strings(n, "Aliases", a.Aliases);
        r.Map(n, "DriverOpts", a.DriverOpts);
        s.Networks.push_back(std::move(a));
      }
    }
  }
  if (const json* mode = r.Obj(spec, "Mode")) {
    // Presence alone decides, since the engine sends an empty object: {"Global":{}} sets the flag,
    // an absent or null Global does not.
    s.Global = r.Obj(*mode, "Global") != nullptr;
    if (const json* rep = r.Obj(*mode, "Replicated")) {
      // Replicas is set whenever Replicated is there, to 0 if it gives no count. An unset Replicas
      // therefore means that the service has no Replicated mode, not that it has zero replicas.
      uint64_t n = 0;
      r.Int(*rep, "Replicas", n);
      s.Replicas = n;
    }
  }
  if (const json* ep = r.Obj(spec, "EndpointSpec")) {
    // Tells a spec without an EndpointSpec from one whose Mode is empty; EndpointMode is an empty
    // string in both cases.
    s.HasEndpointSpec = true;
    r.Str(*ep, "Mode", s.EndpointMode);
  }
}

void ReadService(Reader& r, const json& obj, Service& s) {
  r.Str(obj, "ID", s.ID);
  ReadVersion(r, obj, s.Version);
  if (const json* spec = r.Obj(obj, "Spec")) {
    ReadServiceSpec(r, *spec, s.Spec);
  }
  if (const json* ep = r.Obj(obj, "Endpoint")) {
    if (const json* vips = r.Arr(*ep, "VirtualIPs")) {
      for (const auto& v : *vips) {
        VirtualIP vip;
        r.Str(v, "NetworkID", vip.NetworkID);
        r.Str(v, "Addr", vip.Addr);
        s.VirtualIPs.push_back(std::move(vip));
      }
    }
  }
  // Stays unset if the engine sends no update status, so callers can tell that from a status with
  // empty fields.
  if (const json* us = r.Obj(obj, "UpdateStatus")) {
    UpdateStatus st;
    r.Str(*us, "State", st.State);
    r.Str(*us, "Message", st.Message);
    s.UpdateStatus = std::move(st);
  }
}

void ReadTask(Reader& r, const json& obj, Task& t) {
  r.Str(obj, "ID", t.ID);
  r.Str(obj, "ServiceID", t.ServiceID);
  r.Str(obj, "NodeID", t.NodeID);
  r.Int(obj, "Slot", t.Slot);
  r.Str(obj, "DesiredState", t.DesiredState);
  if (const json* st = r.Obj(obj, "Status")) {
    r.Str(*st, "State", t.Status.State);
    r.Str(*st, "Message", t.Status.Message);
    r.Str(*st, "Err", t.Status.Err);
  }
  // An attachment is kept even without its Network object, with ID and name empty. The name sits
  // one level deeper than the ID, in Network.Spec.Name.
  if (const json* atts = r.Arr(obj, "NetworksAttachments")) {
    for (const auto& a : *atts) {
      NetworkAttachment na;
      if (const json* net = r.Obj(a, "Network")) {
        r.Str(*net, "ID", na.NetworkID);
        if (const json* spec = r.Obj(*net, "Spec")) {
          r.Str(*spec, "Name", na.NetworkName);
        }
      }
      r.Strings(a, "Addresses", na.Addresses);
      t.NetworksAttachments.push_back(std::move(na));
    }
  }
}

void ReadNetwork(Reader& r, const json& obj, Network& n) {
  // Keys are matched by exact case: networks and containers use "Id", while services, tasks, nodes
  // and configs use "ID". A wrong spelling would not fail, it would just leave the ID empty.
  r.Str(obj, "Id", n.ID);
  r.Str(obj, "Name", n.Name);
  r.Str(obj, "Driver", n.Driver);
  r.Str(obj, "Scope", n.Scope);
  r.Map(obj, "Labels", n.Labels);
}

void ReadNode(Reader& r, const json& obj, Node& n) {
  r.Str(obj, "ID", n.ID);
  ReadVersion(r, obj, n.Version);
  if (const json* spec = r.Obj(obj, "Spec")) {
    r.Str(*spec, "Name", n.Spec.Name);
    r.Map(*spec, "Labels", n.Spec.Labels);
    r.Str(*spec, "Role", n.Spec.Role);
    r.Str(*spec, "Availability", n.Spec.Availability);
  }
  if (const json* d = r.Obj(obj, "Description")) {
    r.Str(*d, "Hostname", n.Hostname);
  }
  if (const json* st = r.Obj(obj, "Status")) {
    r.Str(*st, "State", n.State);
    r.Str(*st, "Addr", n.Addr);
  }
  // Worker nodes have no ManagerStatus, so Leader keeps its default of false for them.
  if (const json* ms = r.Obj(obj, "ManagerStatus")) {
    r.Bool(*ms, "Leader", n.Leader);
  }
}

void ReadContainer(Reader& r, const json& obj, Container& c) {
  r.Str(obj, "Id", c.ID);
  r.Strings(obj, "Names", c.Names);
  r.Str(obj, "Image", c.Image);
  r.Map(obj, "Labels", c.Labels);
  // State is a plain string in the container list but an object in an inspection, which is why the
  // two answers have separate types and readers.
  r.Str(obj, "State", c.State);
  r.Str(obj, "Status", c.Status);
}

void ReadEndpoint(Reader& r, const json& obj, EndpointSettings& e) {
  r.Str(obj, "NetworkID", e.NetworkID);
  r.Str(obj, "EndpointID", e.EndpointID);
  r.Str(obj, "IPAddress", e.IPAddress);
  r.Str(obj, "Gateway", e.Gateway);
  r.Strings(obj, "Aliases", e.Aliases);
}

// State, Node and NetworkSettings are built in locals and assigned only if their object is
// present, so an unset optional means the engine did not send that section.
void ReadContainerJSON(Reader& r, const json& obj, ContainerJSON& c) {
  r.Str(obj, "Id", c.ID);
  r.Str(obj, "Name", c.Name);
  r.Str(obj, "Image", c.Image);
  if (const json* st = r.Obj(obj, "State")) {
    ContainerState s;
    r.Str(*st, "Status", s.Status);
    r.Bool(*st, "Running", s.Running);
    r.Bool(*st, "Paused", s.Paused);
    r.Bool(*st, "Restarting", s.Restarting);
    r.Bool(*st, "Dead", s.Dead);
    if (const json* h = r.Obj(*st, "Health")) {
      Health health;
      r.Str(*h, "Status", health.Status);
      s.Health = std::move(health);
    }
    c.State = std::move(s);
  }
  if (const json* n = r.Obj(obj, "Node")) {
    ContainerNode node;
    r.Str(*n, "ID", node.ID);
    r.Str(*n, "IP", node.IP);
    r.Str(*n, "Addr", node.Addr);
    r.Str(*n, "Name", node.Name);
    c.Node = std::move(node);
  }
  if (const json* cfg = r.Obj(obj, "Config")) {
    r.Str(*cfg, "Hostname", c.Config.Hostname);
    r.Map(*cfg, "Labels", c.Config.Labels);
  }
  if (const json* hc = r.Obj(obj, "HostConfig")) {
    r.Str(*hc, "NetworkMode", c.HostConfig.NetworkMode);
  }
  if (const json* ns = r.Obj(obj, "NetworkSettings")) {
    NetworkSettings settings;
    if (const json* nets = r.Obj(*ns, "Networks")) {
      for (const auto& [name, e] : nets->items()) {
        // Checked before ReadEndpoint so that the error names "Networks" and no empty entry is
        // made for the name. A null endpoint is refused here too.
        if (!e.is_object()) {
          r.Fail("Networks");
          continue;
        }
        ReadEndpoint(r, e, settings.Networks[name]);
      }
    }
    if (const json* ports = r.Obj(*ns, "Ports")) {
      for (const auto& [port, bindings] : ports->items()) {
        // The entry is made before the null check on purpose: {"443/tcp": null} must leave the key
        // with an empty list, so that an exposed but unpublished port is still seen.
        auto& list = c.Ports[port];
        if (bindings.is_null()) {
          continue;
        }
        if (!bindings.is_array()) {
          r.Fail("Ports");
          continue;
        }
        for (const auto& b : bindings) {
          PortBinding pb;
          r.Str(b, "HostIp", pb.HostIP);
          r.Str(b, "HostPort", pb.HostPort);
          list.push_back(std::move(pb));
        }
      }
    }
    // The bindings read above went to c.Ports and are not part of this value.
    c.NetworkSettings = std::move(settings);
  }
}

// Decodes a body that must be an array, calling `read(reader, element, item)` for each element.
// One bad element fails the whole list, so callers never get a partial one; `what` appears in each
// error text.
template <class T, class F>
base::Result<std::vector<T>> ReadList(std::string_view body, std::string_view what, F read) {
  auto j = Parse(body, what);
  if (!j) {
    return j.error();
  }
  if (!j->is_array()) {
    return base::Errorf("unable to decode %s: expected a JSON array", what);
  }
  // The braces matter: with parentheses this line would declare a function instead of a variable.
  Reader r{std::string(what)};
  std::vector<T> out;
  out.reserve(j->size());
  // The loop doesn't stop at a failure. The Reader holds on to the first one, and the single check
  // after the loop reports it.
  for (const auto& e : *j) {
    T item;
    read(r, e, item);
    out.push_back(std::move(item));
  }
  if (auto st = r.Status(); !st) {
    return st.error();
  }
  return out;
}

// The counterpart of ReadList for a body that is one object, with the same late check of Status.
template <class T, class F>
base::Result<T> ReadOne(std::string_view body, std::string_view what, F read) {
  auto j = Parse(body, what);
  if (!j) {
    return j.error();
  }
  if (!j->is_object()) {
    return base::Errorf("unable to decode %s: expected a JSON object", what);
  }
  Reader r{std::string(what)};
  T out;
  read(r, *j, out);
  if (auto st = r.Status(); !st) {
    return st.error();
  }
  return out;
}

}  // namespace

// Each value becomes a key set to true: label with "a=1" and "b" gives
// {"label":{"a=1":true,"b":true}}. Duplicate values collapse into one key, and no filters at all
// give "{}".
std::string EncodeFilters(const Filters& filters) {
  json out = json::object();
  for (const auto& [key, values] : filters) {
    json set = json::object();
    for (const auto& v : values) {
      set[v] = true;
    }
    out[key] = std::move(set);
  }
  return out.dump();
}

std::string EncodeServiceSpec(const ServiceSpec& spec) {
  json j = json::object();
  if (!spec.Raw.empty()) {
    j = json::parse(spec.Raw, nullptr, false);
    // Also catches the discarded value that a failed parse gives. The body then starts from an
    // empty object, just as for a new spec with an empty Raw.
    if (!j.is_object()) {
      j = json::object();
    }
  }
  j["Name"] = spec.Name;
  j["Labels"] = spec.Labels;
  // operator[] inserts null for a missing key, so the check below covers both a missing and a
  // wrongly typed TaskTemplate. An existing object is kept, with its ContainerSpec and other keys.
  json& tt = j["TaskTemplate"];
  if (!tt.is_object()) {
    tt = json::object();
  }
  // The list is rebuilt from spec.Networks and replaces the one from Raw, so an entry removed
  // there is gone from the body too. With no networks an empty array is sent, not an absent key.
  json nets = json::array();
  for (const auto& n : spec.Networks) {
    // The nested braces make an object, {"Target": ...}, not an array. Aliases and DriverOpts are
    // added only when they hold something.
    json a = {{"Target", n.Target}};
    if (!n.Aliases.empty()) {
      a["Aliases"] = n.Aliases;
    }
    if (!n.DriverOpts.empty()) {
      a["DriverOpts"] = n.DriverOpts;
    }
    nets.push_back(std::move(a));
  }
  tt["Networks"] = std::move(nets);
  return j.dump();
}

namespace decode {

base::Result<SystemInfo> InfoBody(std::string_view body) {
  return ReadOne<SystemInfo>(body, "system info", [](Reader& r, const json& j, SystemInfo& i) {
    r.Str(j, "ID", i.ID);
    r.Str(j, "Name", i.Name);
    r.Str(j, "ServerVersion", i.ServerVersion);
    if (const json* s = r.Obj(j, "Swarm")) {
      r.Str(*s, "NodeID", i.Swarm.NodeID);
      r.Str(*s, "LocalNodeState", i.Swarm.LocalNodeState);
      r.Bool(*s, "ControlAvailable", i.Swarm.ControlAvailable);
    }
  });
}

base::Result<VersionInfo> VersionBody(std::string_view body) {
  return ReadOne<VersionInfo>(body, "version", [](Reader& r, const json& j, VersionInfo& v) {
    r.Str(j, "Version", v.Version);
    // The engine spells this key "ApiVersion" but the next one "MinAPIVersion"; the lookup is
    // case-sensitive, so both must stay as they are.
    r.Str(j, "ApiVersion", v.APIVersion);
    r.Str(j, "MinAPIVersion", v.MinAPIVersion);
    r.Str(j, "Os", v.Os);
    r.Str(j, "Arch", v.Arch);
  });
}

base::Result<std::vector<Container>> ContainersBody(std::string_view body) {
  return ReadList<Container>(body, "container list", ReadContainer);
}
base::Result<ContainerJSON> ContainerBody(std::string_view body) {
  return ReadOne<ContainerJSON>(body, "container", ReadContainerJSON);
}
base::Result<std::vector<Config>> ConfigsBody(std::string_view body) {
  return ReadList<Config>(body, "config list", ReadConfig);
}
// The name given here ends up in the error text, as in "unable to decode service list: expected a
// JSON array", which the tests compare word for word.
base::Result<std::vector<Service>> ServicesBody(std::string_view body) {
  return ReadList<Service>(body, "service list", ReadService);
}
base::Result<std::vector<Task>> TasksBody(std::string_view body) {
  return ReadList<Task>(body, "task list", ReadTask);
}
base::Result<std::vector<Network>> NetworksBody(std::string_view body) {
  return ReadList<Network>(body, "network list", ReadNetwork);
}
base::Result<std::vector<Node>> NodesBody(std::string_view body) {
  return ReadList<Node>(body, "node list", ReadNode);
}

// Expects exactly one event object per body; a second object after the first makes the JSON
// invalid. The keys scope, time and timeNano are lower-case on the wire, unlike Type, Action and
// Actor.
base::Result<Event> EventBody(std::string_view body) {
  return ReadOne<Event>(body, "event", [](Reader& r, const json& j, Event& e) {
    r.Str(j, "Type", e.Type);
    r.Str(j, "Action", e.Action);
    r.Str(j, "scope", e.Scope);
    r.Int(j, "time", e.Time);
    r.Int(j, "timeNano", e.TimeNano);
    if (const json* a = r.Obj(j, "Actor")) {
      r.Str(*a, "ID", e.Actor.ID);
      r.Map(*a, "Attributes", e.Actor.Attributes);
    }
  });
}

// Has no failure result, since it serves error paths: {"message":"no such service"} gives the
// message, while plain text, another JSON shape or a message that is not a string gives the body
// unchanged.
std::string ErrorMessage(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("message");
    if (it != j.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return std::string(body);
}

}  // namespace decode

}  // namespace docker
