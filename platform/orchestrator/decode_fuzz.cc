// Placement constraints come from service specifications and stored values from the etcd data
// directory: any bytes must give a value or an error.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/orchestrator/codec.h"
#include "platform/orchestrator/constraint.h"
#include "platform/orchestrator/seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Text fields with invalid UTF-8 are refused, with a line on stderr for each: keep it quiet.
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  if (size == 0) {
    return 0;
  }
  // The first byte picks the decoder: 0 the constraint parser, 1-6 a table.
  const int which = data[0] % 7;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (which == 0) {
    auto c = qvorch::ParseConstraint(rest);
    if (c) {
      qvorch::v1::Node node;
      node.mutable_spec()->mutable_annotations()->mutable_labels()->insert({"a", "b"});
      (void)qvorch::Matches(*c, node);
    }
    return 0;
  }
  static const std::string dek(32, 'k');
  auto table = static_cast<qvorch::v1::Table>(which);
  std::string key = qvorch::ObjectKey(table, "fuzz");
  // Stored values are sealed: the bytes are sealed first, so that the record decoders see them.
  auto sealed = qvorch::Seal(dek, key, rest);
  if (!sealed) {
    return 0;
  }
  auto obj = qvorch::DecodeValue(dek, table, key, *sealed, 1);
  (void)qvorch::DecodeValue(dek, table, key, rest, 1);
  if (obj) {
    (void)qvorch::EncodeValue(dek, key, *obj);
  }
  return 0;
}
