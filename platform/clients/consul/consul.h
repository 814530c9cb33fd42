// The Consul back-end of the key-value client, over Consul's HTTP KV API: blocking queries for
// watches, sessions for keys with a time-to-live and for locks, transactions for atomic puts.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/clients/kv/store.h"

namespace clients::consul {

// Endpoints: Consul agents, "host:port" or http(s) URLs, tried in order when one cannot be
// reached; "https" by default when TLS is configured. User name and password go as HTTP basic
// authorisation. Keys lose a leading "/" on the wire (Consul keys never start with one).
//
// Consul has no time-to-live on keys: Put with a TTL binds the key to a session of that TTL
// with the "delete" behaviour, and the agent accepts 10 s to 24 h; a plain Put leaves a key's
// session as it is. A lock is a session with the "release" behaviour, renewed at half its TTL:
// after release the lock key keeps its last value. AtomicPut with a TTL answers
// ErrCallNotSupported.
base::Result<kv::StorePtr> New(const std::vector<std::string>& endpoints, const kv::Config& config);

// Registers New under kv::CONSUL.
void Register();

}  // namespace clients::consul
