// A record with every shape the sources handle, for the tests of this room, around the
// sections of the flag library's tests.
#pragma once

#include <optional>
#include <string>

#include "platform/reflect/reflect.h"
#include "varsk/parse/duration.h"
#include "varsk/sample_test.h"

namespace sample {

// Serves Root as a list element, a map value and an optional section, so the sources meet one type
// in three positions.
struct Server {
  std::string URL;
  int32_t Weight = 0;
  bool operator==(const Server&) const = default;
};
REFLECT(Server, "sample.Server", REFLECT_FIELD(URL), REFLECT_FIELD(Weight));

struct Meta {
  std::string Owner;
  bool operator==(const Meta&) const = default;
};
REFLECT(Meta, "sample.Meta", REFLECT_FIELD(Owner).Description("Owner"));

// The defaulted comparison covers the Meta base too. An empty optional is a section that is off,
// which differs from one that is on with zero values.
struct Root : Meta {
  Duration GraceTimeOut;
  bool Debug = false;
  std::string LogLevel;
  int32_t MaxIdle = 0;
  uint64_t Big = 0;
  double Ratio = 0;
  reflect::List<std::string> DefaultEntryPoints;
  reflect::Map<std::string> Labels;
  reflect::List<Server> Servers;
  reflect::Map<Server> Named;
  reflect::Bytes Key;
  // The type is qualified because the member has the same name, which would otherwise clash with
  // it inside the class.
  std::optional<sample::Docker> Docker;
  std::optional<Server> Web;
  bool operator==(const Root&) const = default;
};
// The short letters are the one-dash flags, as in -g 20s. Embedding Meta puts owner at the top
// level of a TOML file, outside any table.
REFLECT(Root, "sample.Root", REFLECT_EMBED(Meta),
        REFLECT_FIELD(GraceTimeOut).Description("Grace time-out").Short('g'),
        REFLECT_FIELD(Debug).Description("Enable debug mode").Short('d'),
        REFLECT_FIELD(LogLevel).Description("Log level").Short('l'),
        REFLECT_FIELD(MaxIdle).Description("Idle connections per host"), REFLECT_FIELD(Big),
        REFLECT_FIELD(Ratio), REFLECT_FIELD(DefaultEntryPoints), REFLECT_FIELD(Labels),
        REFLECT_FIELD(Servers), REFLECT_FIELD(Named), REFLECT_FIELD(Key),
        REFLECT_FIELD(Docker).Description("Enable Docker backend with default settings"),
        REFLECT_FIELD(Web).Description("Enable the web section"));

// The content a section gets when switched on.
inline Root DefaultPointers() {
  using namespace std::chrono_literals;
  Root d;
  d.Docker = sample::Docker{};
  d.Docker->Watch = true;
  d.Docker->Endpoint = "unix:///var/run/docker.sock";
  d.Docker->RefreshInterval = 15s;
  d.Docker->TLS = sample::TLS{.CA = "default-ca"};
  // Both values differ from a plain Server{}, so a test can tell a section filled from the
  // defaults from one merely created.
  d.Web = Server{.URL = "http://default", .Weight = 1};
  return d;
}

// A record with a value in every field, sections included.
inline Root Filled() {
  using namespace std::chrono_literals;
  Root r;
  r.Owner = "ops";
  r.GraceTimeOut = 90s;
  r.Debug = true;
  r.LogLevel = "INFO";
  r.MaxIdle = -3;
  // The largest uint64_t, 2^64 - 1; a detour through a signed integer or a double would not
  // preserve it.
  r.Big = 18446744073709551615u;
  r.Ratio = 0.25;
  r.DefaultEntryPoints = {"http", "https"};
  // The dot is part of a single label name, not a step into a nested table.
  r.Labels["a.b"] = "x";
  r.Servers = {{"http://s1", 1}, {"http://s2", 2}};
  r.Named["n"] = {"http://n", 3};
  r.Key = reflect::Bytes(std::vector<uint8_t>{0, 1, 2, 255});
  r.Docker = sample::Docker{};
  r.Docker->Endpoint = "tcp://d";
  r.Docker->RefreshInterval = 1500ms;
  r.Docker->TLS = sample::TLS{.CA = "ca", .Insecure = true};
  return r;
}

}  // namespace sample
