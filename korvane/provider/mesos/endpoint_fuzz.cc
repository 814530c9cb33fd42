// The Endpoint parser, and a state document through the task records and the version-2 build,
// over any input: each gives a result or an error, never more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvane/log/log.h"
#include "korvane/provider/mesos/provider.h"
#include "platform/clients/mesos/detector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvane::log::SetLevel(korvane::log::Level::kPanic);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace korvane::provider::mesos;
  MasterSources sources = parseEndpoint(in);
  if (!sources.ZkURL.empty()) {
    (void)mesos::ParseZkURL(sources.ZkURL);
  }
  if (auto state = mesos::DecodeState(in)) {
    Provider p;
    p.ExposedByDefault = true;
    p.IPSources = "host,mesos,docker,netinfo";
    (void)p.buildConfiguration(taskRecords(*state));
  }
  return 0;
}
