// Feeds arbitrary bytes to the watch-event framing and decoding of every kind, and to the
// object decoders: it must never crash, and a decoded event that carries an object carries it
// for one of the kinds that has one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clients/apiclient/readers.h"
#include "platform/clients/kubernetes/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using kubernetes::Kind;
  for (Kind kind : {Kind::Ingress, Kind::Service, Kind::Endpoints, Kind::Secret}) {
    (void)kubernetes::DecodeObject(kind, in);
  }
  apiclient::JSONObjectReader reader(1 << 16);
  auto objects = reader.Feed(in);
  if (!objects) {
    return 0;
  }
  for (const auto& text : *objects) {
    for (Kind kind : {Kind::Ingress, Kind::Service, Kind::Endpoints, Kind::Secret}) {
      auto ev = kubernetes::DecodeWatchEvent(kind, text);
      if (ev && ev->Item.has_value() !=
                    (ev->Type == "ADDED" || ev->Type == "MODIFIED" || ev->Type == "DELETED")) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
