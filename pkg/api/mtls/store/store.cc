#include "pkg/api/mtls/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/file.h"
#include "platform/base/fmt.h"

namespace quorvessa::mtls::store {

namespace {

// The private key must not become a plain config, which any user of the engine's API can read.
constexpr std::string_view kPrivateItem = "client.key";

base::Status makeDirectories(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::ErrnoError(errno, "mkdir " + at.string());
    }
  }
  return base::Ok();
}

base::Status writePrivate(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::ErrnoError(errno, "open " + path);
  }
  // A file made earlier with a wider mode is narrowed too.
  bool ok = fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    ok = n > 0;
    done += ok ? static_cast<size_t>(n) : 0;
  }
  int err = errno;
  if (close(fd) != 0 && ok) {
    return base::ErrnoError(errno, "close " + path);
  }
  if (!ok) {
    return base::ErrnoError(err, "write " + path);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<Filesystem>> NewFilesystem(const std::string& dir) {
  if (auto st = makeDirectories(dir); !st) {
    return base::Errorf("unable to create mtls output directory: %v", st.error());
  }
  return std::shared_ptr<Filesystem>(new Filesystem(dir));
}

std::string Filesystem::path(const std::string& item) const {
  return (std::filesystem::path(dir_) / item).string();
}

base::Result<std::string> Filesystem::StoreBytes(const base::Context&, const std::string& item,
                                                 std::string data) {
  std::string p = path(item);
  if (auto st = writePrivate(p, data); !st) {
    return base::Errorf("unable to store data: %v", st.error());
  }
  return p;
}

base::Result<std::string> Filesystem::RetrieveBytes(const base::Context&, const std::string& item) {
  return base::ReadFile(path(item));
}

base::Status Filesystem::DeleteBytes(const base::Context&, const std::string& item) {
  std::string p = path(item);
  if (unlink(p.c_str()) != 0) {
    return base::ErrnoError(errno, "remove " + p);
  }
  return base::Ok();
}

std::string Kubernetes::name(const std::string& item) const {
  return base::Sprintf("%s-%s", clusterName_, item);
}

base::Result<std::string> Kubernetes::StoreBytes(const base::Context& ctx, const std::string& item,
                                                 std::string data) {
  kubernetes::Secret secret;
  secret.Meta.Namespace = namespace_;
  secret.Meta.Name = name(item);
  secret.Data[item] = std::move(data);
  auto created = client_->Create(ctx, secret);
  if (!created) {
    return base::Errorf("unable to store secret in kubernetes: %v", created.error());
  }
  return created->Meta.Name;
}

base::Result<std::string> Kubernetes::RetrieveBytes(const base::Context& ctx,
                                                    const std::string& item) {
  auto secret = client_->Get(ctx, namespace_, name(item));
  if (!secret) {
    return secret.error();
  }
  auto it = secret->Data.find(item);
  if (it == secret->Data.end()) {
    return base::Errorf(
        "unable to retrieve secret value from kubernetes: missing entry %q in secret %q", item,
        name(item));
  }
  return it->second;
}

base::Status Kubernetes::DeleteBytes(const base::Context& ctx, const std::string& item) {
  return client_->Delete(ctx, namespace_, name(item));
}

std::string Swarm::name(const std::string& item) const {
  return base::Sprintf("%s-%s", clusterName_, item);
}

base::Result<std::string> Swarm::StoreBytes(const base::Context& ctx, const std::string& item,
                                            std::string data) {
  if (item == kPrivateItem) {
    return client_.CreateSecret(ctx, name(item), std::move(data));
  }
  return client_.CreateConfig(ctx, name(item), std::move(data));
}

base::Result<std::string> Swarm::RetrieveBytes(const base::Context& ctx, const std::string& item) {
  if (item == kPrivateItem) {
    return base::Errorf("%q is kept as a Docker secret, which cannot be read back", name(item));
  }
  auto config = client_.GetConfig(ctx, name(item));
  if (!config) {
    return config.error();
  }
  return std::move(config->Spec.Data);
}

base::Status Swarm::DeleteBytes(const base::Context& ctx, const std::string& item) {
  if (item == kPrivateItem) {
    auto secret = client_.GetSecret(ctx, name(item));
    if (!secret) {
      return secret.error();
    }
    return client_.Docker()->SecretRemove(ctx, secret->ID);
  }
  return client_.DeleteConfig(ctx, name(item));
}

base::Result<std::string> Cluster::StoreBytes(const base::Context&, const std::string& item,
                                              std::string data) {
  return quorvessa_->client->createSecret(item, {}, std::move(data));
}

}  // namespace quorvessa::mtls::store
