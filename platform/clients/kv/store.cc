/*
 * Holds the error values shared by the back-ends and the process-wide table from back-end name to
 * constructor. AddStore fills the table and NewStore looks a name up in it and runs the
 * constructor found, so a back-end must be registered before it is opened. One mutex guards the
 * table.
 */
#include "platform/clients/kv/store.h"

#include <map>
#include <mutex>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"

namespace clients::kv {

// Callers compare identities, not message texts, so the wording of the errors below can differ
// from these.
const base::ErrorIdentity kKeyNotFound{"key not found"};
const base::ErrorIdentity kCallNotSupported{"call not supported"};
const base::ErrorIdentity kKeyModified{"key modified"};
const base::ErrorIdentity kKeyExists{"key exists"};
const base::ErrorIdentity kStoreClosed{"store closed"};

const base::Error ErrKeyNotFound("Key not found in store", &kKeyNotFound);
const base::Error ErrCallNotSupported("call not supported with this backend", &kCallNotSupported);
const base::Error ErrKeyModified("key modified since it was read", &kKeyModified);
const base::Error ErrKeyExists("key exists already", &kKeyExists);
const base::Error ErrStoreClosed("key-value store closed", &kStoreClosed);

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, Constructor, std::less<>> constructors;
};

Registry& TheRegistry() {
  // Built on first use, so static initialisers in other sources can register back-ends in any
  // order, and never deleted, so it stays usable during exit.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void AddStore(std::string_view backend, Constructor constructor) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.constructors.insert_or_assign(std::string(backend), std::move(constructor));
}

base::Result<bool> ExistsFrom(const base::Result<KVPair>& got) {
  if (got) {
    return true;
  }
  if (got.error().Is(&kKeyNotFound)) {
    return false;
  }
  // Other failures are passed on, so a read that failed is not mistaken for an absent key.
  return got.error();
}

base::Result<StorePtr> NewStore(std::string_view backend, const std::vector<std::string>& endpoints,
                                const Config& config) {
  Constructor constructor;
  std::vector<std::string> known;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.constructors.find(backend); it != r.constructors.end()) {
      // Copied so that it can run after the mutex is released: a slow constructor does not hold up
      // other callers.
      constructor = it->second;
    }
    // Collected for the error message; the map yields the names in sorted order.
    for (const auto& [name, _] : r.constructors) {
      known.push_back(name);
    }
  }
  if (!constructor) {
    return base::Errorf("key-value store back-end %q is not registered (registered: %s)", backend,
                        base::strings::Join(known, ", "));
  }
  return constructor(endpoints, config);
}

}  // namespace clients::kv
