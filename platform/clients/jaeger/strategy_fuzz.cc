// Sampling strategies from arbitrary bytes, as a sampling server could answer: never a crash,
// and a sampler made from one decides without failing.
#include <cstdint>
#include <string_view>

#include "platform/clients/jaeger/sampler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(1));
  auto s = clients::jaeger::SamplerFromStrategy(in, clock);
  if (!s) {
    return 0;
  }
  for (uint64_t low : {uint64_t{1}, uint64_t{0x7fffffffffffffff}, ~uint64_t{0}}) {
    (void)(*s)->Decide(clients::tracer::TraceID{0, low}, "op");
    (void)(*s)->Decide(clients::tracer::TraceID{0, low}, std::string_view(in).substr(0, 16));
  }
  return 0;
}
