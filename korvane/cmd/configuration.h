// The proxy engine's command configuration, the default sections that a section switched on
// without values takes, and the signal-cancelled context every command runs under. The command
// line builds on these.
#pragma once

#include <string>

#include "korvane/configuration/configuration.h"
#include "platform/base/context.h"
#include "platform/reflect/reflect.h"

namespace korvane::cmd {

// The static configuration at the top level of every source, and the file it was read from.
// SetEffectiveConfiguration, InitACMEProvider and ValidateConfiguration are those of the
// embedded GlobalConfiguration.
struct KorvaneConfiguration : configuration::GlobalConfiguration {
  std::string ConfigFile;
  bool operator==(const KorvaneConfiguration&) const = default;
};
REFLECT(KorvaneConfiguration, "cmd.KorvaneConfiguration",
        REFLECT_EMBED(configuration::GlobalConfiguration).Squash().Export(),
        REFLECT_FIELD(ConfigFile)
            .Description("Configuration file to use (TOML).")
            .Short('c')
            .Export());

// Every section but ACME, Cluster and ServiceFabric present with its default values; every
// other field zero. Fresh records on every call.
KorvaneConfiguration NewKorvaneDefaultPointersConfiguration();

// A child of `parent` cancelled by the first SIGINT or SIGTERM the process receives; from then
// on those signals no longer end the process, and later ones are ignored.
base::Context ContextWithSignal(const base::Context& parent);

}  // namespace korvane::cmd
