// Where the control API's credentials are kept: the cluster's own secrets for the server's
// half, and for the client's half the container platform's store (a directory of files, a
// Kubernetes secret per item, or Docker Swarm objects).
#pragma once

#include <memory>
#include <string>

#include "pkg/api/core/quorvessa.h"
#include "pkg/api/mtls/mtls.h"
#include "pkg/api/platform/swarm/swarm.h"
#include "platform/clients/kubernetes/secrets.h"

namespace quorvessa::mtls::store {

// A platform store also gives an item back and removes it, found by the name StoreBytes wrote.
class PlatformStore : public ByteStore {
 public:
  virtual base::Result<std::string> RetrieveBytes(const base::Context& ctx,
                                                  const std::string& item) = 0;
  virtual base::Status DeleteBytes(const base::Context& ctx, const std::string& item) = 0;
};

// Files named after the items in one directory: the directory 0700, the files 0600; an item's
// ID is its file's path.
class Filesystem final : public PlatformStore {
 public:
  base::Result<std::string> StoreBytes(const base::Context& ctx, const std::string& item,
                                       std::string data) override;
  base::Result<std::string> RetrieveBytes(const base::Context& ctx,
                                          const std::string& item) override;
  base::Status DeleteBytes(const base::Context& ctx, const std::string& item) override;

 private:
  friend base::Result<std::shared_ptr<Filesystem>> NewFilesystem(const std::string& dir);
  explicit Filesystem(std::string dir) : dir_(std::move(dir)) {}
  std::string path(const std::string& item) const;
  std::string dir_;
};

// Creates `dir` and its missing parents with mode 0700.
base::Result<std::shared_ptr<Filesystem>> NewFilesystem(const std::string& dir);

// Kubernetes secrets named "<cluster>-<item>" in one namespace, each with one entry keyed by the
// item; the ID is the secret's name.
class Kubernetes final : public PlatformStore {
 public:
  Kubernetes(std::shared_ptr<kubernetes::SecretsClient> client, std::string ns,
             std::string clusterName)
      : client_(std::move(client)),
        namespace_(std::move(ns)),
        clusterName_(std::move(clusterName)) {}

  base::Result<std::string> StoreBytes(const base::Context& ctx, const std::string& item,
                                       std::string data) override;
  base::Result<std::string> RetrieveBytes(const base::Context& ctx,
                                          const std::string& item) override;
  base::Status DeleteBytes(const base::Context& ctx, const std::string& item) override;

 private:
  std::string name(const std::string& item) const;
  std::shared_ptr<kubernetes::SecretsClient> client_;
  std::string namespace_;
  std::string clusterName_;
};

// Docker Swarm objects named "<cluster>-<item>": the private key "client.key" as a secret,
// which the engine never gives back, the certificates as configs.
class Swarm final : public PlatformStore {
 public:
  Swarm(platform::swarm::Client client, std::string clusterName)
      : client_(std::move(client)), clusterName_(std::move(clusterName)) {}

  base::Result<std::string> StoreBytes(const base::Context& ctx, const std::string& item,
                                       std::string data) override;
  base::Result<std::string> RetrieveBytes(const base::Context& ctx,
                                          const std::string& item) override;
  base::Status DeleteBytes(const base::Context& ctx, const std::string& item) override;

 private:
  std::string name(const std::string& item) const;
  platform::swarm::Client client_;
  std::string clusterName_;
};

// The cluster's own secrets, named after the item and the creation time, without labels; the
// ID is the secret's.
class Cluster final : public ByteStore {
 public:
  explicit Cluster(std::shared_ptr<core::Quorvessa> q) : quorvessa_(std::move(q)) {}
  base::Result<std::string> StoreBytes(const base::Context& ctx, const std::string& item,
                                       std::string data) override;

 private:
  std::shared_ptr<core::Quorvessa> quorvessa_;
};

}  // namespace quorvessa::mtls::store
