// An in-memory key-value store, for tests that need a store but not a peer's behaviour (a fuzz
// target, the decoding of stored keys). Keys are the exact bytes given, as on etcd v3 and
// BoltDB: "/a" and "a" are different keys, and List("a") covers the keys starting with "a/". Each
// write takes the next version, so LastIndex orders writes. A directory marker is a key with an
// empty value. Time-to-live, watches and locks answer ErrCallNotSupported: what needs them runs
// on a real back-end.
#pragma once

#include "platform/clients/kv/store.h"

namespace clients::kv::memory {

StorePtr New();

}  // namespace clients::kv::memory
