// The BoltDB key-value back-end: the keys of one bucket of a BoltDB file, flat (the key is the
// full path, such as "/korvane/frontends/f1/backend"), each value behind the 8-byte
// little-endian modification index that writers put before it. It only reads, so that any
// program may keep writing the file: Put, Delete, DeleteTree, AtomicPut, AtomicDelete, Watch,
// WatchTree and NewLock answer ErrCallNotSupported.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/clients/kv/store.h"

namespace clients::boltdb {

// One endpoint: the file's path. Config::Bucket is required. Each operation opens the file
// (or, with PersistConnection, reuses the descriptor opened first), takes a shared lock on it,
// waiting at most ConnectionTimeout while a writer holds it, and reads the newest committed
// state. While the file holds no such bucket, reads, lists and existence tests answer
// ErrKeyNotFound. TLS and credentials do not apply.
base::Result<kv::StorePtr> New(const std::vector<std::string>& endpoints, const kv::Config& config);

// Registers New under kv::BOLTDB.
void Register();

}  // namespace clients::boltdb
