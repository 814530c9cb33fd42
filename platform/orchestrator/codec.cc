/*
 * Builds and splits the store's etcd keys and turns objects into stored bytes and back. A write
 * goes through EncodeValue, which drops the version, serializes the record held inside the Object
 * and seals the bytes under the DEK and the object's key. A read goes through DecodeValue, which
 * opens the bytes with the same key, parses them by table and sets the version its caller passes
 * in. The bytes don't say which record type they hold, so the table, which ParseObjectKey can
 * recover from a key, decides that.
 */
#include "platform/orchestrator/codec.h"

#include "platform/base/fmt.h"
#include "platform/orchestrator/seal.h"
#include "platform/orchestrator/status.h"

namespace qvorch {

namespace {

// ParseObjectKey knows a table only through this list: the keys of a table left out here would
// count as no object keys at all.
constexpr v1::Table kTables[] = {v1::NODES,   v1::SERVICES, v1::TASKS,
                                 v1::CONFIGS, v1::SECRETS,  v1::CLUSTERS};

template <class T>
base::Result<v1::Object> Parse(std::string_view bytes) {
  T rec;
  if (!rec.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return base::NewError("not a valid record");
  }
  return Wrap(std::move(rec));
}

}  // namespace

std::string ObjectKey(v1::Table table, std::string_view id) {
  return base::Sprintf("%s%s/%s", kKeyRoot, TableName(table), id);
}

std::string TablePrefix(v1::Table table) {
  return base::Sprintf("%s%s/", kKeyRoot, TableName(table));
}

std::string NameKey(v1::Table table, std::string_view name) {
  return base::Sprintf("%snames/%s/%s", kKeyRoot, TableName(table), name);
}

// Exactly one slash may follow the root, with an ID behind it. "/qvorch/v1/names/t/web" leaves
// "names/t/web", whose second slash rules it out, so a name key is never taken for an object.
std::optional<std::pair<v1::Table, std::string>> ParseObjectKey(std::string_view key) {
  if (!key.starts_with(kKeyRoot)) {
    return std::nullopt;
  }
  key.remove_prefix(kKeyRoot.size());
  size_t slash = key.find('/');
  if (slash == std::string_view::npos || slash + 1 == key.size() ||
      key.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view table = key.substr(0, slash);
  for (v1::Table t : kTables) {
    if (TableName(t) == table) {
      return std::make_pair(t, std::string(key.substr(slash + 1)));
    }
  }
  return std::nullopt;
}

// Goes by the name instead of a list, so a table that gains a name is sealed with no change here.
bool SealedTable(v1::Table table) { return !TableName(table).empty(); }

base::Result<std::string> EncodeValue(std::string_view dek, std::string_view key,
                                      const v1::Object& obj) {
  v1::Object copy = obj;
  v1::Meta* meta = MutableMetaOf(copy);
  if (meta == nullptr) {
    return StatusError(Code::kInvalidArgument, "empty object");
  }
  meta->clear_version();
  std::string bytes;
  bool ok = false;
  // The inner record is serialized, not the Object around it, because DecodeValue parses the bytes
  // straight into the table's own type. A kind without a case leaves ok false and is refused
  // below.
  switch (copy.kind_case()) {
    case v1::Object::kNode:
      ok = copy.node().SerializeToString(&bytes);
      break;
    case v1::Object::kService:
      ok = copy.service().SerializeToString(&bytes);
      break;
    case v1::Object::kTask:
      ok = copy.task().SerializeToString(&bytes);
      break;
    case v1::Object::kConfig:
      ok = copy.config().SerializeToString(&bytes);
      break;
    case v1::Object::kSecret:
      ok = copy.secret().SerializeToString(&bytes);
      break;
    case v1::Object::kCluster:
      ok = copy.cluster().SerializeToString(&bytes);
      break;
    default:
      break;
  }
  if (!ok) {
    return StatusError(Code::kInvalidArgument, "the object does not serialize");
  }
  if (!SealedTable(TableOf(copy))) {
    return bytes;
  }
  return Seal(dek, key, bytes);
}

base::Result<v1::Object> DecodeValue(std::string_view dek, v1::Table table, std::string_view key,
                                     std::string_view value, int64_t version,
                                     int64_t createRevision) {
  // Declared outside the block because value becomes a view into it and is still read by the
  // parsing below.
  std::string opened;
  if (SealedTable(table)) {
    auto o = Open(dek, key, value);
    if (!o) {
      return StatusError(Code::kInternal, base::Sprintf("stored %s %s is unusable: %v",
                                                        KindName(table), key, o.error()));
    }
    opened = std::move(*o);
    value = opened;
  }
  // Starts as an error, so a table that no case handles ends in the same INTERNAL answer as bytes
  // that don't parse.
  base::Result<v1::Object> obj = base::NewError("unknown table");
  switch (table) {
    case v1::NODES:
      obj = Parse<v1::Node>(value);
      break;
    case v1::SERVICES:
      obj = Parse<v1::Service>(value);
      break;
    case v1::TASKS:
      obj = Parse<v1::Task>(value);
      break;
    case v1::CONFIGS:
      obj = Parse<v1::Config>(value);
      break;
    case v1::SECRETS:
      obj = Parse<v1::Secret>(value);
      break;
    case v1::CLUSTERS:
      obj = Parse<v1::Cluster>(value);
      break;
    default:
      break;
  }
  if (!obj) {
    return StatusError(Code::kInternal, base::Sprintf("stored %s %s is unusable: %v",
                                                      KindName(table), key, obj.error()));
  }
  v1::Meta* meta = MutableMetaOf(*obj);
  meta->set_version(version);
  // Zero means that no spec change was recorded. A key created at revision 50 then gets 49;
  // without a createRevision the field stays as stored.
  if (createRevision > 0 && meta->spec_changed_after() == 0) {
    meta->set_spec_changed_after(createRevision - 1);
  }
  return obj;
}

}  // namespace qvorch
