// The publication of provider configurations: a message cut into chunks, the chunks stored as
// configs and the TLS configurations as secrets, and the provider's config-message service
// re-created over them; and the gate in front of it. Error texts never carry a payload, which
// may hold backend credentials or private keys.
#include "pkg/distribution/publisher.h"

#include <chrono>

#include "korvane/log/log.h"
#include "korvane/safe/pool.h"
#include "pkg/service/service.h"
#include "platform/base/fmt.h"
#include "platform/reflect/json.h"

namespace quorvessa::distribution {

namespace log = korvane::log;
namespace types = korvane::types;
using core::Labels;

namespace {

constexpr std::string_view kGlobalConfig = "global-config";

// The provider's name is appended to a fixed prefix. The provider's chunk configs and its chunk-ID
// list share this annotation name and are told apart by their labels alone.
std::string configAnnotation(const std::string& provider) {
  return std::string(kConfigMessageConfigPrefix) + provider;
}
std::string secretAnnotation(const std::string& provider) {
  return std::string(kConfigMessageSecretPrefix) + provider;
}

// Every TLS secret of a provider carries this same set, with nothing to tell one from another.
// That is why a publication replaces the secrets as a group instead of looking them up one by one.
Labels tlsLabels(const std::string& provider) {
  return {{"configuration-element", std::string(kTLSElementType)},
          {"element-name", "tls"},
          {"provider", provider}};
}

// There is no element-name here, unlike on a chunk config. The index built in
// createConfigsFromChunks relies on that to leave the list out.
Labels chunkListLabels(const std::string& provider) {
  return {{"configuration-element", std::string(kGlobalConfig)}, {"provider", provider}};
}

// A null Configuration counts as empty, and so do collections that exist but hold nothing.
// Gate::Offer applies a narrower test and drops only nil collections, so a message with present
// but empty ones gets through the gate and clears the provider here.
bool isEmptyMessage(const types::ConfigMessage& msg) {
  const auto& c = msg.Configuration;
  return c == nullptr || (c->Backends.empty() && c->Frontends.empty() && c->TLS.empty());
}

// Decodes the JSON array of config IDs that storeConfigForChunkIDs writes. Callers check for empty
// data first, because an absent list is stored as no config at all and not as an empty array.
base::Result<std::vector<std::string>> decodeIDs(std::string_view data) {
  reflect::List<std::string> ids;
  if (auto st = reflect::UnmarshalJSON(data, ids); !st) {
    return st.error();
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace

std::vector<std::string> removeIDFromConfigList(std::vector<std::string> ids,
                                                const std::string& id) {
  std::erase(ids, id);
  return ids;
}

// The configs come first and then the secrets, each group in the order given, so the service's
// references follow the order of the stored chunk-ID list.
std::vector<v1::ResourceReference> initConfigMessageResourceReference(
    const std::vector<std::string>& configIDs, const std::vector<std::string>& secretIDs) {
  std::vector<v1::ResourceReference> refs;
  refs.reserve(configIDs.size() + secretIDs.size());
  for (const auto& id : configIDs) {
    auto& r = refs.emplace_back();
    r.set_id(id);
    r.set_type(v1::ResourceReference::CONFIG);
  }
  for (const auto& id : secretIDs) {
    auto& r = refs.emplace_back();
    r.set_id(id);
    r.set_type(v1::ResourceReference::SECRET);
  }
  return refs;
}

// The configs and secrets are put in place first and the service is re-created last, because the
// new service needs their IDs for its references. An error on the way returns before the old
// service is touched, though configs and secrets may have changed by then.
base::Result<std::string> Publisher::UpdateDynamicConfiguration(const types::ConfigMessage& msg) {
  const std::string& p = msg.ProviderName;
  if (p.empty()) {
    return std::string();
  }
  std::vector<v1::ResourceReference> refs;
  if (isEmptyMessage(msg)) {
    // An empty message clears the provider's configs and secrets but does not end the publication:
    // refs stays empty, and the service is still re-created below without references.
    if (auto st = removeConfigMessage(p); !st) {
      return st.error();
    }
  } else {
    auto elements = chunker_.Chunk(msg);
    if (!elements) {
      return base::Errorf("unable to chunk the configmessage: %v", elements.error());
    }
    auto configIDs = createConfigsFromChunks(*elements);
    if (!configIDs) {
      return base::Errorf("unable to create configs from chunks: %v", configIDs.error());
    }
    // Runs only after all the new configs exist, since it deletes whatever the previous list names
    // and the new IDs do not. It returns nothing: its failures are logged and the publication goes
    // on.
    storeConfigForChunkIDs(p, *configIDs);
    auto secretIDs = createSecretsFromChunks(p, *elements);
    if (!secretIDs) {
      return base::Errorf("unable to create TLS secrets from chunks: %v", secretIDs.error());
    }
    refs = initConfigMessageResourceReference(*configIDs, *secretIDs);
  }
  std::map<std::string, std::string> labels = {{"number-of-parts", "1"},
                                               {"created-at", std::to_string(nowNanos())},
                                               {"service-name", base::Sprintf("%s provider", p)}};
  const std::string name = std::string(kConfigMessageServicePrefix) + p;
  auto found = client_->getServiceIDAndVersion(name);
  if (!found) {
    return base::Errorf("unable to get the config message service: %v", found.error());
  }
  // An empty ID means that the provider has no service yet, as on its first publication, so there
  // is nothing to remove.
  if (!found->ID.empty()) {
    if (auto st = client_->removeServiceByID(found->ID); !st) {
      return base::Errorf("unable to remove the config message service %q: %v", found->ID,
                          st.error());
    }
  }
  // The old service is removed and a new one created, not updated in place, so each publication
  // returns a new service ID. Until this call succeeds the provider has no config-message service.
  return client_->createGlobalService(service::NewSpec(
      service::WithAnnotationName(name), service::WithAnnotationLabels(std::move(labels)),
      service::WithKindAndPayload(std::string(kConfigMessageTaskKind),
                                  service::GenerateFakePayload(false)),
      service::WithRestartCondition(v1::RestartPolicy::ANY),
      service::WithResourceReferences(std::move(refs))));
}

// Returns one config ID for each chunk that is not TLS, in chunk order. A chunk whose stored
// content hash matches keeps its config and ID; a changed one has its old config removed and a new
// one created. An error midway leaves the configs already created in the cluster, and the chunk-ID
// list is not updated.
base::Result<std::vector<std::string>> Publisher::createConfigsFromChunks(
    const std::vector<ChunkedElement>& elements) {
  // The provider's chunk configs are listed once, not looked up one chunk at a time: a lookup
  // reads every config of the provider, and a large configuration has hundreds of chunks. The
  // chunks of one publication have distinct element names, so what one chunk replaces never
  // changes the answer for another.
  struct Listed {
    std::vector<v1::Config> configs;
    // Keyed by configuration-element and element-name. The pointers lead into `configs` beside it,
    // so that vector must not grow or be reassigned once the index is filled. It is a multimap so
    // that duplicates stay visible and can be reported.
    std::multimap<std::pair<std::string, std::string>, const v1::Config*> byElement;
  };
  std::map<std::string, Listed> listed;  // by provider
  // Lists a provider's configs on first use and answers from `listed` afterwards. The returned
  // pointer stays valid while other providers are added, because std::map does not move its
  // elements.
  auto listFor = [&](const std::string& provider) -> base::Result<const Listed*> {
    if (auto it = listed.find(provider); it != listed.end()) {
      return &it->second;
    }
    const std::string annotation = configAnnotation(provider);
    const Labels labels = {{"provider", provider}};
    auto configs = client_->listConfigs(annotation, labels);
    if (!configs) {
      return base::Errorf("unable to get config with annotation %q and labels %v: %v", annotation,
                          labels, configs.error());
    }
    Listed& l = listed[provider];
    l.configs = std::move(*configs);
    for (const auto& c : l.configs) {
      const auto& have = c.spec().annotations().labels();
      auto type = have.find("configuration-element");
      auto name = have.find("element-name");
      // Configs without both labels stay out of the index. The chunk-ID list is one of them, so it
      // can never be taken for a chunk.
      if (type != have.end() && name != have.end()) {
        l.byElement.emplace(std::pair{type->second, name->second}, &c);
      }
    }
    return &l;
  };

  std::vector<std::string> ids;
  for (const auto& e : elements) {
    // TLS chunks hold private keys and are stored as secrets by createSecretsFromChunks, never as
    // configs.
    if (e.ElementType == kTLSElementType) {
      continue;
    }
    auto payload = MarshalChunkedElement(e);
    if (!payload) {
      return base::Errorf("unable to encode chunk: %v", payload.error());
    }
    // Chunk 0 of backend shard a gives the key "backend-shard-a-chunk-0", and its element name is
    // the hash of that key, a dash and the key itself. The name depends on the chunk's position
    // and not on its content, so a changed chunk still finds the config it replaces.
    std::string chunkKey =
        base::Sprintf("%s-shard-%s-chunk-%d", e.ElementType, e.Shard, e.ChunkNumber);
    std::string contentHash = hashSha256(*payload);
    std::string elementName = hashSha256(chunkKey) + "-" + chunkKey;
    Labels lookup = {{"provider", e.ProviderName},
                     {"configuration-element", e.ElementType},
                     {"element-name", elementName}};
    Labels labels = lookup;
    // The content hash is stored with the config but is not part of the lookup. If it were, a
    // changed chunk would not match its old config, which would then stay beside the new one.
    labels["content-hash"] = contentHash;
    const std::string annotation = configAnnotation(e.ProviderName);
    auto l = listFor(e.ProviderName);
    if (!l) {
      return l.error();
    }
    auto [first, last] = (*l)->byElement.equal_range({e.ElementType, elementName});
    // With two configs under one element name there is no telling which is current, so the
    // publication stops here instead of picking one.
    if (size_t n = std::distance(first, last); n > 1) {
      return base::Errorf(
          "unable to get config with annotation %q and labels %v: too many configs (%d) found "
          "for annotation %q and labels %v",
          annotation, lookup, n, annotation + "-", lookup);
    }
    if (first != last && !first->second->meta().id().empty()) {
      const v1::Config& existing = *first->second;
      const auto& have = existing.spec().annotations().labels();
      // Same content: the existing config is kept and only its ID goes into the result, so an
      // unchanged chunk costs no write. A config without a content-hash label never matches and is
      // replaced.
      if (auto it = have.find("content-hash"); it != have.end() && it->second == contentHash) {
        ids.push_back(existing.meta().id());
        continue;
      }
      if (auto st = client_->removeConfigByID(existing.meta().id()); !st) {
        return base::Errorf("unable to remove config %s: %v", annotation, st.error());
      }
    }
    // Nothing of these labels is left (the listing found none, or the stale one is gone): the
    // replacement that createOrUpdateConfig would look for first cannot exist.
    auto id = client_->createConfig(annotation, labels, std::move(*payload));
    if (!id) {
      return base::Errorf("unable to create config with annotation %q and labels %v: %v",
                          annotation, labels, id.error());
    }
    ids.push_back(std::move(*id));
  }
  return ids;
}

// Deletes the configs that the previous publication listed and this one no longer uses, then
// records the new IDs. With an old list of x, y, z and new IDs x, z, w, only y is removed and the
// list becomes x, z, w.
void Publisher::storeConfigForChunkIDs(const std::string& provider,
                                       std::vector<std::string> newIDs) {
  auto oldIDs = getChunkConfigList(provider);
  if (!oldIDs) {
    log::Warnf("Unable to get old chunk ID list: %v", oldIDs.error());
    // A list that cannot be read counts as empty: no old config is removed in this round, and the
    // new list is still written.
    oldIDs = std::vector<std::string>();
  }
  for (const auto& id : newIDs) {
    *oldIDs = removeIDFromConfigList(std::move(*oldIDs), id);
  }
  removeConfigList(*oldIDs);
  std::string data;
  // No IDs, as for a message with TLS configurations only, leaves `data` empty, which makes
  // storeChunkConfigList remove the list config instead of writing an empty array.
  if (!newIDs.empty()) {
    auto encoded = reflect::MarshalJSON(reflect::List<std::string>(std::move(newIDs)));
    if (!encoded) {
      log::Warnf("Unable to encode chunk IDs list: %v", encoded.error());
      return;
    }
    data = std::move(*encoded);
  }
  if (auto st = storeChunkConfigList(provider, std::move(data)); !st) {
    log::Warnf("Unable to store chunk IDs list: %v", st.error());
  }
}

base::Result<std::vector<std::string>> Publisher::getChunkConfigList(const std::string& provider) {
  auto c = client_->getConfig(configAnnotation(provider), chunkListLabels(provider));
  if (!c) {
    return base::Errorf("unable to get chunk list for provider %q: %v", provider, c.error());
  }
  // No list config and a list config without data both mean that no chunks are recorded. Neither
  // is an error; a first publication takes this path.
  if (!*c || (*c)->spec().data().empty()) {
    return std::vector<std::string>();
  }
  auto ids = decodeIDs((*c)->spec().data());
  if (!ids) {
    return base::Errorf("unable to decode chunk list for provider %q: %v", provider, ids.error());
  }
  return ids;
}

// Empty data stands for "no list" and removes the config. Anything else creates the list or
// replaces the one under the same labels.
base::Status Publisher::storeChunkConfigList(const std::string& provider, std::string data) {
  const std::string annotation = configAnnotation(provider);
  if (!data.empty()) {
    if (auto id =
            client_->createOrUpdateConfig(annotation, chunkListLabels(provider), std::move(data));
        !id) {
      return base::Errorf("unable to create chunk ID config for provider %q: %v", provider,
                          id.error());
    }
    return base::Ok();
  }
  if (auto st = client_->removeConfig(annotation, chunkListLabels(provider)); !st) {
    return base::Errorf("unable to remove chunk ID config for provider %q: %v", provider,
                        st.error());
  }
  return base::Ok();
}

void Publisher::removeConfigList(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    // The client counts a config that is already gone as removed.
    if (auto st = client_->removeConfigByID(id); !st) {
      log::Debugf("Unable to remove config %q: %v", id, st.error());
    }
  }
}

// Unlike configs, secrets are not compared by content: the provider's old ones are removed and
// every TLS chunk is stored anew, so their IDs change with each publication. The removal runs even
// when the message has no TLS chunks, which is how dropped certificates leave the cluster.
base::Result<std::vector<std::string>> Publisher::createSecretsFromChunks(
    const std::string& provider, const std::vector<ChunkedElement>& elements) {
  if (auto st = client_->removeSecrets(secretAnnotation(provider), tlsLabels(provider)); !st) {
    log::Warnf("Unable to remove chunked TLS certificates: %v", st.error());
  }
  std::vector<std::string> ids;
  for (const auto& e : elements) {
    if (e.ElementType != kTLSElementType) {
      continue;
    }
    auto payload = MarshalChunkedElement(e);
    if (!payload) {
      return base::Errorf("unable to encode chunk: %v", payload.error());
    }
    auto id = client_->createSecret(secretAnnotation(e.ProviderName), tlsLabels(e.ProviderName),
                                    std::move(*payload));
    if (!id) {
      return base::Errorf("unable to add TLS configuration %v as a swarm secret: %v",
                          e.ProviderName, id.error());
    }
    // An empty ID is left out, so that the service never gets a reference to nothing.
    if (!id->empty()) {
      ids.push_back(std::move(*id));
    }
  }
  return ids;
}

base::Status Publisher::removeConfigMessage(const std::string& provider) {
  // The empty label set puts no condition on labels, so the chunk-ID list goes together with the
  // chunks. If this fails, the secrets are not touched.
  if (auto st = client_->removeConfigs(configAnnotation(provider), {}); !st) {
    return base::Errorf("unable to remove the backends and frontends for provider %s: %v", provider,
                        st.error());
  }
  if (auto st = client_->removeSecrets(secretAnnotation(provider), tlsLabels(provider)); !st) {
    return base::Errorf("unable to remove the TLS certificates for provider %s: %v", provider,
                        st.error());
  }
  return base::Ok();
}

// Collects the IDs across all providers by listing only the global-config entries under the common
// prefix and decoding each one. Chunk configs that no list names are not found this way.
base::Result<std::vector<std::string>> Publisher::getAllChunkConfigList() {
  auto lists = client_->listConfigs(std::string(kConfigMessageConfigPrefix),
                                    {{"configuration-element", std::string(kGlobalConfig)}});
  if (!lists) {
    return base::Errorf("unable to get all chunk IDs: %v", lists.error());
  }
  std::vector<std::string> ids;
  if (lists->empty()) {
    log::Debugf("No chunk IDs found.");
    return ids;
  }
  for (const auto& list : *lists) {
    if (list.spec().data().empty()) {
      continue;
    }
    auto listed = decodeIDs(list.spec().data());
    if (!listed) {
      // One unreadable list does not hold up the other providers. Its own ID is not collected
      // either, so that list stays in the cluster.
      log::Errorf("Unable to decode chunk IDs: %v", listed.error());
      continue;
    }
    ids.insert(ids.end(), listed->begin(), listed->end());
    // The list's own ID follows the chunks it names, so the removal, which runs in this order,
    // takes the chunks first while the list still records them.
    ids.push_back(list.meta().id());
  }
  return ids;
}

// Only a failure to read the lists is returned. A config that cannot be removed is logged and the
// rest are still tried, so Ok does not mean that every config is gone.
base::Status Publisher::RemoveConfigMessageConfigs() {
  auto ids = getAllChunkConfigList();
  if (!ids) {
    return base::Errorf("unable to get the IDs of configurations to remove: %v", ids.error());
  }
  if (ids->empty()) {
    log::Debugf("No configuration to remove");
    return base::Ok();
  }
  for (const auto& id : *ids) {
    if (auto st = client_->removeConfigByID(id); !st) {
      log::Errorf("unable to remove configuration with id %q: %v", id, st.error());
    }
  }
  return base::Ok();
}

base::Status Publisher::RemoveConfigMessageSecrets() {
  return client_->removeSecrets(std::string(kConfigMessageSecretPrefix), {});
}

base::Status Publisher::RemoveConfigMessageServices() {
  return client_->removeServices(std::string(kConfigMessageServicePrefix));
}

// Finds or creates the provider's record, drops repeats and messages without collections, and
// hands the rest to the throttle. What passes is not recorded here: the listener sets
// currentConfiguration when the throttle releases the message.
void Gate::Offer(const base::Context& ctx, korvane::safe::Pool& pool, types::ConfigMessage msg) {
  std::shared_ptr<ProviderRecord> record;
  {
    std::lock_guard lock(configurationsLock_);
    auto it = configurations_.find(msg.ProviderName);
    if (it != configurations_.end()) {
      record = it->second;
    }
  }
  if (!record) {
    // The lock is free at this point because initConfigMessageListener takes it again, and
    // std::mutex is not recursive. The gap between the lookup and the insertion is harmless only
    // while Offer is called from one routine; two callers could each create a record for the same
    // provider.
    record = initConfigMessageListener(ctx, pool, msg.ProviderName);
  }
  bool same = false;
  {
    // The listener writes currentConfiguration from its own routine, so the comparison has to run
    // under the lock.
    std::lock_guard lock(configurationsLock_);
    const auto& current = record->currentConfiguration;
    same = current && current->Configuration && msg.Configuration &&
           *current->Configuration == *msg.Configuration;
  }
  if (same) {
    log::Infof("Skipping same configuration for provider %s", msg.ProviderName);
    return;
  }
  const auto& c = msg.Configuration;
  // Only nil collections are dropped. One that is present but empty says that the provider has
  // nothing left, and it must reach the publisher to clear the old objects.
  if (!c || (c->Backends.IsNil() && c->Frontends.IsNil() && c->TLS.IsNil())) {
    log::Infof("Skipping empty configuration for provider %s", msg.ProviderName);
    return;
  }
  record->throttle->In().Send(std::move(msg));
}

std::shared_ptr<Gate::ProviderRecord> Gate::initConfigMessageListener(
    const base::Context& ctx, korvane::safe::Pool& pool, const std::string& providerName) {
  auto record = std::make_shared<ProviderRecord>();
  record->throttle = channels::NewThrottleChannel<types::ConfigMessage>(ctx, period_, 1);
  {
    std::lock_guard lock(configurationsLock_);
    configurations_[providerName] = record;
  }
  // The routine shares ownership of the record and holds its own copies of both channels, but it
  // uses the gate through `this`, so the gate must outlive the pool's routines.
  pool.GoCtx(
      [this, record, out = record->throttle->Out(), updater = released_](base::Context poolCtx) {
        for (;;) {
          std::optional<types::ConfigMessage> released;
          bool done = false;
          base::Select()
              .Recv(poolCtx.Done(), [&](std::optional<base::Unit>) { done = true; })
              .Recv(out, [&](std::optional<types::ConfigMessage> m) { released = std::move(m); })
              .Wait();
          // Ends with the pool, or when the throttle's output yields no message.
          if (done || !released) {
            return;
          }
          {
            std::lock_guard lock(configurationsLock_);
            // Recorded before the handoff below, so a repeat offered while the publisher is still
            // busy is already dropped. It also has to come before the send, which moves the
            // message away.
            record->currentConfiguration = *released;
          }
          // The released channel is unbuffered, so this send waits for the publisher. Waiting on
          // the pool's end as well lets the routine finish when nobody receives any more.
          base::Select()
              .Recv(poolCtx.Done(), [&](std::optional<base::Unit>) { done = true; })
              .Send(updater, std::move(*released), [](bool) {})
              .Wait();
          if (done) {
            return;
          }
        }
      });
  return record;
}

// The records are copied under the lock and stopped outside it, so a listener that needs the lock
// to record a release is not held up meanwhile.
void Gate::Stop() {
  std::vector<std::shared_ptr<ProviderRecord>> records;
  {
    std::lock_guard lock(configurationsLock_);
    for (auto& [name, record] : configurations_) {
      records.push_back(record);
    }
  }
  for (auto& record : records) {
    record->throttle->Stop();
  }
}

}  // namespace quorvessa::distribution
