#include "korvane/provider/boltdb/provider.h"

#include "platform/clients/boltdb/store.h"
#include "platform/clients/kv/store.h"

namespace korvane::provider::boltdb {

base::Status Provider::Init(const types::Constraints& constraints) {
  return initStore(constraints, [this] { return CreateStore(); });
}

base::Result<kv::StorePtr> Provider::CreateStore() {
  SetStoreType(std::string(clients::kv::BOLTDB));
  clients::kv::AddStore(clients::kv::BOLTDB, clients::boltdb::New);
  return kv::Provider::CreateStore();
}

}  // namespace korvane::provider::boltdb
