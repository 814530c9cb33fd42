/*
 * Builds a Docker Engine client either for the local socket or for the endpoint named in a client
 * bundle, and prefixes each error with the step that failed. The bundle route depends on its
 * order: extraction puts env.sh and the TLS files in the directory, and only then can the host be
 * read and the client made.
 */
#include "pkg/api/platform/docker/docker.h"

#include "pkg/api/platform/dockeree/dockeree.h"
#include "platform/base/fmt.h"

namespace quorvessa::platform::docker {

namespace dockeree = quorvessa::platform::dockeree;

base::Result<::docker::ClientPtr> NewSocketClient() {
  auto c = ::docker::Client::New({.Host = kLocalSocket, .APIVersion = kAPIVersion});
  if (!c) {
    return base::Errorf("unable to access local docker daemon %v", c.error());
  }
  return *c;
}

base::Result<::docker::ClientPtr> NewUCPClient(const std::string& archive,
                                               const std::string& bundleDir) {
  if (auto st = dockeree::EnsureBundle(archive, bundleDir); !st) {
    return base::Errorf("unable to extract bundle from archive: %v", st.error());
  }
  auto host = dockeree::ExtractHost(bundleDir);
  if (!host) {
    return base::Errorf("unable to extract host from ucp client bundle: %v", host.error());
  }
  auto file = [&](const char* name) { return bundleDir + "/" + name; };
  auto c = ::docker::Client::New(
      {.Host = *host,
       .APIVersion = kAPIVersion,
       .TLS = ::docker::TLSFiles{file("ca.pem"), file("cert.pem"), file("key.pem")}});
  if (!c) {
    return base::Errorf("unable to access ucp docker api: %v", c.error());
  }
  return *c;
}

base::Result<::docker::ClientPtr> NewFromBundleOrSocket(const std::string& archive) {
  // An empty path skips the bundle route entirely, even when the default directory already holds
  // one.
  if (archive.empty()) {
    return NewSocketClient();
  }
  return NewUCPClient(archive, dockeree::DefaultBundleDir());
}

}  // namespace quorvessa::platform::docker
