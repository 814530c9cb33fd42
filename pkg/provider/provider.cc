/*
 * Rebuilds provider configuration messages from delivered parts and passes them to the proxy
 * engine. Provide waits for an earlier loop to end, replays the saved messages on the calling
 * thread and then starts the loop in the pool. The loop groups parts by creation time, and a
 * finished message goes through storeMessage before it is sent, so the next Provide can replay it.
 * The mutex covers just the running flag and the set of configured names; the other state relies
 * on one loop or replay running at a time.
 */
#include "pkg/provider/provider.h"

#include "korvane/log/log.h"
#include "korvane/safe/pool.h"
#include "platform/reflect/json.h"

namespace quorvessa::provider {

namespace log = korvane::log;
using korvane::types::ConfigMessage;

base::Status Provider::Init(const korvane::types::Constraints& constraints) {
  return BaseProvider.Init(constraints);
}

base::Result<std::string> Provider::MaskedSettings() const {
  return reflect::MarshalJSON(BaseProvider, {.maskCredentials = true});
}

base::Status Provider::Provide(base::Chan<ConfigMessage> configurationChan,
                               korvane::safe::Pool& pool) {
  {
    std::unique_lock lock(mutex_);
    // The flag is set again before the mutex is released, so two overlapping Provide calls cannot
    // both get past this wait.
    loopEnded_.wait(lock, [&] { return !loopRunning_; });
    loopRunning_ = true;
  }
  // Parts of a message left incomplete by the previous loop are dropped.
  configs.clear();
  // storeMessage dereferences this optional, so it must be filled before the replay and the loop.
  if (!savedConfigs) {
    savedConfigs.emplace();
  }
  // A copy of the list: storeMessage replaces the entries while they are sent.
  std::vector<ConfigMessage> saved;
  for (const auto& [name, msg] : *savedConfigs) {
    saved.push_back(msg);
  }
  for (const auto& msg : saved) {
    log::Debugf("Restore configuration for provider %s", msg.ProviderName);
    storeMessage(msg);
    configurationChan.Send(msg);
  }
  // The task holds a bare `this`, so the provider must outlive the loop. The replay above is
  // finished by now, so saved messages go out ahead of newly assembled ones.
  pool.Go([this, configurationChan](base::Chan<bool> stop) {
    loop(configurationChan, stop);
    {
      std::lock_guard lock(mutex_);
      loopRunning_ = false;
    }
    loopEnded_.notify_all();
  });
  return base::Ok();
}

void Provider::loop(const base::Chan<ConfigMessage>& out, const base::Chan<bool>& stop) {
  for (;;) {
    std::shared_ptr<const ChunkedElementsPart> part;
    bool stopped = false;
    base::Select()
        .Recv(ConfigPartsChan,
              [&](std::optional<std::shared_ptr<const ChunkedElementsPart>> p) {
                if (p) {
                  part = std::move(*p);
                }
              })
        .Recv(stop, [&](std::optional<bool>) { stopped = true; })
        .Wait();
    if (stopped) {
      return;
    }
    if (part == nullptr) {
      continue;
    }
    auto& group = configs[part->CreatedAt];
    group.push_back(part);
    // With NbParts 3, the first two parts leave the group at sizes 1 and 2 and the loop goes on;
    // the third makes it 3 and the message is built.
    if (static_cast<int64_t>(group.size()) != part->NbParts) {
      continue;
    }
    auto msg = createConfigMessage(group);
    // `group` refers into this map, so it must be used before the erase. Erasing ahead of the
    // error check also discards a group that failed to decode.
    configs.erase(part->CreatedAt);
    if (!msg) {
      log::Errorf(
          "Unable to unchunk a part of the configuration, the configuration will not be "
          "refreshed: %v",
          msg.error());
      continue;
    }
    // Saving comes before the send, which moves the message away. If stop wins the select below,
    // the message is still there for the next Provide.
    storeMessage(*msg);
    base::Select()
        .Send(out, std::move(*msg), [](bool) {})
        .Recv(stop, [&](std::optional<bool>) { stopped = true; })
        .Wait();
    if (stopped) {
      return;
    }
  }
}

void Provider::storeMessage(const ConfigMessage& msg) {
  // The configuration holds its records by value: copying it shares nothing.
  ConfigMessage copy{msg.ProviderName,
                     msg.Configuration == nullptr
                         ? nullptr
                         : std::make_shared<korvane::types::Configuration>(*msg.Configuration)};
  // A server leaves a message without any of the three out, as it leaves out an empty one.
  const korvane::types::Configuration* c = copy.Configuration.get();
  // One non-nil section of the three is enough to count as configured.
  const bool configured =
      c != nullptr && !(c->Backends.IsNil() && c->Frontends.IsNil() && c->TLS.IsNil());
  {
    std::lock_guard lock(mutex_);
    if (configured) {
      configured_.insert(msg.ProviderName);
    } else {
      // A provider whose newest message holds nothing loses its earlier mark, though the message
      // itself is still saved below.
      configured_.erase(msg.ProviderName);
    }
  }
  savedConfigs->insert_or_assign(msg.ProviderName, std::move(copy));
}

std::set<std::string> Provider::ConfiguredProviders() const {
  std::lock_guard lock(mutex_);
  return configured_;
}

// Joins the chunks of the parts in the order they arrived and decodes them as one message.
base::Result<ConfigMessage> Provider::createConfigMessage(
    const std::vector<std::shared_ptr<const ChunkedElementsPart>>& parts) const {
  std::vector<core::ChunkedElement> elements;
  for (const auto& p : parts) {
    elements.insert(elements.end(), p->Chunks.begin(), p->Chunks.end());
  }
  return core::ConfigChunker{100, 1}.Unchunk(elements);
}

}  // namespace quorvessa::provider
