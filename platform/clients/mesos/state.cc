/*
 * Fetches the state document of the leading Mesos master over HTTP and decodes its JSON into
 * State. GetState walks the candidates and calls Read once or twice for each; Read hands the body
 * to DecodeState, which descends through one small decoder per kind of object. The decoders share
 * one convention: an absent or null member keeps its default, a wrong type fails the whole
 * document, and the error gathers member names on its way up. An error marked with
 * kUndecodableState lets GetState tell an unreadable document from a master that gave none.
 */
#include "platform/clients/mesos/state.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/base/fmt.h"
#include "platform/clients/apiclient/client.h"
#include "platform/logging/logger.h"

namespace mesos {
namespace {

using nlohmann::json;

// The member `key` of object `j`, or null when absent or null.
const json* Member(const json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return nullptr;
  }
  // Points into `j`, so it is good only while that document lives and is not changed.
  return &*it;
}

base::Status Text(const json& j, std::string_view key, std::string& out) {
  const json* v = Member(j, key);
  if (v == nullptr) {
    return base::Ok();
  }
  if (!v->is_string()) {
    return base::Errorf("%s: expected a string, got %s", key, v->type_name());
  }
  out = v->get<std::string>();
  return base::Ok();
}

// Guards the decoders, which look up members without checking the type themselves; `what` names
// the value in the error.
base::Status Object(const json& j, std::string_view what) {
  if (!j.is_object()) {
    return base::Errorf("%s: expected an object, got %s", what, j.type_name());
  }
  return base::Ok();
}

// Each element of the list member `key` through `item`; absent gives none.
template <class T, class F>
base::Status List(const json& j, std::string_view key, std::vector<T>& out, F item) {
  const json* v = Member(j, key);
  if (v == nullptr) {
    return base::Ok();
  }
  if (!v->is_array()) {
    return base::Errorf("%s: expected a list, got %s", key, v->type_name());
  }
  out.reserve(v->size());
  for (const json& e : *v) {
    // A single element that is no object fails the list, so `item` can rely on getting an object.
    if (auto st = Object(e, key); !st) {
      return st;
    }
    T t;
    if (auto st = item(e, t); !st) {
      // Each level puts its key in front. A text for "healthy" ends up as "state document:
      // frameworks: tasks: statuses: healthy: expected a boolean, got string".
      return base::Errorf("%s: %s", key, st.error().Message());
    }
    out.push_back(std::move(t));
  }
  return base::Ok();
}

base::Status DecodeLabel(const json& j, Label& l) {
  if (auto st = Text(j, "key", l.Key); !st) {
    return st;
  }
  return Text(j, "value", l.Value);
}

// An address can stand in the "ip_addresses" list or directly in "ip_address"; both are kept apart
// and neither is required.
base::Status DecodeNetworkInfo(const json& j, NetworkInfo& n) {
  if (auto st = List(
          j, "ip_addresses", n.IPAddresses,
          [](const json& a, NetworkAddress& ip) { return Text(a, "ip_address", ip.IPAddress); });
      !st) {
    return st;
  }
  return Text(j, "ip_address", n.IPAddress);
}

base::Status DecodeStatus(const json& j, Status& s) {
  if (const json* t = Member(j, "timestamp")) {
    if (!t->is_number()) {
      return base::Errorf("timestamp: expected a number, got %s", t->type_name());
    }
    // Whole numbers pass as well and are converted to double.
    s.Timestamp = t->get<double>();
  }
  if (auto st = Text(j, "state", s.State); !st) {
    return st;
  }
  if (auto st = List(j, "labels", s.Labels, DecodeLabel); !st) {
    return st;
  }
  if (const json* c = Member(j, "container_status")) {
    if (auto st = Object(*c, "container_status"); !st) {
      return st;
    }
    if (auto st = List(*c, "network_infos", s.ContainerStatus.NetworkInfos, DecodeNetworkInfo);
        !st) {
      return st;
    }
  }
  if (const json* h = Member(j, "healthy")) {
    if (!h->is_boolean()) {
      return base::Errorf("healthy: expected a boolean, got %s", h->type_name());
    }
    // Written only when the member is there, so an explicit false stays distinct from no value.
    s.Healthy = h->get<bool>();
  }
  return base::Ok();
}

base::Status DecodePort(const json& j, DiscoveryPort& p) {
  if (auto st = Text(j, "protocol", p.Protocol); !st) {
    return st;
  }
  if (auto st = Text(j, "name", p.Name); !st) {
    return st;
  }
  if (const json* n = Member(j, "number")) {
    // The type test has to come first: 1e40 is held as a floating-point number, and converting it
    // to int64_t would be undefined. Negative numbers are accepted; 2147483648 is one too many.
    if (!n->is_number_integer() || n->get<int64_t>() < std::numeric_limits<int32_t>::min() ||
        n->get<int64_t>() > std::numeric_limits<int32_t>::max()) {
      return base::Errorf("number: expected a 32-bit integer, got %s", n->dump());
    }
    p.Number = static_cast<int32_t>(n->get<int64_t>());
  }
  return base::Ok();
}

// {"labels": [...]} or {"ports": [...]}: a wrapper object around one list.
template <class T, class F>
base::Status Wrapped(const json& j, std::string_view key, std::vector<T>& out, F item) {
  // The same key is looked up twice, outside and inside: {"ports": {"ports": [{"number": 80}]}}
  // gives one port. A missing wrapper and a wrapper without the list both leave `out` empty.
  const json* w = Member(j, key);
  if (w == nullptr) {
    return base::Ok();
  }
  if (auto st = Object(*w, key); !st) {
    return st;
  }
  return List(*w, key, out, item);
}

base::Status DecodeDiscovery(const json& j, Discovery& d) {
  // The first pair spells out its type, which fixes the element type of the list; the braces after
  // it are converted to that type.
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"visibility", &d.Visibility},
                          {"version", &d.Version},
                          {"name", &d.Name},
                          {"location", &d.Location},
                          {"environment", &d.Environment}}) {
    if (auto st = Text(j, key, *out); !st) {
      return st;
    }
  }
  if (auto st = Wrapped(j, "labels", d.Labels, DecodeLabel); !st) {
    return st;
  }
  return Wrapped(j, "ports", d.Ports, DecodePort);
}

base::Status DecodeTask(const json& j, Task& t) {
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"id", &t.ID},
                          {"name", &t.Name},
                          {"slave_id", &t.SlaveID},
                          {"state", &t.State}}) {
    if (auto st = Text(j, key, *out); !st) {
      return st;
    }
  }
  if (auto st = List(j, "statuses", t.Statuses, DecodeStatus); !st) {
    return st;
  }
  if (const json* d = Member(j, "discovery")) {
    if (auto st = Object(*d, "discovery"); !st) {
      return st;
    }
    if (auto st = DecodeDiscovery(*d, t.Discovery); !st) {
      return base::Errorf("discovery: %s", st.error().Message());
    }
  }
  // A task's own labels are a bare list, while those of its discovery are wrapped in one more
  // object.
  if (auto st = List(j, "labels", t.Labels, DecodeLabel); !st) {
    return st;
  }
  if (const json* r = Member(j, "resources")) {
    if (auto st = Object(*r, "resources"); !st) {
      return st;
    }
    // The port ranges stay text; nothing here parses or checks them.
    if (auto st = Text(*r, "ports", t.Ports); !st) {
      return st;
    }
  }
  return base::Ok();
}

base::Status DecodeFramework(const json& j, Framework& f) {
  return List(j, "tasks", f.Tasks, DecodeTask);
}

base::Status DecodeSlave(const json& j, Slave& s) {
  if (auto st = Text(j, "id", s.ID); !st) {
    return st;
  }
  return Text(j, "pid", s.PID);
}

void Debug(const std::string& line) {
  logging::Logger& l = logging::StandardLogger();
  if (l.IsLevelEnabled(logging::Level::kDebug)) {
    logging::Entry(l).Write(logging::Level::kDebug, line);
  }
}

// One read of "http://<host>:<port>/master/state.json".
base::Result<State> Read(const base::Context& ctx, const std::string& host, const std::string& port,
                         base::Duration timeout) {
  apiclient::Options options;
  options.Endpoints = {"http://" + host + ":" + port};
  options.RequestTimeout = timeout;
  // A timeout of zero means no bound, so it must not reach std::min, where it would turn the
  // connect timeout into zero. A positive one only ever shortens the connect timeout.
  if (timeout > base::Duration::zero()) {
    options.ConnectTimeout = std::min(options.ConnectTimeout, timeout);
  }
  auto client = apiclient::Client::New(std::move(options));
  if (!client) {
    return client.error();
  }
  apiclient::Call call;
  call.Path = "/master/state.json";
  call.Headers = {{"Content-Type", "application/json"}};
  auto res = (*client)->Do(ctx, call);
  if (!res) {
    return res.error();
  }
  // An answer outside 2xx becomes a plain error without kUndecodableState, so a 503 does not count
  // as an unreadable document.
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    return apiclient::StatusError(*res);
  }
  auto state = DecodeState(res->Body);
  // The only place that attaches the mark; GetState looks for it to choose its final error.
  if (!state) {
    return base::Errorf("the state document of %s:%s does not decode: %s", host, port,
                        state.error().Message())
        .WithIdentity(&kUndecodableState);
  }
  return state;
}

}  // namespace

// Used by address in both WithIdentity and Is, so there must be just this one object.
const base::ErrorIdentity kUndecodableState{"mesos: undecodable state document"};

base::Result<State> DecodeState(std::string_view body) {
  // Parses without exceptions; an empty body also ends up as a discarded value.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    return base::NewError("state document: invalid JSON");
  }
  State s;
  base::Status st = Object(j, "state document");
  // Each step is skipped once one has failed, and a partly filled `s` is never returned.
  if (st) {
    st = List(j, "frameworks", s.Frameworks, DecodeFramework);
  }
  if (st) {
    st = List(j, "slaves", s.Slaves, DecodeSlave);
  }
  if (st) {
    st = Text(j, "leader", s.Leader);
  }
  if (!st) {
    return base::Errorf("state document: %s", st.error().Message());
  }
  return s;
}

std::string PIDHost(std::string_view pid) {
  if (auto at = pid.find('@'); at != std::string_view::npos) {
    pid.remove_prefix(at + 1);
  }
  if (auto colon = pid.rfind(':'); colon != std::string_view::npos) {
    pid = pid.substr(0, colon);
  }
  return std::string(pid);
}

base::Result<State> GetState(const base::Context& ctx, const std::vector<std::string>& masters,
                             base::Duration timeout) {
  std::vector<std::string> candidates;
  // Only the first entry is a hint that may be empty, so only that one is tested.
  if (!masters.empty() && !masters.front().empty()) {
    candidates.push_back(masters.front());
  }
  for (size_t i = 1; i < masters.size(); ++i) {
    candidates.push_back(masters[i]);
  }
  // The first decoding error; later ones are only logged.
  std::optional<base::Error> undecodable;
  for (const std::string& candidate : candidates) {
    // An ended context stops the search, and the error is then chosen from what was seen so far.
    if (ctx.Ended()) {
      break;
    }
    auto colon = candidate.find(':');
    // Without a colon, `colon` is npos and substr takes the whole entry as the host, with an empty
    // port.
    std::string host = candidate.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : candidate.substr(colon + 1);
    auto state = Read(ctx, host, port, timeout);
    if (state && !state->Leader.empty()) {
      std::string leader = PIDHost(state->Leader);
      if (leader != host) {
        state = Read(ctx, leader, port, timeout);
      }
    }
    // Also covers a failed second read: the candidate is then passed over although its own
    // document decoded.
    if (!state) {
      Debug(base::Sprintf("mesos master %s: %s", candidate, state.error().Message()));
      if (state.error().Is(&kUndecodableState) && !undecodable) {
        undecodable = state.error();
      }
      continue;
    }
    if (state->Leader.empty()) {
      Debug(base::Sprintf("mesos master %s names no leader", candidate));
      continue;
    }
    return std::move(*state);
  }
  if (undecodable) {
    return *undecodable;
  }
  return base::NewError("no master");
}

}  // namespace mesos
