// Rancher records as the templates of both versions read them.
#pragma once

#include <memory>

#include "korvane/provider/rancher/provider.h"
#include "platform/base/error.h"
#include "platform/tmpl/value.h"

namespace korvane::provider::rancher {

// The record as a template value: its fields by name, and String.
tmpl::Value recordView(std::shared_ptr<const rancherData> d);
// The record behind a value recordView made; an error for any other value.
base::Result<const rancherData*> recordOf(const tmpl::Value& v);

}  // namespace korvane::provider::rancher
