// The file provider: the dynamic configuration from TOML files on the local disk (one file, the
// ".toml" and ".tmpl" files of a directory tree, or the static configuration file itself),
// sent under the name "file" and, with Watch on, again after every change in the watched
// folder. The provider aggregator runs it for the static configuration's file section; the
// engine harness for its dynamic-configuration file.
#pragma once

#include <string>

#include "korvane/provider/base_provider.h"
#include "korvane/types/dynamic.h"
#include "platform/base/chan.h"

namespace korvane::safe {
class Pool;
}  // namespace korvane::safe

namespace korvane::provider::file {

struct Provider : BaseProvider {
  std::string Directory;
  std::string KorvaneFile;  // the static configuration file, set by the configuration fix-up
  bool operator==(const Provider&) const = default;

  // The configuration of the first source set: Directory (every ".toml" and ".tmpl" file of
  // the tree rendered as a template), else Filename (rendered), else KorvaneFile (plain TOML).
  base::Result<types::Configuration> BuildConfiguration() const;

  // Builds the configuration (its error is returned and nothing is sent). Without Watch, sends
  // it before returning. With Watch, watches the source's folder (not its sub-folders) and
  // returns; a routine of `pool` sends the configuration first and then a new one after each
  // change that counts: any change of the folder in directory mode, else one of the file's own
  // name (a rename onto it included). The routine ends when the pool stops it.
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool) const;

  // The source that BuildConfiguration reads: Directory, Filename or KorvaneFile.
  const std::string& source() const;
};
REFLECT(Provider, "file.Provider", REFLECT_EMBED(BaseProvider).Squash().Export(),
        REFLECT_FIELD(Directory)
            .Description("Load configuration from one or more .toml files in a directory")
            .Export(),
        REFLECT_FIELD(KorvaneFile));

}  // namespace korvane::provider::file

BASE_TYPE_NAME(korvane::provider::file::Provider, "*file.Provider");
