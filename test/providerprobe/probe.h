// korvane-probe: runs one container-platform or orchestrator provider alone, as the engine would
// start it, and prints what it sends; shows a provider section's effective settings with the
// credentials masked; prints a stored template. Black-box tests and operators reproducing a
// provider's output use it against the fake platform API or a real peer.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/configuration/configuration.h"
#include "korvane/provider/provider.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace test::providerprobe {

using korvane::configuration::GlobalConfiguration;

// The provider sections the probe knows, as the static configuration names them.
const std::vector<std::string>& SectionNames();

// The static configuration read from `file` as the engine reads it (a section named by a table
// is switched on with its default content, the file's values laid over), then each "flag=value"
// of `sets` as a command-line option ("docker.endpoint=tcp://127.0.0.1:2375"), then the
// effective-configuration step.
base::Result<GlobalConfiguration> LoadSettings(const std::string& file,
                                               const std::vector<std::string>& sets);

// The present provider sections as one indented JSON object keyed by section name, every
// credential written as "xxxx".
base::Result<std::string> SettingsJSON(const GlobalConfiguration& config);

// A built provider for its section of the configuration.
using Factory = std::function<base::Result<std::unique_ptr<korvane::provider::Provider>>(
    const GlobalConfiguration& config)>;
// Makes a provider known to the probe; providers register themselves once they are built.
void RegisterProvider(std::string section, Factory factory);

// One message as the probe prints it: {"ProviderName": ..., "Configuration": <JSON or null>},
// with `showTLS` also "TLS": [{"entryPoints", "certFile", "keyFileSHA256"}] (never the key).
base::Result<std::string> MessageJSON(const korvane::types::ConfigMessage& message, bool showTLS);

struct RunOptions {
  int Messages = 1;
  base::Duration Timeout = std::chrono::seconds(30);
  bool ShowTLS = false;
};

// Init (no global constraints) and Provide of the one provider section present, each message
// printed on `out` as a line, until `Messages` arrived or `Timeout` passed; then the pool stops.
// The exit status: 0 when every wanted message arrived, 1 otherwise (the reason on `err`).
int Run(const GlobalConfiguration& config, const RunOptions& options, std::ostream& out,
        std::ostream& err);

// The command line: run, settings, asset. Returns the exit status.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace test::providerprobe
