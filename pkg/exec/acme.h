// The ACME tasks: each start replaces part of the node's ACME store with what the task carries
// (on control nodes the current account's certificates; on data nodes the HTTP-01 key
// authorisations of the payload and the TLS-ALPN-01 certificates of the secrets), so the store
// mirrors the last published state. Also the certificate loader that control nodes share with
// the providers runner.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "pkg/api/core/quorvessa.h"
#include "pkg/exec/controller.h"
#include "pkg/provider/cluster_store.h"
#include "pkg/provider/memory_store.h"

namespace quorvessa::exec {

using References = google::protobuf::RepeatedPtrField<v1::ResourceReference>;

// The certificates of the secret references, in order (other references are skipped). None
// when there are no references, or when one secret is missing or empty: one missing secret
// voids the whole set.
base::Result<std::vector<provider::acme::Certificate>> getCertificates(
    const qvorch::exec::SecretGetter& secrets, const References& references);

// The certificates of the references replace those of the store; none read keeps the store's
// list. The error of the read, when it fails.
base::Status installCertificates(const qvorch::exec::SecretGetter& secrets,
                                 const References& references, provider::ClusterStore& store);

// Control nodes: installs the certificates the task references into the node's cluster store.
class ACMEController final : public NoopController {
 public:
  ACMEController(v1::Task task, const qvorch::exec::SecretGetter& secrets,
                 std::shared_ptr<provider::ClusterStore> store)
      : task(std::move(task)), secretGetter(secrets), store(std::move(store)) {}
  // All or nothing: a missing or unreadable secret keeps the store's list.
  base::Status Start(const base::Context& ctx) override;
  base::Status Wait(const base::Context& ctx) override;

  const v1::Task task;
  const qvorch::exec::SecretGetter& secretGetter;
  const std::shared_ptr<provider::ClusterStore> store;

 private:
  std::atomic<bool> init_{false};
};

class HTTPChallengeController final : public NoopController {
 public:
  HTTPChallengeController(v1::Task task, std::shared_ptr<provider::MemoryStore> store)
      : task(std::move(task)), store(std::move(store)) {}
  // Replaces the token table with the payload's; a payload that does not decode keeps it.
  base::Status Start(const base::Context& ctx) override;
  // Until the context ends; fails without a Start before it.
  base::Status Wait(const base::Context& ctx) override;

  const v1::Task task;
  const std::shared_ptr<provider::MemoryStore> store;

 private:
  std::atomic<bool> init_{false};
};

class TLSALPNChallengeController final : public NoopController {
 public:
  TLSALPNChallengeController(v1::Task task, const qvorch::exec::SecretGetter& secrets,
                             std::shared_ptr<provider::MemoryStore> store)
      : task(std::move(task)), secretGetter(secrets), store(std::move(store)) {}
  // Replaces the domain table with the certificates of the secrets that could be read.
  base::Status Start(const base::Context& ctx) override;
  base::Status Wait(const base::Context& ctx) override;

  const v1::Task task;
  const qvorch::exec::SecretGetter& secretGetter;
  const std::shared_ptr<provider::MemoryStore> store;

 private:
  std::atomic<bool> init_{false};
};

}  // namespace quorvessa::exec
