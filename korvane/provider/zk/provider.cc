/*
 * Plugs ZooKeeper into the shared key-value provider: Init hands initStore a callback to this
 * type's CreateStore, which sets the store type and registers the back-end before the base opens
 * it.
 */
#include "korvane/provider/zk/provider.h"

#include "platform/clients/kv/store.h"
#include "platform/clients/zookeeper/zookeeper.h"

namespace korvane::provider::zk {

base::Status Provider::Init(const types::Constraints& constraints) {
  return initStore(constraints, [this] { return CreateStore(); });
}

base::Result<kv::StorePtr> Provider::CreateStore() {
  SetStoreType(std::string(clients::kv::ZK));
  clients::kv::AddStore(clients::kv::ZK, clients::zookeeper::New);
  return kv::Provider::CreateStore();
}

}  // namespace korvane::provider::zk
