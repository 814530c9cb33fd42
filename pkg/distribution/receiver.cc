/*
 * Turns delivered tasks into parts, and groups of parts back into provider messages. ReadPart
 * builds a part and HandOver puts it on a channel; when that channel is the provider's
 * ConfigPartsChan, the loop started by Provide takes it, groups it by creation time, rebuilds the
 * message, saves it and sends it on. The groups and saved messages have no lock: they rely on one
 * loop running at a time, which Provide enforces before it touches them. The mutex covers just the
 * running flag and the set of configured names, which other threads may read.
 */
#include "pkg/distribution/receiver.h"

#include <chrono>

#include "korvane/log/log.h"
#include "korvane/safe/pool.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"
#include "platform/reflect/json.h"

namespace quorvessa::distribution {

namespace log = korvane::log;
using korvane::types::ConfigMessage;

ChunkedElementsPart initConfigMessage(const v1::Task& task) {
  ChunkedElementsPart part;
  // Defaults go in first, and each label replaces its own only when it parses, so a bad part count
  // still leaves a valid creation time in place.
  part.CreatedAt = nowNanos();
  part.NbParts = 1;
  const auto& labels = task.annotations().labels();
  if (auto it = labels.find("created-at"); it != labels.end()) {
    if (auto v = base::ParseInt(it->second, 10, 64)) {
      part.CreatedAt = *v;
    } else {
      log::Warnf("Unable to parse creation date %q, value will be initialized to Now(): %v",
                 it->second, v.error());
    }
  }
  if (auto it = labels.find("number-of-parts"); it != labels.end()) {
    if (auto v = base::Atoi(it->second)) {
      part.NbParts = *v;
    } else {
      log::Warnf("Unable to parse number of parts %q, value will be initialized to 1: %v",
                 it->second, v.error());
    }
  }
  return part;
}

std::shared_ptr<ChunkedElementsPart> ReadPart(const v1::Task& task,
                                              const qvorch::exec::ConfigGetter& configs,
                                              const qvorch::exec::SecretGetter& secrets) {
  auto part = std::make_shared<ChunkedElementsPart>(initConfigMessage(task));
  const auto& refs = task.spec().resources();
  for (const auto& ref : refs) {
    std::string data;
    if (ref.type() == v1::ResourceReference::SECRET) {
      auto s = secrets.Get(ref.id());
      // Two failures share this branch: a failed lookup carries its own error, while a null result
      // has none, so the log call builds a "not found" error for it.
      if (!s || *s == nullptr) {
        log::Errorf("Unable to process TLS certificates from the received configuration: %v",
                    s ? base::Errorf("secret %s not found", ref.id()) : s.error());
        return nullptr;
      }
      data = (*s)->spec().data();
    } else if (ref.type() == v1::ResourceReference::CONFIG) {
      auto c = configs.Get(ref.id());
      if (!c || *c == nullptr) {
        log::Errorf("Unable to process backends and frontends from the received configuration: %v",
                    c ? base::Errorf("config %s not found", ref.id()) : c.error());
        return nullptr;
      }
      data = (*c)->spec().data();
    }
    auto element = UnmarshalChunkedElement(data);
    if (!element) {
      log::Errorf("Unable to unmarshal chunked element: %v", element.error());
      return nullptr;
    }
    part->Chunks.push_back(std::move(*element));
  }
  if (refs.empty()) {
    // An empty configuration: the provider's name is the end of the service's name.
    const std::string& service = task.service_annotations().name();
    ChunkedElement e;
    // Without a dash, rfind gives npos and adding 1 wraps to 0, so the whole name is used;
    // "x-docker" gives "docker".
    e.ProviderName = service.substr(service.rfind('-') + 1);
    part->Chunks.push_back(std::move(e));
  }
  return part;
}

std::shared_ptr<ChunkedElementsPart> CleanPart(const std::string& provider) {
  auto part = std::make_shared<ChunkedElementsPart>();
  part->CreatedAt = nowNanos();
  // A count of 1 lets the loop release this part on arrival instead of waiting for others.
  part->NbParts = 1;
  ChunkedElement e;
  e.ChunkNumber = 1;
  e.ProviderName = provider;
  part->Chunks.push_back(std::move(e));
  return part;
}

bool HandOver(const PartChan& parts, std::shared_ptr<const ChunkedElementsPart> part,
              const base::Context& ctx) {
  // Stays false unless the send branch runs, so the end of the context needs no handling of its
  // own.
  bool sent = false;
  base::Select()
      .Send(parts, std::move(part), [&](bool ok) { sent = ok; })
      .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
      .Wait();
  return sent;
}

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
    // After this wait no earlier loop can touch configs or savedConfigs, so the code below uses
    // them without the lock.
    loopEnded_.wait(lock, [&] { return !loopRunning_; });
    loopRunning_ = true;
  }
  // Drops groups the earlier loop left incomplete; savedConfigs is kept, as the replay reads from
  // it.
  configs.clear();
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
    // Saving again puts a fresh deep copy in the map, so the receiver of the message sent next can
    // change its configuration without altering the saved one.
    storeMessage(msg);
    configurationChan.Send(msg);
  }
  // The loop starts after the replay, so saved messages enter the channel ahead of any built from
  // new parts.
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
    // With NbParts 2, the first part makes the size 1 and waits; the second makes it 2 and
    // completes the group.
    if (static_cast<int64_t>(group.size()) != part->NbParts) {
      continue;
    }
    // The group is a reference into the map, so the message must be built before the erase. The
    // erase also runs when building failed, so a bad group does not linger.
    auto msg = createConfigMessage(group);
    configs.erase(part->CreatedAt);
    if (!msg) {
      log::Errorf(
          "Unable to unchunk a part of the configuration, the configuration will not be "
          "refreshed: %v",
          msg.error());
      continue;
    }
    // Saved before the send, which moves the message away. If stop wins the select below, the next
    // Provide still replays it.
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
  // Present but empty collections count as configured; only a missing configuration or three nil
  // collections do not.
  const bool configured =
      c != nullptr && !(c->Backends.IsNil() && c->Frontends.IsNil() && c->TLS.IsNil());
  {
    std::lock_guard lock(mutex_);
    if (configured) {
      configured_.insert(msg.ProviderName);
    } else {
      configured_.erase(msg.ProviderName);
    }
  }
  // Requires the map that Provide creates before its replay and loop. A provider has one entry, so
  // a newer message replaces the older.
  savedConfigs->insert_or_assign(msg.ProviderName, std::move(copy));
}

std::set<std::string> Provider::ConfiguredProviders() const {
  // The set is copied under the lock, so the caller's result is unaffected by later messages.
  std::lock_guard lock(mutex_);
  return configured_;
}

base::Result<ConfigMessage> Provider::createConfigMessage(
    const std::vector<std::shared_ptr<const ChunkedElementsPart>>& parts) const {
  std::vector<ChunkedElement> elements;
  for (const auto& p : parts) {
    // Chunks are joined in the order the parts arrived, and copied because the parts are shared
    // and const.
    elements.insert(elements.end(), p->Chunks.begin(), p->Chunks.end());
  }
  return ConfigChunker{100, 1}.Unchunk(elements);
}

}  // namespace quorvessa::distribution
