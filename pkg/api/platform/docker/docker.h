// The Docker Engine API client of a cluster node: from a Docker Enterprise client bundle when a
// bundle path is given, from the local daemon's socket otherwise. Node start-up, the swarm
// layer and network autodiscovery get their client here.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/clients/docker/docker.h"

namespace quorvessa::platform::docker {

inline constexpr const char* kAPIVersion = "1.30";
inline constexpr const char* kLocalSocket = "unix:///var/run/docker.sock";

// The local daemon at kLocalSocket, API version 1.30.
base::Result<::docker::ClientPtr> NewSocketClient();
// The control plane named by the bundle: the archive is extracted into `bundleDir` unless that
// already holds a complete bundle, then the endpoint of its env.sh is reached over TLS with its
// ca.pem, cert.pem and key.pem.
base::Result<::docker::ClientPtr> NewUCPClient(const std::string& archive,
                                               const std::string& bundleDir);
// NewUCPClient(archive, DefaultBundleDir()) for a non-empty path, NewSocketClient otherwise.
base::Result<::docker::ClientPtr> NewFromBundleOrSocket(const std::string& archive);

}  // namespace quorvessa::platform::docker
