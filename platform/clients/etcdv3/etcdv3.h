// The etcd back-end of the key-value client over etcd's version-3 API, on the etcd client
// (platform/clients/etcd): ranges for reads, leases for time-to-live and locks, transactions for
// atomic operations, and watches that resume where they stopped.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/clients/kv/store.h"

namespace clients::etcdv3 {

// Endpoints: etcd members, "host:port" or http(s) URLs. TLS gives the roots, the client
// certificate and the server name; user name and password log in to etcd's authentication;
// ConnectionTimeout is the deadline of each call. Keys are the exact bytes given (etcd v3 has no
// paths): "/a" and "a" are different keys, and List("a") covers the keys starting with "a/".
// A TTL is a lease of that many whole seconds (rounded up; etcd may raise a short one to its
// minimum). A lock is a key bound to a lease that is renewed at a third of its TTL.
base::Result<kv::StorePtr> New(const std::vector<std::string>& endpoints, const kv::Config& config);

// Registers New under kv::ETCDV3.
void Register();

}  // namespace clients::etcdv3
