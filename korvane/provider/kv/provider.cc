/*
 * Turns the key tree of a store into configuration messages on a channel. Provide tests the
 * connection, starts watchKv on a copy of the provider when Watch is set, then builds and sends;
 * watchKv builds and sends again after each delivery. Both go through buildConfiguration, which
 * reads the store through kvClient, so the client has to be set first. Store errors met during a
 * build travel as StoreFailure exceptions; buildConfiguration turns them back into results, and
 * the retry loops then start a new attempt.
 */
#include "korvane/provider/kv/provider.h"

#include "korvane/job/backoff.h"
#include "korvane/log/log.h"
#include "korvane/provider/kv/layout.h"
#include "korvane/provider/label/label.h"
#include "korvane/safe/pool.h"
#include "korvane/safe/routine.h"
#include "korvane/types/client_tls.h"
#include "platform/base/context.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/kv/store.h"
#include "platform/tmpl/value.h"

namespace korvane::provider::kv {

namespace {

void notifyRetry(const base::Error& err, base::Duration wait) {
  log::Errorf("KV connection error: %+v, retrying in %s", err.Message(), wait);
}

// The template data: the resolved root as Prefix.
tmpl::Value templateObjects(std::string root) {
  return tmpl::NewRecord("struct { Prefix string }", {{"Prefix", tmpl::Value(std::move(root))}});
}

}  // namespace

void Provider::send(const base::Chan<types::ConfigMessage>& configurationChan,
                    types::Configuration configuration) const {
  configurationChan.Send(types::ConfigMessage{
      .ProviderName = storeType,
      .Configuration = std::make_shared<types::Configuration>(std::move(configuration))});
}

base::Error Provider::connectError(const base::Error& err) {
  return base::Errorf("failed to Connect to KV store: %v", err.Message());
}

base::Result<StorePtr> Provider::CreateStore() const {
  clients::kv::Config config;
  config.ConnectionTimeout = std::chrono::seconds(30);
  config.Bucket = "korvane";
  config.Username = Username;
  config.Password = Password;
  if (TLS) {
    auto tlsConfig = types::CreateHTTPTLSConfig(*TLS);
    if (!tlsConfig) {
      return tlsConfig.error();
    }
    config.TLS = std::move(*tlsConfig);
  }
  return clients::kv::NewStore(storeType, base::strings::Split(Endpoint, ","), config);
}

base::Status Provider::Provide(base::Chan<types::ConfigMessage> configurationChan,
                               safe::Pool& pool) const {
  // One watch routine for the provider's life: the first attempt that reaches the store starts
  // it, the later ones find it running.
  bool watchStarted = false;
  auto operation = [&]() -> base::Status {
    // An answer that the key is absent is a success; only an error fails the attempt.
    if (auto exists = kvClient->Exists(Prefix + "/" + std::string(kConnectionTestKey)); !exists) {
      return base::Errorf("failed to test KV store connection: %v", exists.error().Message());
    }
    if (Watch && !watchStarted) {
      // The flag lives outside operation and is set before Go, so a retry after a failed build
      // does not start a second routine.
      watchStarted = true;
      // The routine may outlive this call: it works on its own copy of the settings.
      auto self = std::make_shared<const Provider>(*this);
      // The copied provider shares the same kvClient. The routine runs beside the build below, so
      // its messages and the first one can arrive in either order.
      pool.Go([self, configurationChan](base::Chan<bool> stop) {
        if (auto st = self->watchKv(configurationChan, self->Prefix, stop); !st) {
          log::Errorf("Cannot watch KV store: %v", st.error().Message());
        }
      });
    }
    auto configuration = buildConfiguration();
    if (!configuration) {
      return configuration.error();
    }
    send(configurationChan, std::move(*configuration));
    return base::Ok();
  };
  job::BackOff backOff = job::NewBackOff(base::NewExponentialBackOff());
  return base::RetryNotify(safe::OperationWithRecover(operation), backOff, notifyRetry, pool.Ctx());
}

base::Status Provider::watchKv(base::Chan<types::ConfigMessage> configurationChan,
                               std::string_view /*prefix*/, base::Chan<bool> stop) const {
  // One attempt is one store watch. Ok ends the retry loop, so it is returned for stop alone; an
  // error leads to a wait and a fresh watch.
  auto operation = [&]() -> base::Status {
    // The store's own stop signal: the provider never raises it, but ends the store watch when
    // the attempt is over.
    auto [watchCtx, cancelWatch] = base::WithCancel(base::Background());
    // The destructor ends the store watch on every way out, exceptions included; without it, a
    // retry would leave the previous watch open.
    struct CancelOnExit {
      base::CancelFunc cancel;
      ~CancelOnExit() { cancel(); }
    } cancelOnExit{cancelWatch};
    auto events = kvClient->WatchTree(Prefix, watchCtx);
    if (!events) {
      return base::Errorf("failed to KV WatchTree: %v", events.error().Message());
    }
    while (true) {
      bool stopped = false;
      bool closed = false;
      // The delivered pairs are ignored: a delivery is just the signal to read the whole tree
      // again. An empty optional means the channel was closed.
      base::Select()
          .Recv(stop, [&](std::optional<bool>) { stopped = true; })
          .Recv(*events,
                [&](std::optional<std::vector<clients::kv::KVPair>> delivery) {
                  closed = !delivery.has_value();
                })
          .Wait();
      if (stopped) {
        return base::Ok();
      }
      if (closed) {
        return base::NewError("watchtree channel closed");
      }
      auto configuration = buildConfiguration();
      if (!configuration) {
        return configuration.error();
      }
      send(configurationChan, std::move(*configuration));
    }
  };
  job::BackOff backOff = job::NewBackOff(base::NewExponentialBackOff());
  return base::RetryNotify(safe::OperationWithRecover(operation), backOff, notifyRetry, stop);
}

base::Result<types::Configuration> Provider::buildConfiguration() const {
  std::string root;
  try {
    // Prefix is the fallback for a missing alias. An alias stored as "" is used as it is and makes
    // the root empty, so keys start at "/backends/".
    root = Reader(*this).get(Prefix, {Prefix, "/alias"});
  } catch (const StoreFailure& failure) {
    return failure.error();
  }
  // The paths below the root bring their own leading slash: "/other/" becomes "/other", then
  // "/other/frontends/".
  if (root.ends_with("/")) {
    root.pop_back();
  }

  base::Result<types::Configuration> configuration = base::NewError("no configuration");
  try {
    configuration = GetConfiguration(*this, "templates/kv.tmpl", funcMap(*this),
                                     templateObjects(std::move(root)));
  } catch (const StoreFailure& failure) {
    // Store errors are returned unchanged, so their kind survives; other exceptions get a message
    // around them.
    return failure.error();
  } catch (const std::exception& e) {
    return base::Errorf("error while getting the configuration: %v", e.what());
  }
  if (!configuration) {
    return configuration.error();
  }

  // Runs after decoding, when the backends are known. erase returns the next iterator, so the loop
  // must not advance again after it; a null frontend is dropped too.
  for (auto it = configuration->Frontends.begin(); it != configuration->Frontends.end();) {
    const bool known = it->second && configuration->Backends.contains(it->second->Backend);
    it = known ? std::next(it) : configuration->Frontends.erase(it);
  }
  return configuration;
}

namespace {

// Reads a key as it is, without the leading-slash rule of the readers.
base::Result<clients::kv::KVPair> getRaw(const Provider& p, const std::string& key) {
  return p.kvClient->Get(key);
}

// Whether the server's tags pass the constraints (no tags key: no tags).
bool checkConstraints(const Provider& p, const std::string& key) {
  auto pair = getRaw(p, key);
  std::string value;
  if (pair) {
    value = std::move(pair->Value);
  } else if (!pair.error().Is(clients::kv::ErrKeyNotFound)) {
    // Any other store error stops the build, since treating it as "no tags" could admit or drop a
    // server by accident.
    throw StoreFailure(pair.error());
  }
  auto tags = label::SplitAndTrimString(value, ",");
  auto [ok, failing] = p.MatchConstraints(tags);
  if (!ok) {
    if (failing) {
      log::Debugf("Constraint %v not matching with following tags: %v", failing->String(), value);
    }
    return false;
  }
  return true;
}

// Without a url key the server is left out and the build goes on; any other read error throws. The
// url is read first, so a server without one is not checked against the constraints.
bool serverFilter(const Provider& p, const std::string& serverKey) {
  const std::string key = serverKey + "/url";
  if (auto pair = getRaw(p, key); !pair) {
    log::Errorf("Failed to retrieve value for key %s: %s", key, pair.error().Message());
    if (pair.error().Is(clients::kv::ErrKeyNotFound)) {
      return false;
    }
    throw StoreFailure(pair.error());
  }
  return checkConstraints(p, serverKey + "/tags");
}

}  // namespace

// Keeps the order of the list and returns full keys, such as korvane/backends/b1/servers/s1.
// Throws StoreFailure on a store error, so callers outside buildConfiguration must catch it.
std::vector<std::string> Provider::listServers(std::string_view backend) const {
  std::vector<std::string> servers;
  for (auto& key : Reader(*this).list({std::string(backend), "/servers/"})) {
    if (serverFilter(*this, key)) {
      servers.push_back(std::move(key));
    }
  }
  return servers;
}

}  // namespace korvane::provider::kv
