/*
 * Manages configs, secrets, services, tasks and nodes through the orchestrator's control socket.
 * NewOrchestratorClient dials with retries and hands one connection to the client, which builds a
 * spec or filter for a call, sends it and turns the reply into an ID, a record or an error.
 * Getters by annotation or name list first and refuse more than one match, and the single removals
 * by annotation rely on them. Configs and secrets are replaced by removing and creating, services
 * and nodes by an update that names a version. Bulk removals log a failure and carry on.
 */
#include <chrono>

#include "korvane/log/log.h"
#include "korvane/safe/routine.h"
#include "pkg/api/core/cluster_client.h"
#include "platform/base/backoff.h"
#include "platform/base/fmt.h"
#include "platform/orchestrator/control_client.h"
#include "platform/orchestrator/status.h"
#include "platform/orchestrator/token.h"

namespace quorvessa::core {

namespace log = korvane::log;
using qvorch::Code;

namespace {

using namespace std::chrono_literals;

// The name of a new config or secret: the annotation, a dash and the time in Unix nanoseconds.
std::string objectName(const std::string& annotation) {
  // The time suffix sets apart objects of one annotation created at different moments, so a new
  // secret can be created while the older one still exists. Listings find them again by the
  // annotation in front.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return base::Sprintf("%s-%d", annotation,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Configs are named "<annotation>-<time>": the dash keeps "abc" from matching "abcd-...".
std::string configPrefix(const std::string& annotation) {
  return annotation.ends_with('-') ? annotation : annotation + "-";
}

template <class Spec>
void setAnnotations(Spec& spec, const std::string& name, const Labels& labels) {
  auto* a = spec.mutable_annotations();
  a->set_name(name);
  // Cleared first because a map insert keeps the value of a key that is already there. A spec
  // copied from an existing node thus ends with exactly the given labels: {a: 1} updated with {b:
  // 2} becomes {b: 2}, not both.
  a->mutable_labels()->clear();
  a->mutable_labels()->insert(labels.begin(), labels.end());
}

template <class Filter>
void setLabels(Filter& filter, const Labels& labels) {
  filter.mutable_labels()->insert(labels.begin(), labels.end());
}

// Shared by removalRule and demote, so adding a code here changes both: what counts as a
// successful removal, and when a node is removed without having been demoted.
bool alreadyGone(Code code) { return code == Code::kNotFound || code == Code::kInternal; }

// The removal rule of tasks, services, configs and secrets: an object that is already gone
// (NOT_FOUND, or INTERNAL for one that cannot be read) counts as removed.
base::Status removalRule(const base::Status& removed, std::string_view kind,
                         const std::string& id) {
  if (removed) {
    return base::Ok();
  }
  // The code is read only from a failed status. Codes outside alreadyGone become an error that
  // names the kind and ID, which the bulk removals log and the single ones return.
  Code code = qvorch::CodeOf(removed.error());
  if (alreadyGone(code)) {
    log::Debugf("Unable to remove the %s %q: (code: %s) %s", kind, id, qvorch::CodeName(code),
                qvorch::StatusMessage(removed.error()));
    return base::Ok();
  }
  return base::Errorf("unable to remove the %s %q: %v", kind, id, removed.error());
}

// The version an update of the record must name.
template <class Record>
int64_t versionOf(const Record& r) {
  // The version should come from the same read as the spec being changed. drainNode and
  // updateNodeByID take both from one GetNode reply for this reason.
  return r.meta().version();
}

base::Result<std::shared_ptr<qvorch::ControlClient>> getConnection(const std::string& socketPath) {
  std::shared_ptr<qvorch::ControlClient> conn;
  base::ExponentialBackOff backOff;
  // Nominal waits grow by half each time: 500 ms, 750 ms, 1125 ms and so on, each spread at random
  // around that value. The tenth is about 19 s, so the 60 s limit on total time ends the retries
  // before the 60 s cap on a single wait matters.
  backOff.InitialInterval = 500ms;
  backOff.Multiplier = 1.5;
  backOff.RandomizationFactor = 0.5;
  backOff.MaxInterval = 60s;
  backOff.MaxElapsedTime = 60s;
  auto dial = korvane::safe::OperationWithRecover([&]() -> base::Status {
    auto c = qvorch::NewOrchestratorClient(socketPath);
    if (!c) {
      return c.error();
    }
    // The connection leaves through the captured `conn`, because a retried operation can report
    // only a status. It is set on success alone, so it is still null whenever the retries give up.
    conn = std::move(*c);
    return base::Ok();
  });
  auto dialed = base::RetryNotify(
      dial, backOff,
      [](const base::Error&, base::Duration wait) {
        log::Errorf("Error getting gRPC connection retrying in %s", wait);
      },
      base::Background());
  if (!dialed) {
    log::Errorf("Error getting gRPC connection: %v", dialed.error());
    return dialed.error();
  }
  return conn;
}

}  // namespace

base::Result<std::shared_ptr<OrchestratorClient>> NewOrchestratorClient(
    const std::string& socketPath) {
  // Blocks the caller for as long as the retries last, up to about a minute when nothing answers
  // on the socket. On failure no client is made, so one that exists has been given a connection.
  auto conn = getConnection(socketPath);
  if (!conn) {
    // The layer's dial error already reads "unable to get connection on socket %q: %v".
    if (conn.error().Message().starts_with("unable to get connection on socket")) {
      return conn.error();
    }
    return base::Errorf("unable to get connection on socket %q: %v", socketPath, conn.error());
  }
  return std::make_shared<OrchestratorClient>(std::move(*conn));
}

// Both members share one connection. Members are initialised in the order of their declaration, so
// `controlClient` has to be declared before `caClient`: the move empties the parameter.
OrchestratorClient::OrchestratorClient(std::shared_ptr<qvorch::ControlClient> client)
    : controlClient(client), caClient(std::move(client)) {}

// Configs.

base::Result<std::string> OrchestratorClient::createConfig(const std::string& annotation,
                                                           const Labels& labels, std::string data) {
  v1::ConfigSpec spec;
  std::string name = objectName(annotation);
  log::Debugf("Creating configuration %s", name);
  setAnnotations(spec, name, labels);
  spec.set_data(std::move(data));
  auto created = controlClient->CreateConfig(spec);
  if (!created) {
    return created.error();
  }
  // Callers refer to a config by its ID, so a reply without one is treated as a failed creation.
  if (created->meta().id().empty()) {
    return base::NewError("no config detected after creation");
  }
  return created->meta().id();
}

base::Result<std::string> OrchestratorClient::createOrUpdateConfig(const std::string& annotation,
                                                                   const Labels& labels,
                                                                   std::string data) {
  // Removal comes first, so there is a moment with no such config, and a failed creation leaves
  // none. If several configs match, getConfig refuses, the error is returned here and nothing is
  // created.
  if (auto removed = removeConfig(annotation, labels); !removed) {
    return removed.error();
  }
  return createConfig(annotation, labels, std::move(data));
}

base::Result<std::vector<v1::Config>> OrchestratorClient::listAnnotatedConfigs(
    const std::vector<std::string>& annotations, const Labels& labels) {
  v1::ConfigFilter filter;
  for (const auto& a : annotations) {
    // All annotations travel in one filter, so one call covers them. Each gets its dash
    // separately: {"abc", "xyz-"} is sent as "abc-" and "xyz-".
    filter.add_name_prefixes(configPrefix(a));
  }
  setLabels(filter, labels);
  return controlClient->ListConfigs(filter);
}

base::Result<std::vector<v1::Config>> OrchestratorClient::listConfigs(const std::string& annotation,
                                                                      const Labels& labels) {
  return listAnnotatedConfigs({annotation}, labels);
}

base::Result<std::optional<v1::Config>> OrchestratorClient::getConfig(const std::string& annotation,
                                                                      const Labels& labels) {
  auto configs = listConfigs(annotation, labels);
  if (!configs) {
    return configs.error();
  }
  // No match is a success with an empty optional, so callers can tell "not there" from a failed
  // listing. More than one match is an error, as there is no rule here for choosing between them.
  if (configs->empty()) {
    return std::nullopt;
  }
  if (configs->size() > 1) {
    return base::Errorf("too many configs (%d) found for annotation %q and labels %v",
                        configs->size(), configPrefix(annotation), labels);
  }
  return std::move(configs->front());
}

base::Result<std::optional<v1::Config>> OrchestratorClient::getConfigByID(const std::string& id) {
  auto config = controlClient->GetConfig(id);
  if (!config) {
    return config.error();
  }
  return std::move(*config);
}

base::Status OrchestratorClient::removeConfig(const std::string& annotation, const Labels& labels) {
  auto config = getConfig(annotation, labels);
  if (!config) {
    return config.error();
  }
  // Nothing to remove is a success. createOrUpdateConfig depends on this the first time it runs
  // for an annotation.
  if (!*config || (*config)->meta().id().empty()) {
    return base::Ok();
  }
  log::Debugf("Removing configuration %s", (*config)->spec().annotations().name());
  return removeConfigByID((*config)->meta().id());
}

base::Status OrchestratorClient::removeConfigByID(const std::string& id) {
  return removalRule(controlClient->RemoveConfig(id), "config", id);
}

base::Status OrchestratorClient::removeConfigs(const std::string& annotation,
                                               const Labels& labels) {
  auto configs = listConfigs(annotation, labels);
  if (!configs) {
    return configs.error();
  }
  // One config that can't be removed doesn't stop the rest. The method then still returns Ok, so
  // Ok means that the listing worked, not that every config is gone; only the log tells.
  for (const auto& c : *configs) {
    if (auto removed = removeConfigByID(c.meta().id()); !removed) {
      log::Errorf("Unable to remove config with annotation %q and labels %v: %v", annotation,
                  labels, removed.error());
    }
  }
  return base::Ok();
}

// Secrets.

base::Result<std::string> OrchestratorClient::createSecret(const std::string& annotation,
                                                           const Labels& labels, std::string data) {
  v1::SecretSpec spec;
  setAnnotations(spec, objectName(annotation), labels);
  spec.set_data(std::move(data));
  auto created = controlClient->CreateSecret(spec);
  if (!created) {
    return base::Errorf("unable to create secret: %v", created.error());
  }
  return created->meta().id();
}

base::Result<std::string> OrchestratorClient::createOrUpdateSecret(const std::string& annotation,
                                                                   const Labels& labels,
                                                                   std::string data) {
  // The same remove-then-create order as for configs: a failed creation leaves no secret, and
  // several matches stop the call before anything changes. To keep the old secret until the new
  // one is stored, create first and remove by ID, as saveAsSecret does.
  if (auto removed = removeSecret(annotation, labels); !removed) {
    return removed.error();
  }
  return createSecret(annotation, labels, std::move(data));
}

base::Result<std::vector<v1::Secret>> OrchestratorClient::listSecrets(const std::string& annotation,
                                                                      const Labels& labels) {
  // Unlike configs, no dash is added: "abc" also finds the secrets of "abcd".
  v1::SecretFilter filter;
  filter.add_name_prefixes(annotation);
  setLabels(filter, labels);
  return controlClient->ListSecrets(filter);
}

base::Result<std::optional<v1::Secret>> OrchestratorClient::getSecret(const std::string& annotation,
                                                                      const Labels& labels) {
  auto secrets = listSecrets(annotation, labels);
  if (!secrets) {
    return secrets.error();
  }
  if (secrets->empty()) {
    return std::nullopt;
  }
  // The count includes secrets whose annotation merely starts with this one: with "abc-1" and
  // "abcd-1" stored, asking for "abc" finds two and fails. Annotations read this way should not be
  // prefixes of each other unless labels tell them apart.
  if (secrets->size() > 1) {
    return base::Errorf("too many secrets (%d) found for annotation %q and labels %v",
                        secrets->size(), annotation, labels);
  }
  return std::move(secrets->front());
}

base::Status OrchestratorClient::removeSecret(const std::string& annotation, const Labels& labels) {
  auto secret = getSecret(annotation, labels);
  if (!secret) {
    return base::Errorf("unable to get secret to remove: %v", secret.error());
  }
  // As for configs, an absent secret is a success, which lets createOrUpdateSecret create the
  // first one.
  if (!*secret || (*secret)->meta().id().empty()) {
    return base::Ok();
  }
  return removeSecretByID((*secret)->meta().id());
}

base::Status OrchestratorClient::removeSecretByID(const std::string& id) {
  return removalRule(controlClient->RemoveSecret(id), "secret", id);
}

base::Status OrchestratorClient::removeSecrets(const std::string& annotation,
                                               const Labels& labels) {
  auto secrets = listSecrets(annotation, labels);
  if (!secrets) {
    return secrets.error();
  }
  // Failures are logged and skipped, as in removeConfigs. The listing adds no dash, so "abc"
  // removes the secrets of "abcd" as well.
  for (const auto& s : *secrets) {
    if (auto removed = removeSecretByID(s.meta().id()); !removed) {
      log::Errorf("Unable to remove secret with annotation %q and labels %v: %v", annotation,
                  labels, removed.error());
    }
  }
  return base::Ok();
}

// Services and tasks. The client always sets the mode: callers never do.

base::Result<std::string> OrchestratorClient::createGlobalService(v1::ServiceSpec spec) {
  // The call itself marks the mode as set, though its result is unused; without this line the spec
  // would go out with the mode as the caller left it.
  spec.mutable_global();
  auto created = controlClient->CreateService(spec);
  if (!created) {
    return created.error();
  }
  return created->meta().id();
}

base::Result<std::string> OrchestratorClient::createReplicatedService(v1::ServiceSpec spec) {
  // The count is fixed: a spec that arrives with 3 replicas is still created with 1.
  spec.mutable_replicated()->set_replicas(1);
  auto created = controlClient->CreateService(spec);
  if (!created) {
    return created.error();
  }
  return created->meta().id();
}

base::Result<std::string> OrchestratorClient::updateGlobalService(const std::string& id,
                                                                  v1::ServiceSpec spec,
                                                                  int64_t version) {
  // An update sends a whole spec, so the mode has to be set again, just as on creation.
  spec.mutable_global();
  auto updated = controlClient->UpdateService(id, version, spec);
  if (!updated) {
    return updated.error();
  }
  return updated->meta().id();
}

base::Result<std::string> OrchestratorClient::updateReplicatedService(const std::string& id,
                                                                      v1::ServiceSpec spec,
                                                                      int64_t version) {
  // An update also puts the count back to 1, whatever the service was running with before. The
  // version is the caller's to supply; getServiceIDAndVersion returns it together with the ID.
  spec.mutable_replicated()->set_replicas(1);
  auto updated = controlClient->UpdateService(id, version, spec);
  if (!updated) {
    return updated.error();
  }
  return updated->meta().id();
}

base::Result<std::vector<v1::Service>> OrchestratorClient::listServicesWithFilters(
    const v1::ServiceFilter& filter) {
  return controlClient->ListServices(filter);
}

base::Result<std::vector<v1::Service>> OrchestratorClient::listServices(const std::string& name) {
  v1::ServiceFilter filter;
  // Filters on the name itself, where listServicesByPrefix filters on its beginning. Service names
  // carry no time suffix, as the create calls leave the caller's name alone, so getService can
  // look one up by its full name.
  filter.add_names(name);
  return listServicesWithFilters(filter);
}

base::Result<std::vector<v1::Service>> OrchestratorClient::listServicesByPrefix(
    const std::string& prefix) {
  v1::ServiceFilter filter;
  filter.add_name_prefixes(prefix);
  return listServicesWithFilters(filter);
}

base::Result<std::optional<v1::Service>> OrchestratorClient::getService(const std::string& name) {
  auto services = listServices(name);
  if (!services) {
    return services.error();
  }
  if (services->empty()) {
    return std::nullopt;
  }
  if (services->size() > 1) {
    return base::Errorf("too many services (%d) found for annotation %q", services->size(), name);
  }
  return std::move(services->front());
}

base::Result<ServiceIDAndVersion> OrchestratorClient::getServiceIDAndVersion(
    const std::string& name) {
  auto service = getService(name);
  if (!service) {
    return service.error();
  }
  if (!*service) {
    // A missing service is a success with a value-initialised result, so callers must look at the
    // ID before using the version.
    return ServiceIDAndVersion{};
  }
  return ServiceIDAndVersion{(*service)->meta().id(), versionOf(**service)};
}

base::Status OrchestratorClient::removeServiceByID(const std::string& id) {
  return removalRule(controlClient->RemoveService(id), "service", id);
}

base::Status OrchestratorClient::removeServices(const std::string& prefix) {
  auto services = listServicesByPrefix(prefix);
  if (!services) {
    return services.error();
  }
  if (services->empty()) {
    log::Debugf("No service to remove for annotation %q.", prefix);
  }
  // The prefix gets no dash: "web" removes "web-1" and "website" alike. A service that can't be
  // removed is logged and the others are still tried, so Ok doesn't prove that all are gone.
  for (const auto& s : *services) {
    if (auto removed = removeServiceByID(s.meta().id()); !removed) {
      log::Errorf("Unable to remove service %s with annotation %q: %v", s.meta().id(), prefix,
                  removed.error());
    }
  }
  return base::Ok();
}

base::Result<std::vector<v1::Task>> OrchestratorClient::listTasks() {
  auto tasks = controlClient->ListTasks(v1::TaskFilter());
  if (!tasks) {
    return tasks.error();
  }
  // Having no tasks at all is reported as an error, unlike in listTasksByServiceID, where a
  // service without tasks gives an empty list.
  if (tasks->empty()) {
    return base::NewError("no task found");
  }
  return tasks;
}

base::Result<std::vector<v1::Task>> OrchestratorClient::listTasksByServiceID(
    const std::string& serviceID, bool upToDate) {
  v1::TaskFilter filter;
  filter.add_service_ids(serviceID);
  filter.set_up_to_date(upToDate);
  return controlClient->ListTasks(filter);
}

base::Status OrchestratorClient::removeTaskByID(const std::string& id) {
  return removalRule(controlClient->RemoveTask(id), "task", id);
}

// Nodes.

base::Result<std::optional<v1::Node>> OrchestratorClient::getNodeByID(const std::string& id) {
  auto node = controlClient->GetNode(id);
  if (!node) {
    return node.error();
  }
  // An ID that the control client can't resolve comes back as its error, not as an empty optional.
  return std::move(*node);
}

base::Result<std::vector<v1::Node>> OrchestratorClient::listNodes(
    const std::vector<v1::NodeRole>& roles, const std::string& name,
    std::optional<v1::NodeStatus::State> state) {
  v1::NodeFilter filter;
  for (v1::NodeRole r : roles) {
    filter.add_roles(r);
  }
  auto nodes = controlClient->ListNodes(filter);
  if (!nodes) {
    return nodes.error();
  }
  // Only roles are filtered by the orchestrator, so this error means that no node has any of the
  // given roles. Name and state are checked below, and if they rule out every node the result is
  // an empty list and a success.
  if (nodes->empty()) {
    return base::NewError("no node found");
  }
  if (name.empty() && !state) {
    return nodes;
  }
  std::vector<v1::Node> kept;
  for (auto& n : *nodes) {
    // An empty name or an absent state switches off that test; when both are given, both must
    // hold. The state is optional so that the enum's zero value can be asked for as well.
    if ((name.empty() || n.spec().annotations().name() == name) &&
        (!state || n.status().state() == *state)) {
      kept.push_back(std::move(n));
    }
  }
  return kept;
}

base::Status OrchestratorClient::drainNode(const std::string& nodeID) {
  auto node = controlClient->GetNode(nodeID);
  if (!node) {
    return base::Errorf("unable to get node %q: %v", nodeID, node.error());
  }
  // The update sends a full spec, so it starts from a copy of the current one and changes the
  // availability alone. A spec built from scratch would lose the node's name, labels and role.
  v1::NodeSpec spec = node->spec();
  spec.set_availability(v1::NodeSpec::DRAIN);
  auto updated = controlClient->UpdateNode(nodeID, versionOf(*node), spec);
  if (!updated) {
    return updated.error();
  }
  return base::Ok();
}

base::Result<std::optional<v1::Node>> OrchestratorClient::updateNodeByID(const std::string& id,
                                                                         const std::string& name,
                                                                         const Labels& labels) {
  auto node = controlClient->GetNode(id);
  if (!node) {
    return node.error();
  }
  v1::NodeSpec spec = node->spec();
  // Name and labels are replaced together: a label missing from `labels` is dropped from the node,
  // and an empty name clears the old one. The rest of the copied spec is kept.
  setAnnotations(spec, name, labels);
  auto updated = controlClient->UpdateNode(id, versionOf(*node), spec);
  if (!updated) {
    return updated.error();
  }
  return std::move(*updated);
}

base::Status OrchestratorClient::demote(const v1::Node& node) {
  const std::string& id = node.meta().id();
  // The desired role is compared here, while removeNode looks at the current one. A manager
  // already asked to become a worker therefore passes through without a second update, and its
  // removal goes ahead.
  if (node.spec().desired_role() == v1::WORKER) {
    log::Warnf("The state of node %q is already %s.", id, v1::NodeRole_Name(v1::WORKER));
    return base::Ok();
  }
  v1::NodeSpec spec = node.spec();
  spec.set_desired_role(v1::WORKER);
  // The role change and the drain go out in one update, under one version, so neither is applied
  // without the other.
  spec.set_availability(v1::NodeSpec::DRAIN);
  auto updated = controlClient->UpdateNode(id, versionOf(node), spec);
  if (updated) {
    return base::Ok();
  }
  const base::Error& err = updated.error();
  // Tested before the code is read: an error that carries no orchestrator status has no code to
  // judge by, so it stops the removal.
  if (!err.Is(&qvorch::kStatus)) {
    return base::Errorf("unable to demote the node %q in order to remove it: %v", id, err);
  }
  Code code = qvorch::CodeOf(err);
  // Reported as success so that removeNode still goes on to RemoveNode. With any other code the
  // error is returned and the node stays in the cluster.
  if (alreadyGone(code)) {
    log::Warnf(
        "Unable to demote the node %s, try to remove it from the cluster without demote it: "
        "%s (code: %s)",
        id, qvorch::StatusMessage(err), qvorch::CodeName(code));
    return base::Ok();
  }
  return base::Errorf(
      "unable to demote the node %q in order to remove it (unknown error code %s): %v", id,
      qvorch::CodeName(code), err);
}

base::Status OrchestratorClient::removeNode(const std::string& nodeID) {
  auto node = controlClient->GetNode(nodeID);
  if (!node) {
    return base::Errorf("unable to get node %q: %v", nodeID, node.error());
  }
  // Managers are demoted first, and a failed demotion ends the call before RemoveNode. Workers go
  // straight to removal.
  if (node->role() == v1::MANAGER) {
    if (auto demoted = demote(*node); !demoted) {
      return demoted;
    }
  }
  if (auto removed = controlClient->RemoveNode(nodeID, true); !removed) {
    return base::Errorf("unable to remove node %q: %v", nodeID, removed.error());
  }
  return base::Ok();
}

void OrchestratorClient::removeNodes(const std::vector<std::string>& nodeIDs) {
  for (const auto& id : nodeIDs) {
    // The method returns nothing, so the log is the only sign of a failure. With three IDs and the
    // second failing, the first and third are still processed.
    if (auto removed = removeNode(id); !removed) {
      log::Errorf("Unable to remove all the given nodes: %v", removed.error());
    }
  }
}

// The cluster record and its key.

base::Result<std::optional<v1::Cluster>> OrchestratorClient::getCluster() {
  auto clusters = controlClient->ListClusters();
  if (!clusters) {
    return clusters.error();
  }
  if (clusters->empty()) {
    return std::nullopt;
  }
  // The first cluster listed supplies the ID, and its record is then read again by that ID. Having
  // no cluster is a success with an empty optional.
  auto cluster = controlClient->GetCluster(clusters->front().meta().id());
  if (!cluster) {
    return cluster.error();
  }
  return std::move(*cluster);
}

base::Result<std::string> OrchestratorClient::getUnlockKey() {
  auto raw = caClient->GetUnlockKey();
  if (!raw) {
    return raw.error();
  }
  // An empty key is returned as an empty string without being formatted, so callers can tell "no
  // key" from a failed request.
  if (raw->empty()) {
    return std::string();
  }
  return qvorch::FormatUnlockKey(*raw);
}

}  // namespace quorvessa::core
