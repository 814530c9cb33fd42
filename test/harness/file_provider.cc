/*
 * Feeds a TOML file's configuration into the engine's channel from a pool routine. Each turn reads
 * the file, sends the result and then waits for a reload request or the pool's stop.
 */
#include "test/harness/file_provider.h"

#include "korvane/log/log.h"
#include "korvane/safe/pool.h"
#include "platform/base/file.h"
#include "platform/base/fmt.h"
#include "platform/reflect/toml.h"

namespace test::harness {

namespace {

namespace log = korvane::log;
using korvane::types::ConfigMessage;
using korvane::types::Configuration;

base::Result<std::shared_ptr<Configuration>> readConfiguration(const std::string& filename) {
  auto content = base::ReadFile(filename);
  if (!content) {
    return std::unexpected(content.error());
  }
  auto config = std::make_shared<Configuration>();
  if (auto st = reflect::UnmarshalTOML(*content, *config); !st) {
    return base::Errorf("%s: %v", filename, st.error());
  }
  return config;
}

}  // namespace

base::Status FileProvider::Provide(base::Chan<ConfigMessage> configurationChan,
                                   korvane::safe::Pool& pool) {
  // Captures copies, as the routine runs on after Provide returns. Ok therefore says nothing about
  // whether the file could be read.
  pool.Go([filename = filename_, reload = reload_, configurationChan](base::Chan<bool> stop) {
    while (true) {
      if (auto config = readConfiguration(filename); !config) {
        // A failed read goes on to the wait below, so a later reload can pick up the mended file.
        log::Errorf("Error reading the dynamic configuration: %v", config.error());
      } else {
        bool stopped = false;
        // Waiting on stop as well lets the pool end while nobody takes the message.
        base::Select()
            .Send(configurationChan, ConfigMessage{"harness", std::move(*config)},
                  [&](bool sent) { stopped = !sent; })
            .Recv(stop, [&](std::optional<bool>) { stopped = true; })
            .Wait();
        if (stopped) {
          return;
        }
      }
      // Stays false on stop and on a closed reload channel; either ends the routine.
      bool again = false;
      base::Select()
          .Recv(reload, [&](std::optional<int> v) { again = v.has_value(); })
          .Recv(stop, [](std::optional<bool>) {})
          .Wait();
      if (!again) {
        return;
      }
      log::Infof("Reading %s again", filename);
    }
  });
  return base::Ok();
}

base::Result<std::string> FileProvider::MaskedSettings() const {
  return base::Sprintf("{\"Filename\":%q}", filename_);
}

}  // namespace test::harness
