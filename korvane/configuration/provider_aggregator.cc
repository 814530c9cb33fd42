#include "korvane/configuration/provider_aggregator.h"

#include "korvane/configuration/providers.h"
#include "korvane/log/log.h"
#include "korvane/provider/kv/store_provider.h"
#include "korvane/safe/routine.h"
#include "platform/base/waitgroup.h"
#include "platform/reflect/reflect.h"

namespace korvane::configuration {

std::shared_ptr<ProviderAggregator> NewProviderAggregator(
    const GlobalConfiguration& globalConfiguration) {
  auto aggregator = std::make_shared<ProviderAggregator>();
  aggregator->constraints = globalConfiguration.Constraints;
  const auto configuration = reflect::ValueOf(globalConfiguration);
  for (const auto& entry : Providers().Entries()) {
    // Each registered section is an optional field of this record (the aggregator's tests build
    // every one of them).
    auto section = configuration.FieldByName(entry.section);
    if (!section || section->GetKind() != reflect::Kind::kOptional || !section->Has()) {
      continue;
    }
    auto settings = section->Elem();
    if (*settings.Type().cpp != *entry.settings) {
      continue;
    }
    auto p = entry.make(settings.Ptr());
    if (auto st = aggregator->AddProvider(p); !st) {
      log::Errorf("Error initializing provider %s: %v", p->TypeName(), st.error());
      continue;
    }
    if (auto rest = std::dynamic_pointer_cast<provider::rest::LiveProvider>(p)) {
      aggregator->rest = std::move(rest);
    }
  }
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
