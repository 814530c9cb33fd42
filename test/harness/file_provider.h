// The engine harness's provider: the dynamic configuration of one TOML file (the file
// provider's format), sent when the provider starts and again each time its reload channel
// receives a value. A harness for tests, benchmarks and demonstrations, not a product provider.
#pragma once

#include <string>

#include "korvane/provider/provider.h"
#include "platform/base/chan.h"

namespace test::harness {

class FileProvider final : public korvane::provider::Provider {
 public:
  // Messages carry the provider name "harness".
  FileProvider(std::string filename, base::Chan<int> reload)
      : filename_(std::move(filename)), reload_(std::move(reload)) {}

  base::Status Init(const korvane::types::Constraints&) override { return base::Ok(); }
  // Reads the file in a routine of `pool` and sends it, then again after every reload request
  // until the pool stops. A file that cannot be read or decoded is logged and not sent: the
  // configuration in force stays.
  base::Status Provide(base::Chan<korvane::types::ConfigMessage> configurationChan,
                       korvane::safe::Pool& pool) override;
  std::string TypeName() const override { return "*harness.Provider"; }
  base::Result<std::string> MaskedSettings() const override;

 private:
  std::string filename_;
  base::Chan<int> reload_;
};

}  // namespace test::harness
