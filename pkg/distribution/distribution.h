// The road of a provider's dynamic configuration, from the control node that runs the
// providers to the router of every node. This room owns both ends of it.
//
//   control node, providers runner task (pkg/exec BackendProviderController)
//     provider ──ConfigMessage──▶ runner's main loop
//       ──▶ Gate::Offer          drop a repeat of the provider's last release, drop a message
//                                without backend, frontend and TLS collections; per provider a
//                                throttle of 5 s, the first message at once, the newest pending
//                                one winning
//       ──▶ Gate::Released ──▶ runner's main loop
//       ──▶ Publisher::UpdateDynamicConfiguration
//                                Chunk; chunk configs (unchanged ones kept by their content
//                                hash), the chunk-ID list, TLS secrets; the provider's
//                                config-message service re-created over them
//   cluster store (the orchestration layer delivers the referenced configs and secrets to every
//   node that runs the service's task: all of them, the service being global)
//   every node, config-message task (pkg/exec ConfigurationMessageController)
//       ──▶ ReadPart             one part of the task's elements, in reference order
//       ──▶ HandOver ──part channel (unbuffered)──▶ Provider, the receiver
//                                gathers parts by creation time, Unchunk, keeps a copy
//       ──▶ data node: the proxy server's intake (korvane/server ProviderIntake): defaults,
//                      a repeat of the configuration in force dropped, a throttle per
//                      provider (the server task sets 1 s), then the new routers
//           control node: the current-configuration holder (pkg/exec DynamicConfigController)
//
// Invariants:
// - One publication is one message is one part. The publisher labels the service with
//   "number-of-parts" = "1" and "created-at"; the task does not carry the service's labels, so
//   a part's creation time is the moment its delivery task started and NbParts is 1. The
//   receiver groups parts by creation time and releases a group when it holds exactly NbParts
//   parts; parts of different creation times are never combined.
// - The cluster store holds the one lasting copy of every provider's configuration: its chunk
//   configs and TLS secrets, referenced by its config-message service. The publisher keeps
//   nothing in memory and finds the previous publication by names and labels; a new runner
//   removes every provider's objects first and publishes everything anew.
// - A node keeps, for the life of its process, the last message of every provider in its
//   receiver (a copy that nothing downstream shares). A proxy server that starts anew on the
//   same process gets every saved message before any new part; a cleaned provider is replayed
//   as its empty configuration. A restarted process keeps nothing: the layer starts the
//   config-message tasks again and they deliver from the store, and its entry points accept
//   only once the configurations of the providers that the delivered chunks name are in force.
// - Repeats are dropped at both ends: the runner's gate compares with the provider's last
//   release, the node's intake with the configuration in force. The node's check is not
//   redundant: a config-message task that the layer restarts, and the replay after a new
//   proxy server, deliver a configuration the node already has.
// - The gate, the publisher and the runner's main loop are one routine's: publications of all
//   providers go one at a time, and the chunk-ID lists are changed without a lock.
#pragma once

#include "pkg/distribution/format.h"     // IWYU pragma: export
#include "pkg/distribution/publisher.h"  // IWYU pragma: export
#include "pkg/distribution/receiver.h"   // IWYU pragma: export
