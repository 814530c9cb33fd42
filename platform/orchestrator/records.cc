/*
 * Makes and checks identifiers and names, and finds the table, meta and name of a v1::Object by
 * switching on the kind it holds. No function keeps state between calls; MutableMetaOf and
 * RevokeCertificates work on records the caller owns. The switches must agree with one another: a
 * new kind needs its case in TableOf, TableName, MetaOf and MutableMetaOf, and in NamedTable and
 * NameOf if its names are unique. A kind left out falls to the default and is treated like an
 * empty object.
 */
#include "platform/orchestrator/records.h"

#include <openssl/rand.h>

#include <algorithm>

#include "platform/base/fmt.h"
#include "platform/base/panic.h"
#include "platform/base/utf8.h"
#include "platform/orchestrator/status.h"

namespace qvorch {

std::string NewID() {
  unsigned char raw[16];
  // RAND_bytes returns 1 only on success. On any other result raw holds no usable randomness, so
  // no ID is made from it.
  if (RAND_bytes(raw, sizeof raw) != 1) {
    throw base::Panic("qvorch: the random source failed");
  }
  unsigned __int128 n = 0;
  // The first byte ends up most significant; sixteen shifts of 8 bits fill the 128 bits exactly.
  for (unsigned char b : raw) {
    n = (n << 8) | b;
  }
  // 36^25 > 2^128, so 25 digits hold every value.
  std::string id(kIDLength, '0');
  // Digits come out least significant first, so the string is filled from its right end. Places
  // not needed stay '0', which keeps the length fixed: n = 37 would give 23 zeros and then "11".
  // Testing i before the decrement lets the unsigned index reach 0 without wrapping.
  for (size_t i = kIDLength; i-- > 0;) {
    id[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[static_cast<int>(n % 36)];
    n /= 36;
  }
  return id;
}

base::Status ValidateID(std::string_view id) {
  if (id.empty() || id.size() > 64) {
    return StatusError(Code::kInvalidArgument, base::Sprintf("invalid ID %q", id));
  }
  // Leaving out '/' keeps an ID to a single segment of a store key; "a/b" is refused here.
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return StatusError(Code::kInvalidArgument, base::Sprintf("invalid ID %q", id));
    }
  }
  return base::Ok();
}

base::Status ValidateName(std::string_view name) {
  if (name.empty()) {
    return StatusError(Code::kInvalidArgument, "a name is required");
  }
  // The limit counts bytes, not characters: 200 letters of two bytes each make 400 and are
  // refused.
  if (name.size() > kMaxNameLength) {
    return StatusError(Code::kInvalidArgument,
                       base::Sprintf("name %q is longer than %d bytes", name, kMaxNameLength));
  }
  if (!base::utf8::Valid(name)) {
    return StatusError(Code::kInvalidArgument, base::Sprintf("name %q is not valid UTF-8", name));
  }
  // The bytes must be read as unsigned: where char is signed, those from 0x80 up would be
  // negative, fall below 0x20 and refuse every non-ASCII name. Checking byte by byte is enough,
  // since UTF-8 builds its multi-byte characters only from bytes of 0x80 and above.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      return StatusError(Code::kInvalidArgument,
                         base::Sprintf("name %q holds a control character", name));
    }
  }
  return base::Ok();
}

v1::Table TableOf(const v1::Object& obj) {
  switch (obj.kind_case()) {
    case v1::Object::kNode:
      return v1::NODES;
    case v1::Object::kService:
      return v1::SERVICES;
    case v1::Object::kTask:
      return v1::TASKS;
    case v1::Object::kConfig:
      return v1::CONFIGS;
    case v1::Object::kSecret:
      return v1::SECRETS;
    case v1::Object::kCluster:
      return v1::CLUSTERS;
    default:
      return v1::TABLE_UNSPECIFIED;
  }
}

std::string_view TableName(v1::Table table) {
  switch (table) {
    case v1::NODES:
      return "nodes";
    case v1::SERVICES:
      return "services";
    case v1::TASKS:
      return "tasks";
    case v1::CONFIGS:
      return "configs";
    case v1::SECRETS:
      return "secrets";
    case v1::CLUSTERS:
      return "clusters";
    default:
      return "";
  }
}

// Drops the last letter of the table's name, "nodes" to "node", so each table name must be a
// plural that only adds an "s".
std::string_view KindName(v1::Table table) {
  std::string_view t = TableName(table);
  return t.empty() ? "object" : t.substr(0, t.size() - 1);
}

// Must list the same kinds as NameOf, which returns an empty name for the others.
bool NamedTable(v1::Table table) {
  return table == v1::SERVICES || table == v1::CONFIGS || table == v1::SECRETS;
}

const v1::Meta* MetaOf(const v1::Object& obj) {
  switch (obj.kind_case()) {
    case v1::Object::kNode:
      return &obj.node().meta();
    case v1::Object::kService:
      return &obj.service().meta();
    case v1::Object::kTask:
      return &obj.task().meta();
    case v1::Object::kConfig:
      return &obj.config().meta();
    case v1::Object::kSecret:
      return &obj.secret().meta();
    case v1::Object::kCluster:
      return &obj.cluster().meta();
    default:
      return nullptr;
  }
}

// Creates the meta if the object has none yet. The switch comes first because calling
// mutable_node() on an object that holds another kind would clear that kind and turn it into an
// empty node.
v1::Meta* MutableMetaOf(v1::Object& obj) {
  switch (obj.kind_case()) {
    case v1::Object::kNode:
      return obj.mutable_node()->mutable_meta();
    case v1::Object::kService:
      return obj.mutable_service()->mutable_meta();
    case v1::Object::kTask:
      return obj.mutable_task()->mutable_meta();
    case v1::Object::kConfig:
      return obj.mutable_config()->mutable_meta();
    case v1::Object::kSecret:
      return obj.mutable_secret()->mutable_meta();
    case v1::Object::kCluster:
      return obj.mutable_cluster()->mutable_meta();
    default:
      return nullptr;
  }
}

// The view points into obj, so it must not outlive the object or a change to its name.
std::string_view NameOf(const v1::Object& obj) {
  switch (obj.kind_case()) {
    case v1::Object::kService:
      return obj.service().spec().annotations().name();
    case v1::Object::kConfig:
      return obj.config().spec().annotations().name();
    case v1::Object::kSecret:
      return obj.secret().spec().annotations().name();
    default:
      return "";
  }
}

// With spec_changed_after 5 and version 9, reads at 6 to 9 are in sequence. A read at 5 predates
// the spec's last write, and 10 is a version the record has not reached.
bool SpecInSequence(const v1::Meta& now, int64_t version) {
  return version > now.spec_changed_after() && version <= now.version();
}

bool RevokeCertificates(v1::Cluster& cluster, const v1::Node& node) {
  bool added = false;
  // The list is searched again for each serial, so one that occurs twice on the node is added
  // once. With "a" revoked, a current serial "b" and superseded "a" and "b", only "b" is added and
  // the result is true; a second call returns false. A node without a serial adds nothing.
  auto revoke = [&](const std::string& serial) {
    const auto& revoked = cluster.revoked_serials();
    if (!serial.empty() && std::find(revoked.begin(), revoked.end(), serial) == revoked.end()) {
      cluster.add_revoked_serials(serial);
      added = true;
    }
  };
  revoke(node.cert_serial());
  for (const auto& serial : node.superseded_serials()) {
    revoke(serial);
  }
  return added;
}

google::protobuf::Timestamp ToTimestamp(base::Time t) {
  google::protobuf::Timestamp ts;
  auto ns = t.time_since_epoch().count();
  // 1,500,000,000 ns becomes 1 second and 500,000,000 nanos; the remainder stays under a billion
  // and so fits an int32.
  ts.set_seconds(ns / 1000000000);
  ts.set_nanos(static_cast<int32_t>(ns % 1000000000));
  return ts;
}

base::Time FromTimestamp(const google::protobuf::Timestamp& ts) {
  return base::UnixTime(ts.seconds(), ts.nanos());
}

std::string_view TaskStateName(v1::TaskState state) {
  if (!v1::TaskState_IsValid(state)) {
    return "UNKNOWN";
  }
  return v1::TaskState_Name(state);
}

std::string_view UpdateStateName(v1::UpdateStatus::State state) {
  // Indexed by the enum's number, so the order must follow the numbering in the proto. A state
  // added there without an entry here reads as "unknown".
  static constexpr std::string_view kNames[] = {
      "unknown",         "updating",          "paused", "completed", "rollback-started",
      "rollback-paused", "rollback-completed"};
  int i = static_cast<int>(state);
  if (i < 0 || i >= static_cast<int>(std::size(kNames))) {
    return "unknown";
  }
  return kNames[i];
}

}  // namespace qvorch
