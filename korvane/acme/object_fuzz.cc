// Arbitrary stored object values through the datastore's reading: the key-value source takes
// gzip data or base64 text, the JSON becomes the account, whose certificates then load. Whatever
// decodes must encode to JSON that decodes to the same account.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvane/acme/account.h"
#include "korvane/cluster/datastore.h"
#include "molven/kv_source.h"
#include "platform/clients/kv/memory/memory.h"
#include "platform/reflect/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using korvane::acme::Account;
  auto store = clients::kv::memory::New();
  if (!store->Put("p/object", std::string_view(reinterpret_cast<const char*>(data), size))) {
    return 0;
  }
  molven::KvSource kv(store, "p");
  korvane::cluster::Metadata meta;
  if (!kv.LoadConfig(reflect::ValueOf(meta)) || meta.Object.empty()) {
    return 0;
  }
  Account account;
  std::string_view json(reinterpret_cast<const char*>(meta.Object.data()), meta.Object.size());
  if (!reflect::UnmarshalJSON(json, account)) {
    return 0;
  }
  (void)account.Init();
  (void)account.DomainsCertificate.getCertificateForDomain("a.example");
  (void)account.DomainsCertificate.toDomainsMap();
  auto text = reflect::MarshalJSON(account);
  if (!text) {
    return 0;
  }
  Account again;
  if (!reflect::UnmarshalJSON(*text, again) || !(again == account)) {
    std::abort();
  }
  return 0;
}
