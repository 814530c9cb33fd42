#include "korvane/provider/consul/provider.h"

#include "platform/clients/consul/consul.h"
#include "platform/clients/kv/store.h"

namespace korvane::provider::consul {

base::Status Provider::Init(const types::Constraints& constraints) {
  return initStore(constraints, [this] { return CreateStore(); });
}

base::Result<kv::StorePtr> Provider::CreateStore() {
  SetStoreType(std::string(clients::kv::CONSUL));
  clients::kv::AddStore(clients::kv::CONSUL, clients::consul::New);
  return kv::Provider::CreateStore();
}

}  // namespace korvane::provider::consul
