// The etcd back-end of the key-value client over etcd's version-2 HTTP API ("/v2/keys"): long
// polls with waitIndex for watches, keys with a TTL for locks, prevExist/prevIndex for atomic
// operations.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/clients/kv/store.h"

namespace clients::etcdv2 {

// Endpoints: etcd members, "host:port" or http(s) URLs, tried in order when one cannot be
// reached; "https" by default when TLS is configured. User name and password go as HTTP basic
// authorisation (etcd's v2 authentication). Keys are paths: "/a/b", "a/b" and "a/b/" name the
// same node, and a TTL counts whole seconds (rounded up). Put with IsDir makes a directory
// node. A lock is a key created with the lock's TTL and refreshed at half of it; Unlock
// removes it.
base::Result<kv::StorePtr> New(const std::vector<std::string>& endpoints, const kv::Config& config);

// Registers New under kv::ETCD.
void Register();

}  // namespace clients::etcdv2
