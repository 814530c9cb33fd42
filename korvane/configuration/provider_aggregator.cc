#include "korvane/configuration/provider_aggregator.h"

#include "korvane/log/log.h"
#include "korvane/provider/kv/store_provider.h"
#include "korvane/safe/routine.h"
#include "platform/base/waitgroup.h"

namespace korvane::configuration {

namespace {

// The key-value store sections run through the store adapter; the others through their section.
template <class Settings>
std::shared_ptr<provider::Provider> newProvider(const Settings& settings) {
  if constexpr (std::is_base_of_v<provider::kv::Provider, Settings>) {
    return std::make_shared<provider::kv::StoreProvider<Settings>>(settings);
  } else {
    return std::make_shared<SectionProvider<Settings>>(settings);
  }
}

template <class Settings>
void addSection(ProviderAggregator& aggregator, const std::optional<Settings>& section) {
  if (!section) {
    return;
  }
  auto p = newProvider(*section);
  if (auto st = aggregator.AddProvider(p); !st) {
    log::Errorf("Error initializing provider %s: %v", p->TypeName(), st.error());
  }
}

}  // namespace

std::shared_ptr<ProviderAggregator> NewProviderAggregator(
    const GlobalConfiguration& globalConfiguration) {
  const GlobalConfiguration& c = globalConfiguration;
  auto aggregator = std::make_shared<ProviderAggregator>();
  aggregator->constraints = c.Constraints;
  addSection(*aggregator, c.Docker);
  addSection(*aggregator, c.Marathon);
  addSection(*aggregator, c.File);
  if (c.Rest) {
    auto rest = std::make_shared<provider::rest::LiveProvider>(*c.Rest);
    if (auto st = aggregator->AddProvider(rest); !st) {
      log::Errorf("Error initializing provider %s: %v", rest->TypeName(), st.error());
    } else {
      aggregator->rest = std::move(rest);
    }
  }
  addSection(*aggregator, c.Consul);
  addSection(*aggregator, c.ConsulCatalog);
  addSection(*aggregator, c.Etcd);
  addSection(*aggregator, c.Zookeeper);
  addSection(*aggregator, c.Boltdb);
  addSection(*aggregator, c.Kubernetes);
  addSection(*aggregator, c.Mesos);
  addSection(*aggregator, c.Eureka);
  addSection(*aggregator, c.ECS);
  addSection(*aggregator, c.Rancher);
  addSection(*aggregator, c.DynamoDB);
  addSection(*aggregator, c.ServiceFabric);
  return aggregator;
}

base::Status ProviderAggregator::AddProvider(std::shared_ptr<provider::Provider> p) {
  if (auto st = p->Init(constraints); !st) {
    return st;
  }
  providers.push_back(std::move(p));
  return base::Ok();
}

void ProviderAggregator::Close() {
  for (const auto& p : providers) {
    if (auto* holder = dynamic_cast<provider::kv::StoreHolder*>(p.get())) {
      holder->CloseStore();
    }
  }
}

base::Status ProviderAggregator::Init(const types::Constraints& /*constraints*/) {
  return base::Ok();
}

void logProviderStart(const provider::Provider& p) {
  // %T of the provider is its TypeName(): the dynamic type is known only at run time.
  std::string jsonConf;
  if (auto settings = p.MaskedSettings(); settings) {
    jsonConf = std::move(*settings);
  } else {
    log::Debugf("Unable to marshal provider conf %s with error: %v", p.TypeName(),
                settings.error());
  }
  log::Infof("Starting provider %s %s", p.TypeName(), jsonConf);
}

base::Status ProviderAggregator::Provide(base::Chan<types::ConfigMessage> configurationChan,
                                         safe::Pool& pool) {
  // Each Provide holds the pool by reference: they are all waited for before this returns, so
  // that the caller's join of this routine covers them.
  base::WaitGroup running;
  for (const auto& p : providers) {
    logProviderStart(*p);
    running.Add(1);
    bool started = safe::StartThread([p, configurationChan, &pool, &running] {
      safe::RunProtected(
          [&] {
            if (auto st = p->Provide(configurationChan, pool); !st) {
              log::Errorf("Error starting provider %s: %v", p->TypeName(), st.error());
            }
          },
          safe::defaultRecoverRoutine);
      running.Done();
    });
    if (!started) {
      running.Done();
    }
  }
  running.Wait();
  return base::Ok();
}

}  // namespace korvane::configuration
