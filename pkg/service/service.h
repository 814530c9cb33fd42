// Builders of the orchestration layer's service specifications for every piece of cluster work
// (control plane, control API, backups, network autodiscovery): a service spec from a list of
// options, each setting one part of it. Also the display names of the two node roles.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/orchestrator/proto/records.pb.h"

namespace quorvessa::service {

namespace v1 = qvorch::v1;

// Edits a service spec in place.
using SpecOption = std::function<void(v1::ServiceSpec&)>;

// A new service spec whose update configuration is {parallelism 1, delay 5 s}, then the options
// in order; a later option that sets the same part replaces what an earlier one set.
v1::ServiceSpec NewSpec(const std::vector<SpecOption>& options = {});

template <class... O>
requires(sizeof...(O) > 0 && (std::is_convertible_v<O, SpecOption> && ...)) v1::ServiceSpec
    NewSpec(O&&... options) {
  return NewSpec(std::vector<SpecOption>{std::forward<O>(options)...});
}

SpecOption WithAnnotationName(std::string name);
SpecOption WithAnnotationLabels(std::map<std::string, std::string> labels);
SpecOption WithResourceReferences(std::vector<v1::ResourceReference> references);
// The task's generic runtime: `kind` and the payload of type URL "quorvessa" holding `payload`.
SpecOption WithKindAndPayload(std::string kind, std::string payload);
// A restart policy holding only the condition.
SpecOption WithRestartCondition(v1::RestartPolicy::Condition condition);
SpecOption WithPlacement(v1::Placement placement);
// The single constraint "node.role==manager": the tasks run on control nodes.
SpecOption WithManagerPlacement();
// The single constraint "node.id==<id>": the tasks run on that node.
SpecOption WithNodePlacement(const std::string& nodeID);
SpecOption WithUpdateConfig(v1::UpdateConfig update);

// With `withTime`, the current local time as text ("2006-01-02 15:04:05.999999999 -0700 MST");
// otherwise the 12 bytes "fake payload", for services whose tasks need no payload of their own.
std::string GenerateFakePayload(bool withTime);

// Role -> display text: MANAGER "CONTROL NODE", WORKER "DATA NODE". Other roles have no entry.
extern const std::map<v1::NodeRole, std::string> NodeRoleNames;

}  // namespace quorvessa::service
