// ECS instances as the templates of both versions read them.
#pragma once

#include <memory>
#include <vector>

#include "korvane/provider/ecs/provider.h"
#include "platform/base/error.h"
#include "platform/tmpl/value.h"

namespace korvane::provider::ecs {

// The instance as a template value, its label maps built once.
tmpl::Value instanceView(std::shared_ptr<const ecsInstance> d);
// The instance behind a value instanceView made; an error for any other value.
base::Result<const ecsInstance*> instanceOf(const tmpl::Value& v);
// The instances behind a list of such values.
base::Result<std::vector<const ecsInstance*>> instancesOf(const tmpl::Value& v);

// "filterFrontends" of the templates: the values of the instances that `filter` keeps.
using FrontendFilter = std::vector<const ecsInstance*> (*)(const std::vector<const ecsInstance*>&);
tmpl::Function frontendFilter(FrontendFilter filter);

}  // namespace korvane::provider::ecs
