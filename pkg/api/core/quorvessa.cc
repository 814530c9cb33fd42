/*
 * Offers the rest of the program one entry point to the cluster's services, tasks, configs,
 * secrets, nodes and join tokens. Many methods only forward to the client, some fix the names,
 * roles or filters it is given, and a few combine several calls, as for tokens, node counts and
 * quorum. The client is the state they share, and it must be set before any of them is called.
 * Failures travel back as base::Result or base::Status, except where a method returns a plain
 * value or nothing and leaves the cause to the log.
 */
#include "pkg/api/core/quorvessa.h"

#include "korvane/log/log.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"

namespace quorvessa::core {

namespace log = korvane::log;

base::Result<std::string> Quorvessa::CreateReplicatedService(v1::ServiceSpec spec) {
  return client->createReplicatedService(std::move(spec));
}
base::Result<std::string> Quorvessa::CreateGlobalService(v1::ServiceSpec spec) {
  return client->createGlobalService(std::move(spec));
}
base::Result<ServiceIDAndVersion> Quorvessa::GetServiceIDAndVersion(const std::string& name) {
  return client->getServiceIDAndVersion(name);
}
base::Result<std::vector<v1::Service>> Quorvessa::ListServices(const std::string& name) {
  return client->listServices(name);
}
base::Result<std::vector<v1::Service>> Quorvessa::ListServicesByPrefix(const std::string& prefix) {
  return client->listServicesByPrefix(prefix);
}
base::Result<std::optional<v1::Service>> Quorvessa::GetService(const std::string& name) {
  return client->getService(name);
}
// Success does not prove that the service existed: the client also takes NotFound and Internal
// answers as removed and notes them at debug level.
base::Status Quorvessa::RemoveServiceByID(const std::string& id) {
  return client->removeServiceByID(id);
}
base::Result<std::vector<v1::Task>> Quorvessa::ListTasks() { return client->listTasks(); }
base::Status Quorvessa::RemoveTaskByID(const std::string& id) { return client->removeTaskByID(id); }
base::Result<std::optional<v1::Config>> Quorvessa::GetConfigByID(const std::string& id) {
  return client->getConfigByID(id);
}
base::Result<std::vector<v1::Config>> Quorvessa::ListConfigs(const std::string& annotation,
                                                             const Labels& labels) {
  return client->listConfigs(annotation, labels);
}
base::Result<std::vector<v1::Config>> Quorvessa::ListAnnotatedConfigs(
    const std::vector<std::string>& annotations) {
  return client->listAnnotatedConfigs(annotations, {});
}
base::Result<std::string> Quorvessa::CreateOrUpdateConfig(const std::string& annotation,
                                                          const Labels& labels, std::string data) {
  return client->createOrUpdateConfig(annotation, labels, std::move(data));
}
base::Status Quorvessa::RemoveConfig(const std::string& annotation, const Labels& labels) {
  return client->removeConfig(annotation, labels);
}
base::Result<std::vector<v1::Secret>> Quorvessa::ListSecrets(const std::string& annotation,
                                                             const Labels& labels) {
  return client->listSecrets(annotation, labels);
}
base::Status Quorvessa::RemoveSecretByID(const std::string& id) {
  return client->removeSecretByID(id);
}
base::Result<std::optional<v1::Cluster>> Quorvessa::GetCluster() { return client->getCluster(); }
base::Status Quorvessa::PrepareNodeStop(const std::string& nodeID) {
  return client->drainNode(nodeID);
}
// Callers learn nothing about failures here, which are only logged. A manager is demoted first,
// and if that is refused, as for the last manager, it stays in the cluster.
void Quorvessa::RemoveNodes(const std::vector<std::string>& nodeIDs) {
  client->removeNodes(nodeIDs);
}

base::Result<token::JoinTokens> Quorvessa::GetTokens() {
  auto cluster = client->getCluster();
  if (!cluster) {
    return base::Errorf("unable to get token: %v", cluster.error());
  }
  // The outer result tells whether the lookup worked, the inner optional whether there is a
  // cluster at all.
  if (!*cluster) {
    return base::NewError(
        "unable to get control-node and data-node tokens: cluster does not exist");
  }
  const v1::JoinTokens& join = (*cluster)->join_tokens();
  // Both tokens are examined before returning, so one error can name both: with neither set the
  // message ends in "control-node data-node".
  std::vector<std::string> missing;
  if (join.manager().empty()) {
    missing.emplace_back("control-node");
  }
  if (join.worker().empty()) {
    missing.emplace_back("data-node");
  }
  if (!missing.empty()) {
    return base::Errorf(
        "unable to get control-node and data-node tokens: following tokens do not exist: %s",
        base::strings::Join(missing, " "));
  }
  auto key = client->getUnlockKey();
  if (!key) {
    return base::Errorf("unable to get encryption key: %v", key.error());
  }
  // Worker token first, manager token second. Both are strings, so the compiler would not notice a
  // swap.
  return token::NewJoinTokens(join.worker(), join.manager(), *key);
}

// Stored under a fixed name without labels; GetAPIConfig looks it up by the same pair, so the two
// must change together.
base::Result<std::string> Quorvessa::CreateAPIConfig(std::string payload) {
  return client->createConfig(std::string(kAPIConfigName), {}, std::move(payload));
}

base::Result<std::optional<std::string>> Quorvessa::GetAPIConfig() {
  auto config = client->getConfig(std::string(kAPIConfigName), {});
  if (!config) {
    return config.error();
  }
  // A config without data is treated like a missing one, so a caller that gets a value always gets
  // a non-empty one.
  if (!*config || (*config)->spec().data().empty()) {
    return std::nullopt;
  }
  return (*config)->spec().data();
}

base::Result<std::vector<v1::Node>> Quorvessa::ListNodes() {
  return client->listNodes({}, "", std::nullopt);
}

// Leaves out managers that are not ready or carry another name, such as the bootstrap name. If
// none matches, the result is the error "no node found" and not an empty list.
base::Result<std::vector<v1::Node>> Quorvessa::ListControlNodes() {
  return client->listNodes({v1::MANAGER}, std::string(kControlNodeName), v1::NodeStatus::READY);
}

base::Result<std::vector<v1::Node>> Quorvessa::ListDataNodes() {
  return client->listNodes({v1::WORKER}, "", std::nullopt);
}

// A node with this name is not matched by ListControlNodes, which asks for the name that
// UpdateControlNode passes.
base::Status Quorvessa::UpdateBootstrapNode(const std::string& nodeID) {
  auto updated = client->updateNodeByID(nodeID, std::string(kBootstrapNodeName), {});
  if (!updated) {
    return updated.error();
  }
  return base::Ok();
}

base::Status Quorvessa::UpdateControlNode(const std::string& nodeID) {
  auto updated = client->updateNodeByID(nodeID, std::string(kControlNodeName), {});
  if (!updated) {
    return updated.error();
  }
  return base::Ok();
}

// The two lists are read independently, so a failure of one does not disturb the other. A 0 can
// mean either no matching node or a failed call, and only the debug line tells which.
std::pair<size_t, size_t> Quorvessa::GetNodeCounts() {
  size_t control = 0;
  size_t data = 0;
  if (auto nodes = ListControlNodes(); nodes) {
    control = nodes->size();
  } else {
    log::Debugf("unable to find control nodes: %v", nodes.error());
  }
  if (auto nodes = ListDataNodes(); nodes) {
    data = nodes->size();
  } else {
    log::Debugf("unable to find data nodes: %v", nodes.error());
  }
  return {control, data};
}

// Goes through the unfiltered list, so a leader counts whatever its name or state. False means the
// nodes were read and none leads; a failed listing is returned as an error.
base::Result<bool> Quorvessa::CheckForQuorum() {
  auto nodes = ListNodes();
  if (!nodes) {
    return nodes.error();
  }
  // An elected leader is taken as the sign of quorum.
  for (const auto& n : *nodes) {
    if (n.role() == v1::MANAGER && n.has_manager_status() && n.manager_status().leader()) {
      return true;
    }
  }
  return false;
}

base::Status Quorvessa::removeService(const std::string& name) {
  auto service = client->getServiceIDAndVersion(name);
  if (!service) {
    return base::Errorf("unable to find the service %q to remove it: %v", name, service.error());
  }
  // An empty ID is how the lookup reports that there is no such service. Nothing is left to remove
  // then, so repeating the call succeeds.
  if (service->ID.empty()) {
    return base::Ok();
  }
  if (auto removed = client->removeServiceByID(service->ID); !removed) {
    return base::Errorf("unable to remove the service %q: %v", name, removed.error());
  }
  return base::Ok();
}

// Cuts the quoted last-read text out of an error message and keeps what surrounds it. For example,
// "bad; last read: 'abc'; retry" becomes "bad; retry". A message without that marker is returned
// unchanged.
std::string WithoutPayload(const base::Error& err) {
  std::string m = err.Message();
  constexpr std::string_view kQuote = "; last read: '";
  if (size_t at = m.find(kQuote); at != std::string::npos) {
    // The search starts behind the opening quote, so that quote cannot be taken for the closing
    // one. Without a closing mark everything to the end is dropped, since it may all be payload.
    // Otherwise the + 1 removes the closing quote too but leaves the "; " that joins the rest.
    size_t end = m.find("'; ", at + kQuote.size());
    m.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  return m;
}

}  // namespace quorvessa::core
