// What the version-1 and version-2 builders of the Docker records share: records as template
// values, the compose labels, and the address steps of both versions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/provider/docker/provider.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/reflect/containers.h"
#include "platform/tmpl/value.h"

namespace korvane::provider::docker {

inline constexpr std::string_view kComposeProject = "com.docker.compose.project";
inline constexpr std::string_view kComposeService = "com.docker.compose.service";

// The record as a template value (its fields by name).
tmpl::Value recordValue(std::shared_ptr<const dockerData> d);
// The record behind a value recordValue made; an error for any other value.
base::Result<const dockerData*> recordOf(const tmpl::Value& v);

// The label's value, empty when absent.
std::string composeLabel(const dockerData& d, std::string_view key);
// Both compose labels are present and not empty.
bool hasCompose(const dockerData& d);
// Compose service + "_" + compose project when both are set, else ServiceName.
std::string getServiceName(const dockerData& d);

// The first steps of the address of a record: the network named by "korvane.docker.network" or
// the Network setting, the node's address in host mode, the address of the container whose
// network a "container:" mode joins. None when none of them decides.
std::optional<std::string> networkModeAddress(const Provider& p, const dockerData& d,
                                              const base::Context& ctx);

// Name -> list of records as one template value.
tmpl::Value listsValue(std::map<std::string, tmpl::List, std::less<>> lists);
// The stored template (or the operator's file) rendered on `data`; none when rendering or
// decoding fails (the error is logged).
std::shared_ptr<types::Configuration> render(const Provider& p, std::string_view defaultTemplate,
                                             const tmpl::FuncMap& funcs, const tmpl::Value& data);

// The version-1 function map; its functions that need the settings read a copy taken now.
tmpl::FuncMap funcMapV1(const Provider& p, const base::Context& ctx);

// The readers of a version-1 service property, which fall back to the record's label
// "korvane." + property: a text the service sets (even empty), a boolean or integer it sets
// readably, a list it sets.
namespace v1 {
std::string serviceString(const dockerData& d, std::string_view service, std::string_view property,
                          std::string_view defaultValue);
bool serviceBool(const dockerData& d, std::string_view service, std::string_view property,
                 bool defaultValue);
int32_t serviceInt(const dockerData& d, std::string_view service, std::string_view property,
                   int32_t defaultValue);
reflect::List<std::string> serviceList(const dockerData& d, std::string_view service,
                                       std::string_view property);
}  // namespace v1

}  // namespace korvane::provider::docker
