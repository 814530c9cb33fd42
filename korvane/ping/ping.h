// The ping endpoint: GET and HEAD "/ping" answer 200 "OK" while the process serves and 503
// "Service Unavailable" once it has been told that it is terminating. The Handler is at the same
// time the ping section of the static configuration and the internal router that the proxy
// server mounts on the entry point it names.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "korvane/types/dynamic.h"
#include "platform/base/context.h"
#include "platform/reflect/reflect.h"

namespace korvane::ping {

struct Handler : types::InternalRouter {
  Handler() = default;
  explicit Handler(std::string entryPoint) : EntryPoint(std::move(entryPoint)) {}

  std::string EntryPoint;

  // Adds GET and HEAD "/ping".
  void AddRoutes(mux::Router& router) override;
  // Returns at once; once `ctx` ends, ping answers 503 for good.
  void WithContext(const base::Context& ctx);

  // Not part of the configuration: copies share it, and it takes no part in comparisons.
  struct State {
    std::atomic<bool> terminating{false};
    base::ContextRegistration watch;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  bool operator==(const Handler& o) const { return EntryPoint == o.EntryPoint; }
};
REFLECT(Handler, "ping.Handler", REFLECT_FIELD(EntryPoint).Description("Ping entryPoint").Export());

}  // namespace korvane::ping
