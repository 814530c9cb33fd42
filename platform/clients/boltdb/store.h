// The BoltDB key-value back-end: the keys of one bucket of a BoltDB file, flat (the key is the
// full path, such as "/korvane/frontends/f1/backend"), each value behind the 8-byte
// little-endian modification index that writers put before it. It reads and writes (tx.h), one
// transaction per call, holding the file's lock only for the call, so that other programs may
// read and write the file between calls. Watch and WatchTree answer ErrCallNotSupported: nothing
// tells a reader of a file that it changed.
//
// The modification index of a write is one above the bucket's sequence (kept in its header) and
// above the key's own index; the sequence then takes it. A time-to-live is kept beside the
// bucket, in the bucket of the same name followed by ".ttl": under the same key, the index of
// the value it applies to and the time it lapses at (little-endian u64 each; nanoseconds of the
// Unix epoch, as the clocks of all processes on a host agree on it). Reads leave lapsed values
// out; each write transaction removes them. A value written again without time-to-live, by this
// store or by a program that knows nothing of the entries, no longer lapses. A lock is a key
// written with the lock's time-to-live and renewed at a third of it.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/clients/kv/store.h"

namespace clients::boltdb {

// One endpoint: the file's path. Config::Bucket is required. Each read opens the file (or, with
// PersistConnection, reuses the descriptor opened first), takes a shared lock on it, waiting at
// most ConnectionTimeout while a writer holds it, and reads the newest committed state. While
// the file holds no such bucket, reads, lists and existence tests answer ErrKeyNotFound. Each
// write opens the file for writing and takes its lock exclusively (waiting at most
// ConnectionTimeout); a missing or empty file becomes a new database (mode 0600), and the first
// write makes the bucket. TLS and credentials do not apply.
base::Result<kv::StorePtr> New(const std::vector<std::string>& endpoints, const kv::Config& config);

// Registers New under kv::BOLTDB.
void Register();

}  // namespace clients::boltdb
