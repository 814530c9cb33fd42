// Label selectors in the Kubernetes syntax: requirements joined by ",", each "key", "!key",
// "key=value", "key==value", "key!=value", "key in (v1,v2)" or "key notin (v1,v2)". The empty
// selector selects everything.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/clients/kubernetes/objects.h"

namespace kubernetes {

class Selector {
 public:
  enum class Op { Exists, DoesNotExist, Equals, NotEquals, In, NotIn };
  struct Requirement {
    std::string Key;
    Op Operator = Op::Exists;
    std::set<std::string> Values;
  };

  // Everything.
  Selector() = default;
  // Fails on a syntax error or an invalid key or value, naming it.
  static base::Result<Selector> Parse(std::string_view text);

  bool Matches(const Labels& labels) const;
  bool Empty() const { return reqs_.empty(); }
  // The canonical form: requirements sorted by key, "in" and "notin" values sorted.
  std::string String() const;

 private:
  std::vector<Requirement> reqs_;
};

}  // namespace kubernetes
