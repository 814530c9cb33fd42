// The ZooKeeper back-end of the key-value client, on Debian's ZooKeeper C client
// (libzookeeper_mt): keys are znodes, watches are ZooKeeper watches set again after each
// trigger, keys with a time-to-live are TTL nodes, and a lock is an ephemeral node of a session
// of its own.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/clients/kv/store.h"

namespace clients::zookeeper {

// Endpoints: servers of one ensemble, "host:port". Keys are paths: "/a/b", "a/b" and "a/b/"
// name the same node; Put creates the missing parents, List returns the nodes below that hold
// a value or have no children, and Delete refuses a node that has children. The session's
// time-out is ConnectionTimeout (the server keeps it within its own bounds), and a call waits at
// most that long for a connection. User name and password add "digest" authentication, and the
// nodes this store creates are then readable and writable only by that identity. Debian's client
// is built without TLS: a TLS setting is refused.
//
// A TTL needs a server that accepts TTL nodes (zookeeper.extendedTypesEnabled=true); the node
// lapses once it has not been written for its TTL, when the server's reaper next runs. A lock's
// node lives in a session whose time-out is the lock's TTL: it goes when the holder's process
// goes or the session is lost, and, once renewal stops, one TTL later.
base::Result<kv::StorePtr> New(const std::vector<std::string>& endpoints, const kv::Config& config);

// Registers New under kv::ZK.
void Register();

}  // namespace clients::zookeeper
