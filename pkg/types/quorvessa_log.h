// Log settings of the command line: where the engine's log goes, its format, and the levels of
// the engine, ACME and cluster-internal logs. The command line's log set-up reads them.
#pragma once

#include <string>

#include "korvane/types/static.h"
#include "platform/reflect/reflect.h"

namespace quorvessa::types {

// The engine's KorvaneLog (FilePath, JSON "file"; Format, JSON "format") is embedded: its two
// fields are flags of the log section itself.
struct QuorvessaLog : korvane::types::KorvaneLog {
  std::string Korvane;
  std::string ACME;
  std::string Cluster;
  bool operator==(const QuorvessaLog&) const = default;
};
REFLECT(QuorvessaLog, "types.QuorvessaLog", REFLECT_EMBED(korvane::types::KorvaneLog),
        REFLECT_FIELD(Korvane).Description("Log level set to Korvane logs"),
        REFLECT_FIELD(ACME).Description("Log level set to ACME logs"),
        REFLECT_FIELD(Cluster).Description("Log level set to the cluster internal logs"));

}  // namespace quorvessa::types
