// Settings of the Consul catalog provider.
#pragma once

#include <optional>
#include <string>

#include "korvane/provider/base_provider.h"
#include "korvane/types/dynamic.h"

namespace korvane::provider::consulcatalog {

struct Provider : BaseProvider {
  std::string Endpoint;  // host:port
  std::string Domain;
  bool Stale = false;
  bool ExposedByDefault = false;
  std::string Prefix;
  bool StrictChecks = false;
  std::string FrontEndRule;  // a text template
  std::optional<types::ClientTLS> TLS;
  bool operator==(const Provider&) const = default;
};
REFLECT(Provider, "consulcatalog.Provider", REFLECT_EMBED(BaseProvider).Squash().Export(),
        REFLECT_FIELD(Endpoint).Description("Consul server endpoint"),
        REFLECT_FIELD(Domain).Description("Default domain used"),
        REFLECT_FIELD(Stale).Description("Use stale consistency for catalog reads").Export(),
        REFLECT_FIELD(ExposedByDefault).Description("Expose Consul services by default").Export(),
        REFLECT_FIELD(Prefix).Description("Prefix used for Consul catalog tags").Export(),
        REFLECT_FIELD(StrictChecks)
            .Description("Keep a Consul node only if all checks status are passing")
            .Export(),
        REFLECT_FIELD(FrontEndRule).Description("Frontend rule used for Consul services").Export(),
        REFLECT_FIELD(TLS).Description("Enable TLS support").Export());

}  // namespace korvane::provider::consulcatalog

BASE_TYPE_NAME(korvane::provider::consulcatalog::Provider, "*consulcatalog.Provider");
