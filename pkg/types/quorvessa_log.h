// Log settings of the command line: where the engine's log goes, its format, and the levels of
// the engine, ACME and cluster-internal logs. The command line's log set-up reads them.
#pragma once

#include <string>

namespace quorvessa::types {

struct QuorvessaLog {
  // The two fields of the engine's KorvaneLog record, which this section embeds.
  std::string FilePath;  // "Korvane log file path. Stdout is used when omitted or empty"
  std::string Format;    // "Korvane log format: json | common"

  std::string Korvane;  // "Log level set to Korvane logs"
  std::string ACME;     // "Log level set to ACME logs"
  std::string Cluster;  // "Log level set to the cluster internal logs"
};

}  // namespace quorvessa::types
