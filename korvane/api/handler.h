// The API section of the static configuration and the engine's read-only REST API it serves:
// every provider's current configuration and the parts below it, the health answer with the
// request statistics, the version, and optionally the debugging and dashboard routes. The proxy
// server mounts it on the entry point the section names; the cluster API task on control nodes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "korvane/safe/safe.h"
#include "korvane/types/types.h"
#include "platform/reflect/reflect.h"

namespace mux {
class Router;
}
namespace http {
class Handler;
class Request;
}  // namespace http
namespace korvane::middlewares {
class StatsRecorder;
}

namespace korvane::api {

class Stats;

struct Handler {
  std::string EntryPoint;
  bool Dashboard = false;
  bool Debug = false;
  // The live configurations the routes show. Not part of the settings: every copy of the
  // section holds the same one, and the proxy server reloads into it.
  reflect::Opaque<safe::Safe<types::Configurations>> CurrentConfigurations =
      std::make_shared<safe::Safe<types::Configurations>>(types::Configurations::Empty());
  std::optional<types::Statistics> Statistics;
  // Run-time objects, never serialised: the source of the health answer (a fresh, empty one
  // when unset), the recent-errors recorder that adds "recent_errors", and what the dashboard
  // routes serve (a file server over the dashboard's files).
  std::shared_ptr<api::Stats> Stats;
  std::shared_ptr<middlewares::StatsRecorder> StatsRecorder;
  std::shared_ptr<http::Handler> DashboardAssets;

  // Adds, each for GET: the debugging routes (with Debug), "/api" and "/api/providers", the
  // provider routes, "/health", "/api/version", and the dashboard routes (with Dashboard). The
  // routes share one copy of this record, taken now.
  void AddRoutes(mux::Router& router) const;

  // Makes the statistics collector and, with Statistics, the recent-errors recorder, each when
  // unset. Copies of the section taken afterwards share them: the proxy server's entry points
  // feed the ones that routes built from such a copy read.
  void PrepareStatistics();

  bool operator==(const Handler& o) const {
    return EntryPoint == o.EntryPoint && Dashboard == o.Dashboard && Debug == o.Debug &&
           Statistics == o.Statistics;
  }
};
REFLECT(Handler, "api.Handler", REFLECT_FIELD(EntryPoint).Description("EntryPoint").Export(),
        REFLECT_FIELD(Dashboard).Description("Activate dashboard").Export(),
        REFLECT_FIELD(Debug).Export(), REFLECT_FIELD(CurrentConfigurations),
        REFLECT_FIELD(Statistics).Description("Enable more detailed statistics").Export());

// "/debug/vars" (the exported runtime variables, the command line with its secrets masked) and
// the profile routes under "/debug/pprof/": the command line, a processor profile over
// "seconds" (30 by default, 60 at most, one at a time), the look-up of program addresses, the
// threads with their stacks ("goroutine"), and the index. What this program cannot record (heap
// and allocation samples, blocking and lock contention, thread creation, execution traces)
// answers 501 with the reason.
struct DebugHandler {
  void AddRoutes(mux::Router& router) const;
};

// "/" and "/dashboard/status" redirect to the dashboard; "/dashboard/..." is served by Assets,
// with the request path below "/dashboard/". Without Assets nothing is added.
struct DashboardHandler {
  std::shared_ptr<http::Handler> Assets;
  void AddRoutes(mux::Router& router) const;
};

// The first "X-Forwarded-Prefix" value when it is longer than one character, begins with "/"
// and has neither "/" nor "\" second (so never a host); the empty text otherwise.
std::string ForwardedPrefix(const http::Request& r);

// The process's command line with the values of the flags that carry secrets ("--token",
// "--kubernetes.bearer", "--privatekey", in their "-" and "--" forms, joined by "=" or as the
// next argument) replaced by the anonymizer's mask.
std::vector<std::string> MaskedCommandLine(std::vector<std::string> args);

}  // namespace korvane::api
