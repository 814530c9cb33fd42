// Where a bootstrap keeps the control API's client credentials: in Kubernetes secrets, in the
// Docker swarm, or in files of a local directory, chosen from the bootstrap options.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/node/config.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace quorvessa::platform::swarm {
class Client;
}  // namespace quorvessa::platform::swarm

namespace quorvessa::node {

// The one operation of a credential store: keeps `data` under the item name and gives the ID
// that finds it again.
class ByteStore {
 public:
  virtual ~ByteStore() = default;
  virtual base::Result<std::string> StoreBytes(const base::Context& ctx, const std::string& item,
                                               std::string data) = 0;
};
using ByteStorePtr = std::shared_ptr<ByteStore>;

// The makers of the three stores, provided by the room of the credential stores.
struct ByteStoreMakers {
  // A Kubernetes client from the section, and the store of its namespace and the cluster name.
  std::function<base::Result<ByteStorePtr>(const BootstrapKubernetesConfiguration& settings,
                                           const std::string& clusterName)>
      Kubernetes;
  std::function<base::Result<ByteStorePtr>(const platform::swarm::Client& swarm,
                                           const std::string& clusterName)>
      Swarm;
  std::function<base::Result<ByteStorePtr>(const std::string& dir)> Filesystem;
};

// The Kubernetes store when the Kubernetes section is present, else the swarm store over the
// Docker client of the bundle (or the local socket) in swarm mode, else the file store on
// MTLSCertsOutputDir.
base::Result<ByteStorePtr> MakeByteStore(const BootstrapConfiguration& config,
                                         const ByteStoreMakers& makers);

}  // namespace quorvessa::node
