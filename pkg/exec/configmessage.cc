/*
 * Turns a task into configuration parts on the node's channel. One controller reads a single part
 * through the task's references and then stays up until it is stopped; the other works out which
 * providers the payload leaves off, sends a clean part for each in turn and completes. In both,
 * Start does the work and sets the flag without which Wait returns an error.
 */
#include "pkg/exec/configmessage.h"

#include <utility>

#include "korvane/anonymize/anonymize.h"
#include "korvane/configuration/configuration.h"
#include "korvane/log/log.h"
#include "platform/reflect/json.h"

namespace quorvessa::exec {

namespace log = korvane::log;

namespace {

// A view into the task's own bytes, valid while the task lives and is unchanged.
std::string_view payloadOf(const v1::Task& task) { return task.spec().runtime().payload().value(); }

// The provider names the cleaner knows, and whether the configuration enables each.
using Section = bool (*)(const korvane::configuration::GlobalConfiguration&);
// The order here is the order in which clean parts are sent. A name need not match its field:
// "web" is enabled by Rest.
const std::pair<std::string_view, Section> kProviders[] = {
    {"docker", [](const auto& c) { return c.Docker.has_value(); }},
    {"marathon", [](const auto& c) { return c.Marathon.has_value(); }},
    {"file", [](const auto& c) { return c.File.has_value(); }},
    {"web", [](const auto& c) { return c.Rest.has_value(); }},
    {"consul", [](const auto& c) { return c.Consul.has_value(); }},
    {"consul_catalog", [](const auto& c) { return c.ConsulCatalog.has_value(); }},
    {"etcd", [](const auto& c) { return c.Etcd.has_value(); }},
    {"zookeeper", [](const auto& c) { return c.Zookeeper.has_value(); }},
    {"boltdb", [](const auto& c) { return c.Boltdb.has_value(); }},
    {"kubernetes", [](const auto& c) { return c.Kubernetes.has_value(); }},
    {"mesos", [](const auto& c) { return c.Mesos.has_value(); }},
    {"eureka", [](const auto& c) { return c.Eureka.has_value(); }},
    {"ecs", [](const auto& c) { return c.ECS.has_value(); }},
    {"rancher", [](const auto& c) { return c.Rancher.has_value(); }},
    {"dynamodb", [](const auto& c) { return c.DynamoDB.has_value(); }},
    {"servicefabric", [](const auto& c) { return c.ServiceFabric.has_value(); }},
    {"ACME", [](const auto& c) { return c.ACME.has_value(); }},
};

}  // namespace

ChunkedElementsPart ConfigurationMessageController::initConfigMessage() const {
  return distribution::initConfigMessage(task_);
}

base::Status ConfigurationMessageController::Start(const base::Context& ctx) {
  init_ = true;
  log::Debugf("Cluster Configuration Received");
  if (auto part = distribution::ReadPart(task_, configs_, secrets_)) {
    (void)HandOver(parts_, std::move(part), ctx);
  }
  return base::Ok();
}

base::Status ConfigurationMessageController::Wait(const base::Context& ctx) {
  if (!init_) {
    return base::NewError("controller is not initialized");
  }
  ctx.Done().Recv();
  return base::Ok();
}

std::vector<std::string> DisabledProviders(std::string_view payload) {
  korvane::configuration::GlobalConfiguration config;
  if (auto st = reflect::UnmarshalJSON(payload, config); !st) {
    log::Errorf("Unable to unmarshal configuration: %v", st.error());
  }
  // The text logged is the anonymized form; if that cannot be made, nothing is logged and the
  // result is unaffected.
  if (auto text = korvane::anonymize::Do(config, false)) {
    log::Debugf("Received configuration: %s", *text);
  }
  // With just docker and file enabled, 15 of the 17 names come back.
  std::vector<std::string> out;
  for (const auto& [name, enabled] : kProviders) {
    if (!enabled(config)) {
      out.emplace_back(name);
    }
  }
  return out;
}

base::Status ConfigurationMessageCleanerController::Start(const base::Context& ctx) {
  init_ = true;
  for (const auto& name : DisabledProviders(payloadOf(task_))) {
    auto part = distribution::CleanPart(name);
    log::Debugf("Clean configuration for provider %q", name);
    // A refused part ends the loop, and the providers after it get none; Start still succeeds.
    if (!HandOver(parts_, std::move(part), ctx)) {
      break;
    }
  }
  return base::Ok();
}

base::Status ConfigurationMessageCleanerController::Wait(const base::Context&) {
  if (!init_) {
    return base::NewError("controller is not initialized");
  }
  return base::Ok();
}

}  // namespace quorvessa::exec
