// The provider contract: every source of dynamic configuration (file, REST, key-value stores,
// ACME, the container and orchestrator platforms) is initialised once with the global
// constraints, then started with the configuration channel and the routine pool. The proxy
// server's provider aggregator calls both; template-driven providers build on BaseProvider
// (base_provider.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvane/types/dynamic.h"
#include "korvane/types/static.h"
#include "platform/base/chan.h"
#include "platform/base/error.h"

namespace korvane::safe {
class Pool;
}  // namespace korvane::safe

namespace korvane::provider {

class Provider {
 public:
  virtual ~Provider() = default;

  // Called once, before Provide, with the global constraints of the static configuration. A
  // provider whose Init fails is not started.
  virtual base::Status Init(const types::Constraints& constraints) = 0;

  // Called once, in a routine of its own. Starts the provider's lasting work (watch loops,
  // pollers, retries) in `pool`, so that stopping the pool ends it; a provider may send its
  // first configuration, or retry until it is sent, before returning. Every message carries
  // the provider's fixed name and its whole configuration; a send blocks until the receiver
  // takes it. The channel belongs to the caller: the provider only sends on it. Provide must
  // return once the pool's context (Ctx) ends or the channel closes: the server waits for it
  // when it closes, before the pool goes.
  virtual base::Status Provide(base::Chan<types::ConfigMessage> configurationChan,
                               safe::Pool& pool) = 0;

  // What the start log line shows of the provider: the name of its type as the engine's
  // messages spell it ("*docker.Provider") and its settings as JSON with every non-empty
  // credential value written as "xxxx" (a provider without settings: "{}").
  virtual std::string TypeName() const = 0;
  virtual base::Result<std::string> MaskedSettings() const { return std::string("{}"); }
};

// The pieces of `name` between runs of characters that are neither Unicode letters nor Unicode
// numbers, joined with "-"; case is kept. foo_bar.baz gives foo-bar-baz, /app//web/ app-web.
std::string Normalize(std::string_view name);

// `s` split at every `sep` (the separator first, so a template pipeline can pass the text
// last). Adjacent separators give empty pieces, an empty text one empty piece, an empty
// separator the single UTF-8 characters.
std::vector<std::string> split(std::string_view sep, std::string_view s);

// Reverses the list in place (an application path turned into a sub-domain).
void ReverseStringSlice(std::vector<std::string>& slice);

}  // namespace korvane::provider
