// The key-value provider shared by the Consul, etcd, ZooKeeper and BoltDB providers, which embed
// this record: it opens the store client, reads the configuration tree below the prefix through
// the stored key-value template (layout.h holds the key readers and section builders), sends it,
// then watches the tree and sends the whole configuration again after every change.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/provider/base_provider.h"
#include "korvane/types/dynamic.h"
#include "platform/base/chan.h"
#include "platform/base/error.h"

namespace clients::kv {
class Store;
}  // namespace clients::kv

namespace korvane::safe {
class Pool;
}  // namespace korvane::safe

namespace korvane::provider::kv {

using StorePtr = std::shared_ptr<clients::kv::Store>;

// The key that the connection test asks after; no layout key has this name.
inline constexpr std::string_view kConnectionTestKey =
    "qmslkjdfmqlskdjfmqlksjazcueznbvbwzlkajzebvkwjdcqmlsfj";

struct Provider : BaseProvider {
  std::string Endpoint;  // comma-separated
  std::string Prefix;
  std::optional<types::ClientTLS> TLS;
  std::string Username;
  std::string Password;

  // Set by the variant: the store back-end's name ("consul", "etcd", "etcdv3", "zk",
  // "boltdb"), which is also the provider name of every message sent. Not configuration.
  std::string storeType;
  // The open client, set by the variant's Init; shared by every build and watch.
  StorePtr kvClient;

  bool operator==(const Provider&) const = default;

  void SetStoreType(std::string name) { storeType = std::move(name); }
  void SetKVClient(StorePtr client) { kvClient = std::move(client); }

  // Opens a client of back-end storeType on the endpoints (Endpoint split at every ","): 30 s
  // connection time-out, bucket "korvane", the client TLS when set, user name and password.
  base::Result<StorePtr> CreateStore() const;

  // Retries, under the engine's back-off, until one attempt has sent a configuration: test the
  // store connection, start the watch routine in `pool` (once: later attempts reuse it), build,
  // then send (blocking until the receiver takes it). Ends early with an error only when the
  // pool is cleaned up.
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool) const;

  // Watches Prefix and sends a fresh configuration after every delivery; a failed or ended
  // watch is opened again after the back-off. Returns once `stop` fires.
  base::Status watchKv(base::Chan<types::ConfigMessage> configurationChan, std::string_view prefix,
                       base::Chan<bool> stop) const;

  // Resolves the root (Prefix, or the alias stored at Prefix + "/alias", without one trailing
  // "/"), renders the key-value template (or Filename) with the store functions, and drops the
  // frontends whose backend is not defined.
  base::Result<types::Configuration> buildConfiguration() const;

  // The server keys below `backend` + "/servers/" that have a url and whose tags pass the
  // constraints.
  std::vector<std::string> listServers(std::string_view backend) const;

 protected:
  // The variants' Init: append the global constraints, open the store with `store` (the
  // variant's CreateStore) and keep the client; "failed to Connect to KV store: %v" otherwise.
  template <class Create>
  base::Status initStore(const types::Constraints& constraints, Create&& store) {
    if (auto st = BaseProvider::Init(constraints); !st) {
      return st;
    }
    auto client = store();
    if (!client) {
      return connectError(client.error());
    }
    kvClient = std::move(*client);
    return base::Ok();
  }

 private:
  // Blocks until the receiver takes the message (or the channel is closed).
  void send(const base::Chan<types::ConfigMessage>& configurationChan,
            types::Configuration configuration) const;
  static base::Error connectError(const base::Error& err);
};
REFLECT(Provider, "kv.Provider", REFLECT_EMBED(BaseProvider).Squash().Export(),
        REFLECT_FIELD(Endpoint).Description("Comma separated server endpoints"),
        REFLECT_FIELD(Prefix).Description("Prefix used for KV store").Export(),
        REFLECT_FIELD(TLS).Description("Enable TLS support").Export(),
        REFLECT_FIELD(Username).Description("KV Username"),
        REFLECT_FIELD(Password).Description("KV Password").Credential());

}  // namespace korvane::provider::kv

BASE_TYPE_NAME(korvane::provider::kv::Provider, "*kv.Provider");
