// korvane/rules: the routing-rule language of frontends ("Host:shop.test;PathPrefix:/api").
// The reload turns each frontend's rule texts into matchers on its router route and into the
// path modifiers of its ServerRoute; the certificate code asks for the domains of a rule.
//
// Grammar: entries separated by ";" (all must match), each "Keyword:arg,arg" (arguments are
// alternatives for the host and path keywords and Method). No quoting: ";" and "," never occur
// inside an argument, and runs of ":" collapse.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/hostresolver/hostresolver.h"
#include "korvane/types/dynamic.h"
#include "mux/mux.h"
#include "platform/base/error.h"
#include "platform/http/core/stream.h"

namespace korvane::rules {

// What the Host matcher asks of a frontend's CNAME-flattening resolver (korvane/hostresolver).
class CNAMEFlattener {
 public:
  virtual ~CNAMEFlattener() = default;
  // Whether the Host matcher flattens at all.
  virtual bool CnameFlattening() const = 0;
  // The host and the last name of its CNAME chain (the host twice when there is none). Never
  // fails. May wait on DNS; it must never block the calling worker.
  virtual http::Task<std::pair<std::string, std::string>> CNAMEFlattenAsync(std::string host) = 0;
};

// A frontend's resolver, as the reload makes it from the HostResolver section, for Rules.
std::shared_ptr<CNAMEFlattener> Flattener(std::shared_ptr<hostresolver::Resolver> resolver);

class Rules {
 public:
  // The route being built: matchers go on Route->Route, modifiers into the other fields.
  types::ServerRoute* Route = nullptr;
  // Used by Host entries when its CnameFlattening is on; a router holding such an entry then
  // matches through the awaitable path.
  std::shared_ptr<CNAMEFlattener> HostResolver;

  // Applies every entry of `expression` to the route and returns it. Errors read
  // "error parsing rule: ..." and name every layer that failed.
  base::Result<mux::Route*> Parse(std::string_view expression);
  // The lower-cased names of the Host entries (none without one); applies nothing.
  base::Result<std::vector<std::string>> ParseDomains(std::string_view expression);
};

}  // namespace korvane::rules
