// The TOML layout that the version-2 label templates share (Rancher, ECS, Marathon, Mesos, Consul
// catalog): one backend group and one frontend group, written once as the named blocks
// "v2.backend" and "v2.frontend" and parsed before each provider's own template, plus the
// function-map entries that feed them from a record's segment labels.
//
// A provider's template calls the blocks with a dict:
//   {{ template "v2.backend" dict "Name" $key "Labels" $labels "Servers" $servers "Own" $bool }}
//     Name: the key below [backends] ("backend-web"); Labels: the segment labels;
//     Servers: server name -> server (or nothing); Own: whether the backend's own bare table
//     comes first.
//   {{ template "v2.frontend" dict "Name" $key "Labels" $labels "Backend" $text "Rule" $rule
//        "Route" $routeKey "ErrorBackendPrefix" $prefix }}
//     Name: the key below [frontends]; Backend: the text of its backend key; Rule: the route's
//     rule; Route: the route's key; ErrorBackendPrefix: put before each error page's backend.
// Every value goes through the TOML checks of toml_safe.h: a label value that would change the
// document's shape fails the render.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/provider/base_provider.h"
#include "korvane/provider/label/label.h"
#include "korvane/types/dynamic.h"
#include "platform/base/error.h"
#include "platform/tmpl/value.h"

namespace korvane::provider::layout {

// The text of the two blocks (defines only: it writes nothing by itself).
std::string_view Blocks();

// The section builders and label readers the blocks call, each taking the segment labels:
// "getCircuitBreaker", "getResponseForwarding", "getLoadBalancer", "getMaxConn",
// "getHealthCheck", "getBuffering", "getPassTLSClientCert", "getAuth", "getWhiteList",
// "getRedirect", "getErrorPages", "getRateLimit", "getHeaders", "getPriority",
// "getPassHostHeader", "getPassTLSCert", "getEntryPoints". A builder that configures nothing
// gives nothing, so the block leaves its section out.
tmpl::FuncMap SectionFunctions();

// "getBasicAuth" of the label templates: the users of "korvane.frontend.auth.basic" in the labels
// (the built-in templates read them through "getAuth"; an operator's template may call it).
tmpl::Function BasicAuth();

// A label map handed to a template function (a map of texts) back as labels.
base::Result<label::Labels> LabelsOf(const tmpl::Value& v);
// Labels as the map of texts that templates read.
tmpl::Value LabelsValue(const label::Labels& labels);

// A template function of one record: `native` reads the argument back as a pointer to its record
// (or fails), `f` gives the result from the record.
template <class Native, class F>
tmpl::Function OfRecord(Native native, F f) {
  return tmpl::Function(
      [native = std::move(native),
       f = std::move(f)](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
        auto d = native(args[0]);
        if (!d) {
          return d.error();
        }
        return f(**d);
      },
      1, false);
}

// Template functions of one label map, bound to a reader ("getDomain", "getBasicAuth").
tmpl::Function TextReader(std::function<std::string(const label::Labels&)> reader);
tmpl::Function ListReader(std::function<reflect::List<std::string>(const label::Labels&)> reader);

// GetConfiguration of `provider` with the blocks available to the stored template
// `defaultTemplate`; the operator's template file, when set, is used as it stands.
base::Result<types::Configuration> GetConfiguration(const BaseProvider& provider,
                                                    std::string_view defaultTemplate,
                                                    const tmpl::FuncMap& funcMap,
                                                    const tmpl::Value& templateObjects);

}  // namespace korvane::provider::layout
