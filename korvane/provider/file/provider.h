// Settings of the file provider, which reads the dynamic configuration from TOML files.
#pragma once

#include <string>

#include "korvane/provider/base_provider.h"

namespace korvane::provider::file {

struct Provider : BaseProvider {
  std::string Directory;
  std::string KorvaneFile;  // the static configuration file, set by the configuration fix-up
  bool operator==(const Provider&) const = default;
};
REFLECT(Provider, "file.Provider", REFLECT_EMBED(BaseProvider).Squash().Export(),
        REFLECT_FIELD(Directory)
            .Description("Load configuration from one or more .toml files in a directory")
            .Export(),
        REFLECT_FIELD(KorvaneFile));

}  // namespace korvane::provider::file

BASE_TYPE_NAME(korvane::provider::file::Provider, "*file.Provider");
