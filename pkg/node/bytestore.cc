/*
 * Picks the single credential store of a bootstrap by testing the optional sections in a fixed
 * order. Failures to build a client are returned with a prefix, while the swarm and file makers'
 * results pass through unchanged.
 */
#include "pkg/node/bytestore.h"

#include "pkg/api/platform/docker/docker.h"
#include "pkg/api/platform/swarm/swarm.h"
#include "platform/base/fmt.h"

namespace quorvessa::node {

base::Result<ByteStorePtr> MakeByteStore(const BootstrapConfiguration& config,
                                         const ByteStoreMakers& makers) {
  if (config.Kubernetes) {
    auto store = makers.Kubernetes(*config.Kubernetes, config.ClusterName);
    if (!store) {
      return base::Errorf("unable to create kubernetes client: %v", store.error());
    }
    return store;
  }
  if (config.SwarmMode) {
    auto docker = platform::docker::NewFromBundleOrSocket(config.SwarmMode->UCPBundlePath);
    if (!docker) {
      return base::Errorf("unable to create docker client: %v", docker.error());
    }
    auto swarm = platform::swarm::Client::NewClient(*docker);
    if (!swarm) {
      return base::Errorf("unable to create swarm client: %v", swarm.error());
    }
    // The client is a local handed over by reference, so a store must not keep that reference.
    return makers.Swarm(*swarm, config.ClusterName);
  }
  return makers.Filesystem(config.MTLSCertsOutputDir);
}

}  // namespace quorvessa::node
