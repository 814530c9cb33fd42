// Placement constraints of services: "node.id", "node.hostname", "node.role" and
// "node.labels.<key>", compared with "==" or "!=" to a value. The control API checks them when
// a service is written; the scheduler evaluates them against nodes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/orchestrator/records.h"

namespace qvorch {

struct Constraint {
  enum class Key { kID, kHostname, kRole, kLabel };
  Key key = Key::kID;
  std::string label;  // for kLabel
  bool equal = true;  // "==" or "!="
  std::string value;
};

// INVALID_ARGUMENT naming the constraint and what is wrong with it.
base::Result<Constraint> ParseConstraint(std::string_view text);
base::Result<std::vector<Constraint>> ParseConstraints(std::span<const std::string> texts);

// Host names and roles compare without regard to case; IDs and labels exactly. A label the
// node lacks equals nothing.
bool Matches(const Constraint& c, const v1::Node& node);
bool MatchesAll(std::span<const Constraint> cs, const v1::Node& node);

}  // namespace qvorch
