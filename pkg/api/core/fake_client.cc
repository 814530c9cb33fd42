/*
 * Answers cluster calls from lists that a test fills in, with no cluster behind them. A supported
 * read first looks its own name up in `failures`, then returns copies of the matching entries, so
 * a caller can't alter the test's data through the result. The unsupported calls share one error.
 * Nothing here changes the lists: node removals are only recorded, so a later listing still shows
 * the removed nodes.
 */
#include "pkg/api/core/fake_client.h"

namespace quorvessa::core::testing {

namespace {

// The error converts to both base::Status and base::Result, so the stubs differ only in signature.
// They never look at `failures`, so an entry there can't change their message.
base::Error notHeld() { return base::NewError("not held by the fake client"); }

}  // namespace

bool HasLabels(const v1::Annotations& a, const Labels& labels) {
  // Extra labels on the object don't matter, and an empty filter matches anything. With {a: 1, b:
  // 2} on the object, the filter {a: 1} matches, while {a: 2} and {c: 1} do not.
  for (const auto& [k, v] : labels) {
    auto it = a.labels().find(k);
    if (it == a.labels().end() || it->second != v) {
      return false;
    }
  }
  return true;
}

std::optional<base::Error> FakeClusterClient::failure(std::string_view call) const {
  // The entry is left in the map, so the call keeps failing until the test erases it. A key that
  // matches no supported call has no effect and raises no complaint.
  auto it = failures.find(std::string(call));
  if (it == failures.end()) {
    return std::nullopt;
  }
  return base::NewError(it->second);
}

base::Result<std::string> FakeClusterClient::createConfig(const std::string&, const Labels&,
                                                          std::string) {
  return notHeld();
}
base::Result<std::string> FakeClusterClient::createGlobalService(v1::ServiceSpec) {
  return notHeld();
}
base::Result<std::string> FakeClusterClient::createOrUpdateConfig(const std::string&, const Labels&,
                                                                  std::string) {
  return notHeld();
}
base::Result<std::string> FakeClusterClient::createOrUpdateSecret(const std::string&, const Labels&,
                                                                  std::string) {
  return notHeld();
}
base::Result<std::string> FakeClusterClient::createReplicatedService(v1::ServiceSpec) {
  return notHeld();
}
// Because of this stub, saving a deployed configuration through the fake gets past listSecrets and
// then fails at the creation step.
base::Result<std::string> FakeClusterClient::createSecret(const std::string&, const Labels&,
                                                          std::string) {
  return notHeld();
}
base::Status FakeClusterClient::drainNode(const std::string&) { return notHeld(); }
base::Result<std::optional<v1::Cluster>> FakeClusterClient::getCluster() { return notHeld(); }
base::Result<std::optional<v1::Config>> FakeClusterClient::getConfig(const std::string&,
                                                                     const Labels&) {
  return notHeld();
}

base::Result<std::optional<v1::Config>> FakeClusterClient::getConfigByID(const std::string& id) {
  if (auto err = failure("getConfigByID")) {
    return *err;
  }
  // The first match wins if a test gives two configs the same ID. An unknown ID is a success that
  // holds no config, so callers have to check the result and then the optional.
  for (const auto& c : configs) {
    if (c.meta().id() == id) {
      return c;
    }
  }
  return std::nullopt;
}

base::Result<std::optional<v1::Node>> FakeClusterClient::getNodeByID(const std::string&) {
  return notHeld();
}
base::Result<std::optional<v1::Secret>> FakeClusterClient::getSecret(const std::string&,
                                                                     const Labels&) {
  return notHeld();
}
base::Result<std::optional<v1::Service>> FakeClusterClient::getService(const std::string&) {
  return notHeld();
}
base::Result<ServiceIDAndVersion> FakeClusterClient::getServiceIDAndVersion(const std::string&) {
  return notHeld();
}
base::Result<std::string> FakeClusterClient::getUnlockKey() { return notHeld(); }

base::Result<std::vector<v1::Config>> FakeClusterClient::listAnnotatedConfigs(
    const std::vector<std::string>& annotations, const Labels& labels) {
  if (auto err = failure("listAnnotatedConfigs")) {
    return *err;
  }
  // The result follows the order of `configs`, not the order of the annotations.
  std::vector<v1::Config> out;
  for (const auto& c : configs) {
    const std::string& name = c.spec().annotations().name();
    for (const auto& a : annotations) {
      // "abc" becomes "abc-", which takes "abc-1" but not "abcd-1". This is the rule of
      // configPrefix in the orchestrator client; change the two together or tests will pass on
      // names the cluster would not return.
      std::string prefix = a.ends_with("-") ? a : a + "-";
      if (name.starts_with(prefix) && HasLabels(c.spec().annotations(), labels)) {
        out.push_back(c);
        // Stops at the first annotation that fits, so a config is listed once even when two of
        // them match it, as "abc" and "abc-" both would.
        break;
      }
    }
  }
  return out;
}

base::Result<std::vector<v1::Config>> FakeClusterClient::listConfigs(const std::string& annotation,
                                                                     const Labels& labels) {
  if (auto err = failure("listConfigs")) {
    return *err;
  }
  // Going through listAnnotatedConfigs means that a failure set under that name fails this call
  // too.
  return listAnnotatedConfigs({annotation}, labels);
}

base::Result<std::vector<v1::Node>> FakeClusterClient::listNodes(
    const std::vector<v1::NodeRole>&, const std::string&, std::optional<v1::NodeStatus::State>) {
  if (auto err = failure("listNodes")) {
    return *err;
  }
  // An empty list is a success here, while OrchestratorClient::listNodes turns it into "no node
  // found". A test of that path has to set the failure itself.
  return nodes;
}

base::Result<std::vector<v1::Secret>> FakeClusterClient::listSecrets(const std::string& annotation,
                                                                     const Labels&) {
  if (auto err = failure("listSecrets")) {
    return *err;
  }
  std::vector<v1::Secret> out;
  for (const auto& s : secrets) {
    // No dash is added, as in OrchestratorClient::listSecrets, so "abc" also takes "abcd-1".
    // Labels are ignored, so secrets that differ only in their labels all come back.
    if (s.spec().annotations().name().starts_with(annotation)) {
      out.push_back(s);
    }
  }
  return out;
}

base::Result<std::vector<v1::Service>> FakeClusterClient::listServices(const std::string&) {
  return notHeld();
}

base::Result<std::vector<v1::Service>> FakeClusterClient::listServicesByPrefix(
    const std::string& prefix) {
  if (auto err = failure("listServicesByPrefix")) {
    return *err;
  }
  std::vector<v1::Service> out;
  for (const auto& s : services) {
    // An empty prefix matches every service.
    if (s.spec().annotations().name().starts_with(prefix)) {
      out.push_back(s);
    }
  }
  return out;
}

base::Result<std::vector<v1::Task>> FakeClusterClient::listTasks() {
  if (auto err = failure("listTasks")) {
    return *err;
  }
  // As with nodes, an empty list is returned as it is, where the orchestrator client reports "no
  // task found".
  return tasks;
}

base::Result<std::vector<v1::Task>> FakeClusterClient::listTasksByServiceID(const std::string&,
                                                                            bool) {
  return notHeld();
}
base::Status FakeClusterClient::removeConfig(const std::string&, const Labels&) {
  return notHeld();
}
base::Status FakeClusterClient::removeConfigByID(const std::string&) { return notHeld(); }
base::Status FakeClusterClient::removeConfigs(const std::string&, const Labels&) {
  return notHeld();
}
void FakeClusterClient::removeNodes(const std::vector<std::string>& nodeIDs) {
  // Each call adds one entry, even for an empty ID list, so a test can check how the IDs were
  // batched as well as which they were.
  removedNodes.push_back(nodeIDs);
}
base::Status FakeClusterClient::removeSecret(const std::string&, const Labels&) {
  return notHeld();
}
base::Status FakeClusterClient::removeSecretByID(const std::string&) { return notHeld(); }
base::Status FakeClusterClient::removeSecrets(const std::string&, const Labels&) {
  return notHeld();
}
base::Status FakeClusterClient::removeServiceByID(const std::string&) { return notHeld(); }
base::Status FakeClusterClient::removeServices(const std::string&) { return notHeld(); }
base::Status FakeClusterClient::removeTaskByID(const std::string&) { return notHeld(); }
base::Result<std::string> FakeClusterClient::updateGlobalService(const std::string&,
                                                                 v1::ServiceSpec, int64_t) {
  return notHeld();
}
base::Result<std::optional<v1::Node>> FakeClusterClient::updateNodeByID(const std::string&,
                                                                        const std::string&,
                                                                        const Labels&) {
  return notHeld();
}
base::Result<std::string> FakeClusterClient::updateReplicatedService(const std::string&,
                                                                     v1::ServiceSpec, int64_t) {
  return notHeld();
}

}  // namespace quorvessa::core::testing
