// The client of a manager's control API (control.h) on its local unix socket: what the
// system's cluster client and the test tools call. It knows only the socket path; the root CA
// it verifies the manager with is the one the server wrote to "<socket>.ca.pem".
//
// Calls carry no deadline: each lasts as long as the manager takes to answer (a manager
// without quorum answers UNAVAILABLE within its store time-out). Replies may be as large as
// 2^31 - 1 bytes. An error keeps the gRPC code, for CodeOf (status.h), and reads
// "rpc error: code = <Name> desc = <message>"; StatusMessage gives the message alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/orchestrator/records.h"

namespace qvorch {

class ControlClient {
 public:
  virtual ~ControlClient() = default;

  virtual base::Result<v1::Node> GetNode(const std::string& id) = 0;
  virtual base::Result<std::vector<v1::Node>> ListNodes(const v1::NodeFilter& filter) = 0;
  // The whole spec replaces the node's; `version` is the one that was read. A manager whose
  // desired role becomes worker is demoted (FAILED_PRECONDITION when it is the last manager
  // or its member's removal would lose the quorum).
  virtual base::Result<v1::Node> UpdateNode(const std::string& id, int64_t version,
                                            const v1::NodeSpec& spec) = 0;
  virtual base::Status RemoveNode(const std::string& id, bool force) = 0;

  virtual base::Result<v1::Service> CreateService(const v1::ServiceSpec& spec) = 0;
  virtual base::Result<v1::Service> GetService(const std::string& id) = 0;
  virtual base::Result<std::vector<v1::Service>> ListServices(const v1::ServiceFilter& filter) = 0;
  virtual base::Result<v1::Service> UpdateService(const std::string& id, int64_t version,
                                                  const v1::ServiceSpec& spec) = 0;
  virtual base::Status RemoveService(const std::string& id) = 0;

  virtual base::Result<v1::Task> GetTask(const std::string& id) = 0;
  virtual base::Result<std::vector<v1::Task>> ListTasks(const v1::TaskFilter& filter) = 0;
  virtual base::Status RemoveTask(const std::string& id) = 0;

  virtual base::Result<v1::Config> CreateConfig(const v1::ConfigSpec& spec) = 0;
  virtual base::Result<v1::Config> GetConfig(const std::string& id) = 0;
  virtual base::Result<std::vector<v1::Config>> ListConfigs(const v1::ConfigFilter& filter) = 0;
  virtual base::Status RemoveConfig(const std::string& id) = 0;

  // Secrets come back without their data.
  virtual base::Result<v1::Secret> CreateSecret(const v1::SecretSpec& spec) = 0;
  virtual base::Result<v1::Secret> GetSecret(const std::string& id) = 0;
  virtual base::Result<std::vector<v1::Secret>> ListSecrets(const v1::SecretFilter& filter) = 0;
  virtual base::Status RemoveSecret(const std::string& id) = 0;

  // With the join tokens and the root CA certificate; without the CA key, the join secrets and
  // the unlock key.
  virtual base::Result<std::vector<v1::Cluster>> ListClusters() = 0;
  virtual base::Result<v1::Cluster> GetCluster(const std::string& id) = 0;
  // The raw unlock key (FormatUnlockKey gives its text); empty when auto-lock is off.
  virtual base::Result<std::string> GetUnlockKey() = 0;
};

// A client of the control socket at `socketPath`. It fails, with "unable to get connection on
// socket %q: %v", only when the CA file cannot be read; the connection is made on the first
// call and made again after it breaks.
base::Result<std::shared_ptr<ControlClient>> NewOrchestratorClient(const std::string& socketPath);

// The message of a control call's error without the "rpc error: ..." frame.
std::string StatusMessage(const base::Error& err);

}  // namespace qvorch
