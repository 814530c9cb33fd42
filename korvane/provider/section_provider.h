// A provider section as a provider: Init appends the constraints of the template-driven
// providers, Provide is the one of the provider at work on the section (LiveOf) where it has
// one, TypeName and MaskedSettings come from the section's record.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "korvane/provider/provider.h"
#include "korvane/provider/registry.h"
#include "korvane/provider/settings/settings.h"
#include "platform/reflect/json.h"

namespace korvane::provider {

template <class Settings>
class SectionProvider final : public Provider {
 public:
  using Live = typename LiveOf<Settings>::type;

  explicit SectionProvider(Settings settings) : live_{std::move(settings)} {}
  base::Status Init(const types::Constraints& constraints) override {
    if constexpr (std::is_base_of_v<BaseProvider, Live>) {
      return live_.Init(constraints);
    } else {
      return base::Ok();
    }
  }
  // SEAM: the watch of the providers without a Provide of their own (korvane/provider/<name>)
  // is not built yet; starting such a section reports that, and the server runs on without its
  // configurations.
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan,
                       safe::Pool& pool) override {
    if constexpr (requires { live_.Provide(configurationChan, pool); }) {
      return live_.Provide(std::move(configurationChan), pool);
    } else {
      return base::Errorf("provider %s is not available in this build", TypeName());
    }
  }
  std::string TypeName() const override { return base::TypeName<Settings>::Get(); }
  base::Result<std::string> MaskedSettings() const override {
    return reflect::MarshalJSON(settings(), reflect::JSONOptions{.maskCredentials = true});
  }
  const Settings& settings() const { return live_; }

 private:
  Live live_;
};

// Adds section `section`, whose record is Settings, as a SectionProvider.
template <class Settings>
void AddSection(Registry& registry, std::string section) {
  registry.Add<Settings>(std::move(section), [](const Settings& settings) {
    return std::make_shared<SectionProvider<Settings>>(settings);
  });
}

}  // namespace korvane::provider
