/*
 * Builds service specifications by running a list of small edits over a spec that starts with a
 * default update configuration. Each builder returns a closure owning its arguments, so an option
 * may outlive the call that made it and be applied to several specs. An option replaces its whole
 * part instead of merging into it, which makes the order of the list decide between two options
 * for the same part. The payload text and the role names stand apart from this.
 */
#include "pkg/service/service.h"

#include <chrono>
#include <ctime>

#include "varsk/parse/parse.h"

namespace quorvessa::service {
namespace {

constexpr int64_t kUpdateDelayNs = 5'000'000'000;

// Installs a fresh placement, so constraints set by an earlier option are dropped, not extended.
SpecOption placementWith(std::string constraint) {
  return [constraint = std::move(constraint)](v1::ServiceSpec& spec) {
    v1::Placement placement;
    placement.add_constraints(constraint);
    *spec.mutable_task()->mutable_placement() = std::move(placement);
  };
}

}  // namespace

v1::ServiceSpec NewSpec(const std::vector<SpecOption>& options) {
  v1::ServiceSpec spec;
  v1::UpdateConfig* update = spec.mutable_update();
  update->set_parallelism(1);
  update->set_delay_ns(kUpdateDelayNs);
  // The defaults are already set at this point, so WithUpdateConfig can override them, even with
  // an empty configuration that leaves both values at 0.
  for (const auto& option : options) {
    option(spec);
  }
  return spec;
}

SpecOption WithAnnotationName(std::string name) {
  return [name = std::move(name)](v1::ServiceSpec& spec) {
    spec.mutable_annotations()->set_name(name);
  };
}

SpecOption WithAnnotationLabels(std::map<std::string, std::string> labels) {
  return [labels = std::move(labels)](v1::ServiceSpec& spec) {
    auto* out = spec.mutable_annotations()->mutable_labels();
    // Without this, labels of an earlier option would remain, and insert would not overwrite a key
    // already present.
    out->clear();
    out->insert(labels.begin(), labels.end());
  };
}

SpecOption WithResourceReferences(std::vector<v1::ResourceReference> references) {
  return [references = std::move(references)](v1::ServiceSpec& spec) {
    auto* out = spec.mutable_task()->mutable_resources();
    out->Clear();
    for (const auto& r : references) {
      *out->Add() = r;
    }
  };
}

SpecOption WithKindAndPayload(std::string kind, std::string payload) {
  return [kind = std::move(kind), payload = std::move(payload)](v1::ServiceSpec& spec) {
    v1::GenericRuntime runtime;
    runtime.set_kind(kind);
    runtime.mutable_payload()->set_type_url("quorvessa");
    runtime.mutable_payload()->set_value(payload);
    *spec.mutable_task()->mutable_runtime() = std::move(runtime);
  };
}

SpecOption WithRestartCondition(v1::RestartPolicy::Condition condition) {
  return [condition](v1::ServiceSpec& spec) {
    v1::RestartPolicy policy;
    policy.set_condition(condition);
    *spec.mutable_task()->mutable_restart() = std::move(policy);
  };
}

SpecOption WithPlacement(v1::Placement placement) {
  return [placement = std::move(placement)](v1::ServiceSpec& spec) {
    *spec.mutable_task()->mutable_placement() = placement;
  };
}

SpecOption WithManagerPlacement() { return placementWith("node.role==manager"); }

SpecOption WithNodePlacement(const std::string& nodeID) {
  return placementWith("node.id==" + nodeID);
}

SpecOption WithUpdateConfig(v1::UpdateConfig update) {
  return [update = std::move(update)](v1::ServiceSpec& spec) { *spec.mutable_update() = update; };
}

std::string GenerateFakePayload(bool withTime) {
  if (!withTime) {
    return "fake payload";
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  varsk::parse::Time t;
  // Splits the count into whole seconds and the rest: 1'700'000'000'250'000'000 ns gives
  // 1'700'000'000 s and 250'000'000 ns.
  t.UnixSeconds = ns / 1'000'000'000;
  t.Nanos = static_cast<int32_t>(ns % 1'000'000'000);
  std::time_t secs = static_cast<std::time_t>(t.UnixSeconds);
  std::tm local{};
  localtime_r(&secs, &local);
  // The offset is the one valid at this very moment, daylight saving included.
  t.OffsetSeconds = static_cast<int>(local.tm_gmtoff);
  t.Zone = local.tm_zone != nullptr ? local.tm_zone : "";
  return t.String();
}

const std::map<v1::NodeRole, std::string> NodeRoleNames = {
    {v1::MANAGER, "CONTROL NODE"},
    {v1::WORKER, "DATA NODE"},
};

}  // namespace quorvessa::service
