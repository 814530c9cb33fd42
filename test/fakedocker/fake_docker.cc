/*
 * Imitates a Docker engine in swarm mode, on a Unix socket and on a TLS port that demands a client
 * certificate. The constructor starts an accept thread per listener, and each accepted connection
 * gets a thread of its own. Connection reads requests, has Handle turn them into a Reply under mu,
 * then writes that as a plain response, in chunks or as a live event stream. Engine objects are
 * JSON documents in vectors, changed both by the routes and by the test's setters. One condition
 * variable wakes streams, stalled requests and waiting tests; the destructor sets stopping, shuts
 * the sockets down and joins the threads.
 */
#include "test/fakedocker/fake_docker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/base/encoding.h"
#include "test/tlsfixture/tls_fixture.h"

namespace test::fakedocker {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

namespace {

// What a route answers; `stream` routes (events) are served by the connection itself.
struct Reply {
  int status = 200;
  std::string body;
  bool events = false;
  // The parsed filters as JSON; Connection turns them back into a FilterSet.
  json eventFilters;
  bool chunked = false;  // logs: the body goes out in chunks
  bool stall = false;    // no answer until the fake stops
};

// Wraps the text in the engine's error shape, an object with a "message".
Reply Fail(int status, const std::string& message) {
  return {status, json{{"message", message}}.dump()};
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query or path piece: "%2F" is 2 * 16 + 15 = 47, a slash. A percent sign without two
// hex digits after it, for which Hex gives -1, is copied as it stands.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits first and decodes afterwards, so an escaped & or = stays inside its value. A key without
// = gets an empty value, and of a repeated key the last one counts.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    out[Unescape(part.substr(0, eq))] =
        eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1));
    if (amp == std::string_view::npos) {
      break;
    }
    q.remove_prefix(amp + 1);
  }
  return out;
}

using FilterSet = std::map<std::string, std::vector<std::string>>;

// The engine takes {"key":{"value":true}} and the older {"key":["value"]}.
bool ParseFilters(const std::string& text, FilterSet& out) {
  // No filters at all is valid and lets each object pass.
  if (text.empty()) {
    return true;
  }
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) {
    return false;
  }
  for (const auto& [k, v] : j.items()) {
    if (v.is_object()) {
      for (const auto& [value, on] : v.items()) {
        // A value marked false is dropped: {"label":{"a":true,"b":false}} filters by "a" alone.
        if (on.is_boolean() && on.get<bool>()) {
          out[k].push_back(value);
        }
      }
    } else if (v.is_array()) {
      for (const auto& value : v) {
        if (value.is_string()) {
          out[k].push_back(value.get<std::string>());
        }
      }
    } else {
      return false;
    }
  }
  return true;
}

// Gives "" both for a missing field and for one that isn't a string, so callers can compare
// without checking first. The contains test is needed, as reading a missing path of a const
// document is not allowed.
std::string Str(const json& j, const char* pointer) {
  json::json_pointer p(pointer);
  return j.contains(p) && j[p].is_string() ? j[p].get<std::string>() : "";
}

// "a" asks that the label exist, "a=b" that it have that value. The split is at the first =, so
// "a=b=c" wants the value "b=c".
bool LabelMatches(const json& labels, const std::string& want) {
  if (!labels.is_object()) {
    return false;
  }
  auto eq = want.find('=');
  auto it = labels.find(want.substr(0, eq));
  if (it == labels.end()) {
    return false;
  }
  return eq == std::string::npos ||
         (it->is_string() && it->get<std::string>() == want.substr(eq + 1));
}

bool HasPrefix(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Every key must be met: "label" by all of its values (as the engine matches labels), the
// others by one of them.
using Matcher = std::function<bool(const json&, const std::string& key, const std::string& v)>;
bool Passes(const json& o, const FilterSet& f, const Matcher& match) {
  for (const auto& [key, values] : f) {
    bool all = true, any = false;
    for (const auto& v : values) {
      bool m = match(o, key, v);
      all = all && m;
      any = any || m;
    }
    // With the labels a and b wanted, an object that has just a fails; with the names x and y
    // wanted, matching x is enough.
    if (key == "label" ? !all : !any) {
      return false;
    }
  }
  return true;
}

// Puts the log stream's 8-byte header before the payload: the stream number, three zero bytes and
// the length with its highest byte first. A payload of 300 bytes has the length bytes 0, 0, 1, 44,
// as 1 * 256 + 44 = 300.
std::string Frame(int stream, const std::string& payload) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(stream);
  uint32_t n = static_cast<uint32_t>(payload.size());
  out[4] = static_cast<char>(n >> 24);
  out[5] = static_cast<char>(n >> 16);
  out[6] = static_cast<char>(n >> 8);
  out[7] = static_cast<char>(n);
  return out + payload;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// Held by shared_ptr, so the threads can use it without depending on the FakeDocker object. Handle
// and the helpers for the lists expect mu to be held already and don't take it.
struct FakeDocker::State {
  mutable std::mutex mu;
  // Signals several things: a new event, the end of streams, a stream that opened, and the stop.
  // Waiters want different ones, hence notify_all throughout.
  std::condition_variable cv;
  bool stopping = false;
  // One counter for both IDs and version numbers, so a later value is larger than an earlier one.
  int nextID = 1;
  json info = {
      {"ID", "fake-engine"},
      {"Name", "fake"},
      {"ServerVersion", "20.10.0"},
      {"Swarm",
       {{"NodeID", "node-self"}, {"LocalNodeState", "active"}, {"ControlAvailable", true}}}};
  std::vector<json> networks, services, tasks, nodes, containers, configs, secrets;
  std::map<std::string, std::string> logs;  // service ID -> framed stream
  // A DELETE of a network then reports success but leaves it in the list.
  bool keepNetworks = false;
  int serviceUpdates = 0;
  std::vector<std::string> requests;
  std::vector<json> events;  // every event emitted, in order
  int eventStreams = 0;
  int eventGeneration = 0;  // bumped by EndEventStreams
  std::string apiVersion = "1.41";
  std::map<std::string, int> inspectFailures;  // container ID -> status (0: never answer)
  std::set<std::string> failingTaskLists;      // service IDs

  std::string tmpDir;
  std::string socketPath;
  int tlsPort = 0;
  ClientTLS clientTLS;
  std::unique_ptr<asio::ssl::context> serverTLS;

  asio::io_context io;
  std::unique_ptr<unix_socket::acceptor> unixAcceptor;
  std::unique_ptr<tcp::acceptor> tlsAcceptor;
  // The accept threads and the connection threads together; the destructor joins them by index
  // while new ones may still be added.
  std::vector<std::thread> threads;
  std::set<int> fds;  // open connections, shut down on stop

  // The prefix and the counter padded to 20 digits: "svc" at 7 gives svc00000000000000000007.
  std::string NewID(std::string_view prefix) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%020d", std::string(prefix).c_str(), nextID++);
    return buf;
  }
  json NewVersion() { return {{"Index", nextID++}}; }

  // Looks for the ID under either spelling, or for the name at namePtr. The pointer goes into the
  // vector, so adding to or erasing from the list makes it invalid; use it under the same lock.
  static json* Find(std::vector<json>& list, const std::string& idOrName, const char* namePtr) {
    for (auto& o : list) {
      if (Str(o, "/ID") == idOrName || Str(o, "/Id") == idOrName ||
          (!idOrName.empty() && Str(o, namePtr) == idOrName)) {
        return &o;
      }
    }
    return nullptr;
  }

  // Answers with the objects that pass the query's "filters", in the order they were added, or
  // with 400 when the filters don't parse.
  static Reply List(const std::vector<json>& list, const std::string& query, const Matcher& m) {
    FilterSet f;
    if (!ParseFilters(ParseQuery(query)["filters"], f)) {
      return Fail(400, "invalid filter");
    }
    json out = json::array();
    for (const auto& o : list) {
      if (Passes(o, f, m)) {
        out.push_back(o);
      }
    }
    return {200, out.dump()};
  }

  // Configs and secrets: a name that is taken is a conflict.
  Reply CreateNamed(std::vector<json>& list, std::string_view prefix, const std::string& body,
                    bool keepData) {
    json spec = json::parse(body, nullptr, false);
    if (!spec.is_object() || !spec.contains("Name") || !spec["Name"].is_string()) {
      return Fail(400, "invalid JSON: missing Name");
    }
    if (Find(list, spec["Name"].get<std::string>(), "/Spec/Name") != nullptr) {
      return Fail(409,
                  "rpc error: code = AlreadyExists desc = name conflicts with an existing "
                  "object");
    }
    // The engine doesn't hand a secret's content back, so it isn't stored; for configs Data stays.
    if (!keepData) {
      spec.erase("Data");
    }
    std::string id = NewID(prefix);
    list.push_back({{"ID", id}, {"Version", NewVersion()}, {"Spec", spec}});
    return {201, json{{"ID", id}}.dump()};
  }

  static Reply Remove(std::vector<json>& list, const std::string& id, const char* kind,
                      const char* namePtr) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (Str(*it, "/ID") == id || Str(*it, "/Id") == id || Str(*it, namePtr) == id) {
        // Returns right after the erase, which makes the loop's iterator invalid.
        list.erase(it);
        return {204, ""};
      }
    }
    return Fail(404, std::string(kind) + " " + id + " not found");
  }

  // The filters that the object kinds share. IDs and names match by prefix, so "web" finds
  // "web-1". A key not known here matches nothing, and Passes then drops the object.
  static bool MatchCommon(const json& o, const std::string& key, const std::string& v,
                          const char* namePtr, const char* labelsPtr) {
    if (key == "id") {
      return HasPrefix(Str(o, "/ID"), v) || HasPrefix(Str(o, "/Id"), v);
    }
    if (key == "name") {
      return HasPrefix(Str(o, namePtr), v);
    }
    if (key == "label") {
      json::json_pointer p(labelsPtr);
      return o.contains(p) && LabelMatches(o[p], v);
    }
    return false;
  }

  Reply Handle(const std::string& method, const std::string& fullPath, const std::string& query,
               const std::string& body);

  // A template, so that one body serves both the plain socket and the TLS stream.
  template <class S>
  void Connection(S& s, int fd);
  // Registers a socket so that the destructor can shut it down and so wake a thread blocked
  // reading from it.
  void Track(int fd) {
    std::lock_guard lock(mu);
    fds.insert(fd);
  }
  void Untrack(int fd) {
    std::lock_guard lock(mu);
    fds.erase(fd);
  }
};

// Picks the route by the first path part, the number of parts and the method. It expects mu to be
// held and doesn't touch the socket, so answers that take time are just marked in the Reply for
// Connection to carry out.
Reply FakeDocker::State::Handle(const std::string& method, const std::string& fullPath,
                                const std::string& query, const std::string& body) {
  // "/v1.30/services" -> "/services"; paths without a version prefix are served too.
  std::string path = fullPath;
  // Asks for a digit after the v, so "/version" isn't taken for a version prefix.
  if (path.size() > 2 && path[1] == 'v' && std::isdigit(static_cast<unsigned char>(path[2]))) {
    auto slash = path.find('/', 1);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  std::vector<std::string> parts;
  // Splits before decoding, so an escaped slash stays within its part: "/services/web/logs" gives
  // services, web and logs.
  for (size_t pos = 1; pos <= path.size();) {
    auto next = path.find('/', pos);
    if (next == std::string::npos) {
      next = path.size();
    }
    parts.push_back(Unescape(path.substr(pos, next - pos)));
    pos = next + 1;
  }
  auto q = ParseQuery(query);
  const std::string& root = parts.empty() ? path : parts[0];
  const size_t n = parts.size();
  bool get = method == "GET", post = method == "POST", del = method == "DELETE";

  if (get && root == "_ping") {
    return {200, "OK"};
  }
  if (get && root == "info") {
    return {200, info.dump()};
  }
  if (get && root == "version") {
    return {200, json{{"Version", "20.10.0"},
                      {"ApiVersion", apiVersion},
                      {"MinAPIVersion", "1.12"},
                      {"Os", "linux"},
                      {"Arch", "amd64"}}
                     .dump()};
  }
  if (get && root == "events") {
    Reply r;
    FilterSet f;
    if (!ParseFilters(q["filters"], f)) {
      return Fail(400, "invalid filter");
    }
    // Checks the filters here, so that bad ones still get a 400; once the stream's header is out,
    // the status can't change.
    r.events = true;
    r.eventFilters = f;
    return r;
  }
  if (root == "containers") {
    if (get && n == 2 && parts[1] == "json") {
      bool all = q["all"] == "1" || q["all"] == "true";
      json out = json::array();
      FilterSet f;
      if (!ParseFilters(q["filters"], f)) {
        return Fail(400, "invalid filter");
      }
      for (const auto& c : containers) {
        // The contains test comes first because c is const, and reading a missing member of it is
        // not allowed.
        bool running = c.contains("/State/Running"_json_pointer) && c["State"]["Running"] == true;
        if (!all && !running) {
          continue;
        }
        // The list shows a shorter form of the stored inspect document. The filters run on this
        // form, hence their paths /Names/0 and /Labels.
        json entry = {{"Id", c["Id"]},
                      {"Names", json::array({c.value("Name", "")})},
                      {"Image", c.value("Image", "")},
                      {"Labels", c.contains("/Config/Labels"_json_pointer) ? c["Config"]["Labels"]
                                                                           : json::object()},
                      {"State", Str(c, "/State/Status")},
                      {"Status", Str(c, "/State/Status")}};
        if (Passes(entry, f, [](const json& o, const std::string& key, const std::string& v) {
              return MatchCommon(o, key, v, "/Names/0", "/Labels");
            })) {
          out.push_back(entry);
        }
      }
      return {200, out.dump()};
    }
    if (get && n == 3 && parts[2] == "json") {
      // Looked at before the containers, so a failure can be set for an ID that was never added.
      // It goes by the text in the path: one set for an ID doesn't apply to a request by name.
      if (auto it = inspectFailures.find(parts[1]); it != inspectFailures.end()) {
        if (it->second == 0) {
          Reply r;
          r.stall = true;
          return r;
        }
        return Fail(it->second, it->second == 404 ? "No such container: " + parts[1]
                                                  : "inspection failed for " + parts[1]);
      }
      for (const auto& c : containers) {
        // Inspect names begin with a slash, while clients ask without it: "web" finds "/web".
        if (c["Id"] == parts[1] || c.value("Name", "") == "/" + parts[1]) {
          return {200, c.dump()};
        }
      }
      return Fail(404, "No such container: " + parts[1]);
    }
  }
  // Configs and secrets share their routes; the last element of the tuple tells whether Data is
  // kept.
  for (auto [kind, list, keepData] :
       {std::tuple{"config", &configs, true}, std::tuple{"secret", &secrets, false}}) {
    if (root != std::string(kind) + "s") {
      continue;
    }
    auto match = [](const json& o, const std::string& key, const std::string& v) {
      return MatchCommon(o, key, v, "/Spec/Name", "/Spec/Labels");
    };
    if (get && n == 1) {
      return List(*list, query, match);
    }
    if (post && n == 2 && parts[1] == "create") {
      return CreateNamed(*list, kind, body, keepData);
    }
    if (get && n == 2) {
      if (json* o = Find(*list, parts[1], "/Spec/Name")) {
        return {200, o->dump()};
      }
      return Fail(404, std::string(kind) + " " + parts[1] + " not found");
    }
    if (del && n == 2) {
      return Remove(*list, parts[1], kind, "/Spec/Name");
    }
  }
  if (root == "services") {
    if (get && n == 1) {
      return List(services, query, [](const json& o, const std::string& key, const std::string& v) {
        return MatchCommon(o, key, v, "/Spec/Name", "/Spec/Labels");
      });
    }
    if (post && n == 2 && parts[1] == "create") {
      json spec = json::parse(body, nullptr, false);
      if (!spec.is_object()) {
        return Fail(400, "invalid JSON");
      }
      std::string id = NewID("svc");
      services.push_back({{"ID", id}, {"Version", NewVersion()}, {"Spec", spec}});
      return {201, json{{"ID", id}}.dump()};
    }
    // Comes after the create route, or "create" would be looked up as a service. The routes below
    // with two or more parts can rely on svc being set.
    json* svc = n >= 2 ? Find(services, parts[1], "/Spec/Name") : nullptr;
    if (n >= 2 && svc == nullptr) {
      return Fail(404, "service " + parts[1] + " not found");
    }
    if (get && n == 2) {
      return {200, svc->dump()};
    }
    if (del && n == 2) {
      return Remove(services, parts[1], "service", "/Spec/Name");
    }
    if (post && n == 3 && parts[2] == "update") {
      json spec = json::parse(body, nullptr, false);
      if (!spec.is_object()) {
        return Fail(400, "invalid JSON");
      }
      char* end = nullptr;
      const std::string& v = q["version"];
      long long version = std::strtoll(v.c_str(), &end, 10);
      // The whole text must be a number: "12x" stops at the x and is refused.
      if (v.empty() || *end != '\0') {
        return Fail(400, "invalid service version '" + v + "'");
      }
      // The client must name the version it read. With 9 stored, version=8 gets 409; version=9
      // succeeds and stores a higher index, so sending the same update again fails.
      if (version != (*svc)["Version"]["Index"].get<long long>()) {
        return Fail(409, "rpc error: code = Unknown desc = update out of sequence");
      }
      (*svc)["Spec"] = spec;
      (*svc)["Version"] = NewVersion();
      // Counts the updates that were accepted, not the refused ones.
      ++serviceUpdates;
      return {200, json{{"Warnings", nullptr}}.dump()};
    }
    if (get && n == 3 && parts[2] == "logs") {
      if (q["stdout"] != "1" && q["stderr"] != "1") {
        return Fail(400, "Bad parameters: you must choose at least one stream");
      }
      // A service without logs gets an entry with an empty text, and so a body with no data.
      Reply r{200, logs[Str(*svc, "/ID")]};
      r.chunked = true;
      return r;
    }
  }
  if (root == "tasks" && get && n == 1) {
    FilterSet f;
    // Filters that don't parse are passed over here, as List parses them again and answers 400.
    if (ParseFilters(q["filters"], f)) {
      for (const auto& id : failingTaskLists) {
        const auto& wanted = f["service"];
        // Fails just the listings that filter by this exact text; a listing of other services or
        // of all tasks still works.
        if (std::find(wanted.begin(), wanted.end(), id) != wanted.end()) {
          return Fail(500, "task listing failed for service " + id);
        }
      }
    }
    return List(tasks, query, [this](const json& o, const std::string& key, const std::string& v) {
      if (key == "service") {
        if (Str(o, "/ServiceID") == v) {
          return true;
        }
        // The filter may give a name as well as an ID. Tasks store the ID, so the name is resolved
        // through the service list.
        json* svc = Find(services, v, "/Spec/Name");
        return svc != nullptr && Str(*svc, "/ID") == Str(o, "/ServiceID");
      }
      if (key == "desired-state") {
        return Str(o, "/DesiredState") == v;
      }
      if (key == "node") {
        return Str(o, "/NodeID") == v;
      }
      return MatchCommon(o, key, v, "/Name", "/Spec/Labels");
    });
  }
  if (root == "networks") {
    if (get && n == 1) {
      return List(networks, query, [](const json& o, const std::string& key, const std::string& v) {
        if (key == "name") {
          // The engine matches network names by substring.
          return Str(o, "/Name").find(v) != std::string::npos;
        }
        if (key == "driver") {
          return Str(o, "/Driver") == v;
        }
        if (key == "scope") {
          return Str(o, "/Scope") == v;
        }
        return MatchCommon(o, key, v, "/Name", "/Labels");
      });
    }
    if (post && n == 2 && parts[1] == "create") {
      json req = json::parse(body, nullptr, false);
      if (!req.is_object() || !req.contains("Name") || !req["Name"].is_string()) {
        return Fail(400, "invalid JSON: missing Name");
      }
      std::string name = req["Name"];
      // Refuses a taken name just when the client asks for the check. Otherwise two networks may
      // share a name and differ in ID.
      if (req.value("CheckDuplicate", false) && Find(networks, name, "/Name") != nullptr) {
        return Fail(409, "network with name " + name + " already exists");
      }
      std::string id = NewID("net");
      networks.push_back({{"Id", id},
                          {"Name", name},
                          {"Driver", req.value("Driver", "overlay")},
                          {"Scope", "swarm"},
                          {"Labels", json::object()}});
      return {201, json{{"Id", id}, {"Warning", ""}}.dump()};
    }
    if (del && n == 2) {
      // Still answers 404 for an unknown network, so a client sees the usual replies and then
      // finds the network in place.
      if (keepNetworks) {
        return Find(networks, parts[1], "/Name") != nullptr
                   ? Reply{204, ""}
                   : Fail(404, "network " + parts[1] + " not found");
      }
      return Remove(networks, parts[1], "network", "/Name");
    }
  }
  if (root == "nodes") {
    if (get && n == 1) {
      return List(nodes, query, [](const json& o, const std::string& key, const std::string& v) {
        if (key == "role") {
          return Str(o, "/Spec/Role") == v;
        }
        return MatchCommon(o, key, v, "/Description/Hostname", "/Spec/Labels");
      });
    }
    if (post && n == 3 && parts[2] == "update") {
      json* node = Find(nodes, parts[1], "/Description/Hostname");
      if (node == nullptr) {
        return Fail(404, "node " + parts[1] + " not found");
      }
      json spec = json::parse(body, nullptr, false);
      if (!spec.is_object()) {
        return Fail(400, "invalid JSON");
      }
      // Compared as text with the decimal form of the stored index, so a missing version gets 409
      // here too.
      if (q["version"] != std::to_string((*node)["Version"]["Index"].get<long long>())) {
        return Fail(409, "rpc error: code = Unknown desc = update out of sequence");
      }
      (*node)["Spec"] = spec;
      (*node)["Version"] = NewVersion();
      return {200, ""};
    }
  }
  // Also reached by a known path with a method or a number of parts that no route above takes.
  return Fail(404, "page not found");
}

// Serves one connection until it closes, fails or isn't kept alive. An event stream and a stalled
// request take it over for good: both return afterwards and read no further request.
template <class S>
void FakeDocker::State::Connection(S& s, int fd) {
  // Outside the loop because a read may take in bytes of the next request, which the following
  // pass needs.
  boost::beast::flat_buffer buf;
  while (true) {
    bhttp::request<bhttp::string_body> req;
    boost::system::error_code ec;
    bhttp::read(s, buf, req, ec);
    // Reached when the client hangs up, and also when the destructor shuts the socket down.
    if (ec) {
      return;
    }
    std::string target(req.target());
    auto qpos = target.find('?');
    std::string path = target.substr(0, qpos);
    std::string query = qpos == std::string::npos ? "" : target.substr(qpos + 1);
    Reply r;
    {
      // Released before the answer is written, so a slow client doesn't hold up the other
      // connections or the test.
      std::lock_guard lock(mu);
      requests.push_back(std::string(req.method_string()) + " " + target);
      r = Handle(std::string(req.method_string()), path, query, req.body());
    }
    if (r.stall) {
      std::unique_lock lock(mu);
      // Returns without an answer, so the client sees the connection close when the fake stops.
      cv.wait(lock, [&] { return stopping; });
      return;
    }
    if (r.events || r.chunked) {
      bhttp::response<bhttp::empty_body> head{bhttp::status::ok, 11};
      head.set(bhttp::field::content_type,
               r.events ? "application/json" : "application/vnd.docker.raw-stream");
      // The length of an event stream isn't known in advance, so the body goes out in chunks; here
      // just the header is written.
      head.chunked(true);
      bhttp::response_serializer<bhttp::empty_body> sr{head};
      bhttp::write_header(s, sr, ec);
      if (ec) {
        return;
      }
      if (r.chunked) {
        // Two chunks, so that readers see a body split where a frame is not.
        size_t half = r.body.size() / 2;
        for (auto piece : {r.body.substr(0, half), r.body.substr(half)}) {
          // An empty chunk would mark the end of the body. A body of one byte has half = 0 and so
          // an empty first piece.
          if (!piece.empty()) {
            asio::write(s, bhttp::make_chunk(asio::buffer(piece)), ec);
          }
        }
        asio::write(s, bhttp::make_chunk_last(), ec);
        if (ec || !req.keep_alive()) {
          return;
        }
        continue;
      }
      FilterSet f = r.eventFilters.get<FilterSet>();
      std::unique_lock lock(mu);
      // Starts behind the events there are, so a stream carries just those emitted after it
      // opened. A test has to wait for the stream before it emits.
      size_t next = events.size();
      // Remembered so that EndEventStreams closes the streams open at that moment and not those
      // opened later.
      int generation = eventGeneration;
      ++eventStreams;
      // Wakes WaitForEventStreams, which watches the count raised above.
      cv.notify_all();
      while (!stopping && generation == eventGeneration) {
        while (next < events.size()) {
          // A copy, as the vector may grow and move its elements once the lock is released.
          json ev = events[next++];
          bool pass =
              Passes(ev, f, [](const json& o, const std::string& key, const std::string& v) {
                if (key == "type") {
                  return Str(o, "/Type") == v;
                }
                if (key == "event") {
                  return Str(o, "/Action") == v;
                }
                if (key == "container") {
                  return Str(o, "/Actor/ID") == v;
                }
                return key == "label" && o.contains("/Actor/Attributes"_json_pointer) &&
                       LabelMatches(o["Actor"]["Attributes"], v);
              });
          if (!pass) {
            continue;
          }
          // A write can block on a slow reader; with the lock held, Emit and the other connections
          // would be stuck behind it.
          lock.unlock();
          std::string line = ev.dump() + "\n";
          asio::write(s, bhttp::make_chunk(asio::buffer(line)), ec);
          lock.lock();
          if (ec) {
            // Taken back on this way out too, so the count covers open streams alone.
            --eventStreams;
            return;
          }
        }
        cv.wait(lock);
      }
      --eventStreams;
      lock.unlock();
      // The last chunk tells the client that the stream ended properly and wasn't cut off.
      asio::write(s, bhttp::make_chunk_last(), ec);
      return;
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), req.version()};
    if (!r.body.empty()) {
      // Judged by the first character: objects and arrays are JSON, while the "OK" of _ping is
      // plain text.
      res.set(bhttp::field::content_type,
              r.body.front() == '{' || r.body.front() == '[' ? "application/json" : "text/plain");
    }
    res.set(bhttp::field::server, "Docker/20.10.0 (linux)");
    res.set("Api-Version", "1.41");
    res.body() = std::move(r.body);
    res.keep_alive(req.keep_alive());
    // Sets the Content-Length from the body, so it must follow the assignment of the body.
    res.prepare_payload();
    bhttp::write(s, res, ec);
    if (ec || !req.keep_alive()) {
      return;
    }
  }
  (void)fd;
}

FakeDocker::FakeDocker() : state_(std::make_shared<State>()) {
  State& st = *state_;
  // An array and not a literal, as mkdtemp writes the chosen name over the X characters.
  char tmpl[] = "/tmp/fakedocker-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  st.tmpDir = tmpl;
  st.socketPath = st.tmpDir + "/docker.sock";

  // A CA, the engine's certificate for 127.0.0.1 and a client certificate, as a client bundle
  // would hold them.
  auto ca = tlsfixture::MakeCertificate({.CommonName = "fake docker CA", .CA = true});
  auto server = tlsfixture::MakeCertificate({.CommonName = "fake docker",
                                             .DNSNames = {"localhost"},
                                             .IPAddresses = {"127.0.0.1"},
                                             .Issuer = &ca});
  auto client = tlsfixture::MakeCertificate({.CommonName = "fake docker client", .Issuer = &ca});
  ClientTLS& c = st.clientTLS;
  c.Dir = st.tmpDir + "/client";
  ::mkdir(c.Dir.c_str(), 0700);
  c.CAFile = c.Dir + "/ca.pem";
  c.CertFile = c.Dir + "/cert.pem";
  c.KeyFile = c.Dir + "/key.pem";
  c.CA = ca.Cert;
  c.Cert = client.Cert;
  c.Key = client.Key;
  WriteFile(c.CAFile, c.CA);
  WriteFile(c.CertFile, c.Cert);
  WriteFile(c.KeyFile, c.Key);

  st.serverTLS = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  st.serverTLS->use_certificate_chain(asio::buffer(server.Cert));
  st.serverTLS->use_private_key(asio::buffer(server.Key), asio::ssl::context::pem);
  st.serverTLS->add_certificate_authority(asio::buffer(ca.Cert));
  // Both flags are needed: verify_peer alone would accept a client that sends no certificate.
  st.serverTLS->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);

  // Both acceptors bind and listen right here, so a client can connect once the constructor
  // returns, even if the accept threads haven't run yet.
  st.unixAcceptor =
      std::make_unique<unix_socket::acceptor>(st.io, unix_socket::endpoint(st.socketPath));
  st.tlsAcceptor =
      std::make_unique<tcp::acceptor>(st.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Port 0 let the kernel choose, so the real port is read back for TLSHost.
  st.tlsPort = st.tlsAcceptor->local_endpoint().port();

  // The accept loop for both listeners; the auto parameter takes either acceptor type. It captures
  // the shared_ptr by value, which keeps the state alive in each thread.
  auto serve = [s = state_](auto& acceptor, bool tls) {
    while (true) {
      boost::system::error_code ec;
      auto sock = acceptor.accept(ec);
      {
        std::lock_guard lock(s->mu);
        // Tested before the error: the destructor's shutdown makes accept fail, and testing ec
        // first would loop instead of ending.
        if (s->stopping) {
          return;
        }
      }
      if (ec) {
        continue;
      }
      int fd = sock.native_handle();
      // Takes mu itself, so it has to come before the lock below.
      s->Track(fd);
      // The destructor walks the same vector, so adding a thread needs the lock.
      std::lock_guard lock(s->mu);
      s->threads.emplace_back([s, tls, fd, sock = std::move(sock)]() mutable {
        // Decided at compile time by the socket's type, since the TLS stream can't be built from a
        // Unix socket.
        if constexpr (std::is_same_v<std::decay_t<decltype(sock)>, tcp::socket>) {
          asio::ssl::stream<tcp::socket> stream(std::move(sock), *s->serverTLS);
          boost::system::error_code hec;
          stream.handshake(asio::ssl::stream_base::server, hec);
          if (!hec) {
            s->Connection(stream, fd);
          }
        } else {
          s->Connection(sock, fd);
        }
        (void)tls;
        s->Untrack(fd);
      });
    }
  };
  st.threads.emplace_back([serve, s = state_] { serve(*s->unixAcceptor, false); });
  st.threads.emplace_back([serve, s = state_] { serve(*s->tlsAcceptor, true); });
}

// Sets stopping before anything is woken, so that woken threads see it. Then it shuts down the
// connections and listeners, joins the threads and removes the directory.
FakeDocker::~FakeDocker() {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    st.stopping = true;
    // shutdown makes a blocked read return but leaves the descriptor open; the thread that owns
    // the socket closes it.
    for (int fd : st.fds) {
      ::shutdown(fd, SHUT_RDWR);
    }
    st.cv.notify_all();
  }
  ::shutdown(st.unixAcceptor->native_handle(), SHUT_RDWR);
  ::shutdown(st.tlsAcceptor->native_handle(), SHUT_RDWR);
  // Connection threads may still be added until both acceptors have seen `stopping`.
  for (size_t i = 0;; ++i) {
    std::thread t;
    {
      // Held just to take the thread out. Joining under the lock would deadlock, as the thread
      // needs mu to finish.
      std::lock_guard lock(st.mu);
      if (i >= st.threads.size()) {
        break;
      }
      t = std::move(st.threads[i]);
    }
    if (t.joinable()) {
      t.join();
    }
    // A connection accepted just before the stop may have been registered after the first pass.
    // The accept threads come first in the vector, so once they are joined this catches the last
    // such sockets.
    std::lock_guard lock(st.mu);
    for (int fd : st.fds) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  std::error_code ec;
  // The overload with an error code doesn't throw on a file error, which matters in a destructor.
  std::filesystem::remove_all(st.tmpDir, ec);
}

std::string FakeDocker::UnixHost() const { return "unix://" + state_->socketPath; }
std::string FakeDocker::TLSHost() const {
  return "tcp://127.0.0.1:" + std::to_string(state_->tlsPort);
}
const ClientTLS& FakeDocker::ClientFiles() const { return state_->clientTLS; }

// Changes what /info reports and nothing else; the swarm routes go on answering.
void FakeDocker::SetSwarm(std::string localNodeState, bool controlAvailable) {
  std::lock_guard lock(state_->mu);
  state_->info["Swarm"]["LocalNodeState"] = std::move(localNodeState);
  state_->info["Swarm"]["ControlAvailable"] = controlAvailable;
}

// Puts the network straight into the list without looking for a duplicate name, and with a scope
// of choice, where the create route uses "swarm".
std::string FakeDocker::AddNetwork(const std::string& name, const std::string& driver,
                                   const std::string& scope) {
  std::lock_guard lock(state_->mu);
  std::string id = state_->NewID("net");
  state_->networks.push_back({{"Id", id},
                              {"Name", name},
                              {"Driver", driver},
                              {"Scope", scope},
                              {"Labels", json::object()}});
  return id;
}

std::string FakeDocker::AddService(json spec) {
  std::lock_guard lock(state_->mu);
  std::string id = state_->NewID("svc");
  state_->services.push_back({{"ID", id}, {"Version", state_->NewVersion()}, {"Spec", spec}});
  return id;
}

// Slot counts the tasks of all services together, so the third task added gets 3 whichever service
// it belongs to. The service ID isn't checked.
std::string FakeDocker::AddTask(const std::string& serviceID, const std::string& state) {
  std::lock_guard lock(state_->mu);
  std::string id = state_->NewID("task");
  state_->tasks.push_back({{"ID", id},
                           {"ServiceID", serviceID},
                           {"Slot", static_cast<int>(state_->tasks.size()) + 1},
                           {"DesiredState", "running"},
                           {"Status", {{"State", state}}}});
  return id;
}

// The hostname is "host-" and the new ID, so it is unique and can be used in the update route and
// the name filter.
std::string FakeDocker::AddNode(const std::string& role,
                                std::map<std::string, std::string> labels) {
  std::lock_guard lock(state_->mu);
  std::string id = state_->NewID("node");
  state_->nodes.push_back(
      {{"ID", id},
       {"Version", state_->NewVersion()},
       {"Spec", {{"Role", role}, {"Labels", labels}, {"Availability", "active"}}},
       {"Description", {{"Hostname", "host-" + id}}},
       {"Status", {{"State", "ready"}, {"Addr", "10.0.0.1"}}}});
  return id;
}

// Stores the document as given and makes an ID just when it has none. The routes read the other
// fields from it with defaults for missing ones.
std::string FakeDocker::AddContainer(json inspect) {
  std::lock_guard lock(state_->mu);
  if (!inspect.contains("Id")) {
    inspect["Id"] = state_->NewID("ctr");
  }
  // Read before the move below empties the document.
  std::string id = inspect["Id"];
  state_->containers.push_back(std::move(inspect));
  return id;
}

// Encodes the data in base64, as the API carries it; a config made through the create route is
// stored as the client sent it.
std::string FakeDocker::AddConfig(const std::string& name, const std::string& data) {
  std::lock_guard lock(state_->mu);
  std::string id = state_->NewID("config");
  state_->configs.push_back(
      {{"ID", id},
       {"Version", state_->NewVersion()},
       {"Spec", {{"Name", name}, {"Data", base::base64::StdEncoding.EncodeToString(data)}}}});
  return id;
}

// The content is dropped, as the create route does for secrets, so the stored spec has just the
// name.
std::string FakeDocker::AddSecret(const std::string& name, const std::string& /*data*/) {
  std::lock_guard lock(state_->mu);
  std::string id = state_->NewID("secret");
  state_->secrets.push_back(
      {{"ID", id}, {"Version", state_->NewVersion()}, {"Spec", {{"Name", name}}}});
  return id;
}

// Takes an ID or a name and ignores an unknown one. The version stays the same, so a client's
// pending update isn't refused because of it.
void FakeDocker::SetServiceUpdateState(const std::string& serviceID, const std::string& state) {
  std::lock_guard lock(state_->mu);
  if (json* s = State::Find(state_->services, serviceID, "/Spec/Name")) {
    (*s)["UpdateStatus"] = {{"State", state}};
  }
}

// Gives Find the ID's path in place of a name's, so tasks are found by ID alone.
void FakeDocker::SetTaskState(const std::string& taskID, const std::string& state) {
  std::lock_guard lock(state_->mu);
  if (json* t = State::Find(state_->tasks, taskID, "/ID")) {
    (*t)["Status"]["State"] = state;
  }
}

void FakeDocker::RemoveTasks(const std::string& serviceID) {
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->tasks, [&](const json& t) { return Str(t, "/ServiceID") == serviceID; });
}

// Replaces the service's log with one frame per stream, 1 for out and then 2 for err; an empty
// text gets no frame. Needs the service's ID: the logs route looks the text up by it, even when
// the request names the service.
void FakeDocker::SetServiceLogs(const std::string& serviceID, std::string out, std::string err) {
  std::lock_guard lock(state_->mu);
  std::string framed;
  if (!out.empty()) {
    framed += Frame(1, out);
  }
  if (!err.empty()) {
    framed += Frame(2, err);
  }
  state_->logs[serviceID] = std::move(framed);
}

void FakeDocker::KeepNetworksOnRemove(bool keep) {
  std::lock_guard lock(state_->mu);
  state_->keepNetworks = keep;
}

void FakeDocker::SetAPIVersion(const std::string& version) {
  std::lock_guard lock(state_->mu);
  state_->apiVersion = version;
}

// Setting the same container again replaces the status.
void FakeDocker::FailInspect(const std::string& containerID, int status) {
  std::lock_guard lock(state_->mu);
  state_->inspectFailures[containerID] = status;
}

void FakeDocker::FailTaskList(const std::string& serviceID) {
  std::lock_guard lock(state_->mu);
  state_->failingTaskLists.insert(serviceID);
}

// Makes the "Endpoint" object if the service has none and keeps its other members; an unknown
// service is ignored.
void FakeDocker::SetServiceVirtualIPs(const std::string& serviceID, json vips) {
  std::lock_guard lock(state_->mu);
  if (json* svc = State::Find(state_->services, serviceID, "/Spec/Name")) {
    (*svc)["Endpoint"]["VirtualIPs"] = std::move(vips);
  }
}

void FakeDocker::SetTaskNetworks(const std::string& taskID, json attachments) {
  std::lock_guard lock(state_->mu);
  if (json* t = State::Find(state_->tasks, taskID, "/ID")) {
    (*t)["NetworksAttachments"] = std::move(attachments);
  }
}

// Appends before it notifies, so the woken streams find the event. Streams opened later don't get
// it.
void FakeDocker::Emit(json event) {
  std::lock_guard lock(state_->mu);
  state_->events.push_back(std::move(event));
  state_->cv.notify_all();
}

// Blocks with no time limit until n streams are open at once. Call it before Emit, since a stream
// skips the events from before it opened.
void FakeDocker::WaitForEventStreams(int n) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->eventStreams >= n; });
}

// Open streams compare the number with the one they began with and finish their body when it
// differs.
void FakeDocker::EndEventStreams() {
  std::lock_guard lock(state_->mu);
  ++state_->eventGeneration;
  state_->cv.notify_all();
}

// Returns a copy, so later changes don't show in it; an unknown ID or name gives a null document.
json FakeDocker::Service(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  json* s = State::Find(state_->services, id, "/Spec/Name");
  return s == nullptr ? json() : *s;
}

json FakeDocker::Services() const {
  std::lock_guard lock(state_->mu);
  return state_->services;
}

json FakeDocker::Configs() const {
  std::lock_guard lock(state_->mu);
  return state_->configs;
}

json FakeDocker::Networks() const {
  std::lock_guard lock(state_->mu);
  return state_->networks;
}

// Updates made by the test's own setters aren't counted, just those accepted over HTTP.
int FakeDocker::ServiceUpdates() const {
  std::lock_guard lock(state_->mu);
  return state_->serviceUpdates;
}

// In the order they were handled, with the version prefix and the query as sent, such as "GET
// /v1.41/services?filters=...".
std::vector<std::string> FakeDocker::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace test::fakedocker
