// The state document, master record and ZooKeeper URL decoders over any input: each either
// decodes or fails, never more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clients/mesos/detector.h"
#include "platform/clients/mesos/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto state = mesos::DecodeState(in)) {
    (void)mesos::PIDHost(state->Leader);
    for (const auto& s : state->Slaves) {
      (void)mesos::PIDHost(s.PID);
    }
  }
  (void)mesos::DecodeMasterInfo(in);
  (void)mesos::ParseZkURL(in);
  return 0;
}
