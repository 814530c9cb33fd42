/*
 * Opens the etcd store in a fixed order: the chosen back-end is registered with the store client
 * and its name recorded, then the shared provider creates the client. Init passes this step on as
 * a callback, so both entry points give the deprecation warning.
 */
#include "korvane/provider/etcd/provider.h"

#include "korvane/log/log.h"
#include "platform/clients/etcdv2/etcdv2.h"
#include "platform/clients/etcdv3/etcdv3.h"
#include "platform/clients/kv/store.h"

namespace korvane::provider::etcd {

base::Status Provider::Init(const types::Constraints& constraints) {
  return initStore(constraints, [this] { return CreateStore(); });
}

base::Result<kv::StorePtr> Provider::CreateStore() {
  if (UseAPIV3) {
    clients::kv::AddStore(clients::kv::ETCDV3, clients::etcdv3::New);
    SetStoreType(std::string(clients::kv::ETCDV3));
  } else {
    log::Warn("The ETCD API V2 is deprecated. Please use API V3 instead");
    clients::kv::AddStore(clients::kv::ETCD, clients::etcdv2::New);
    SetStoreType(std::string(clients::kv::ETCD));
  }
  return kv::Provider::CreateStore();
}

}  // namespace korvane::provider::etcd
