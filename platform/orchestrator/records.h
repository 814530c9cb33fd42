// The orchestration layer's records (protobuf package qvorch.v1) and what every room of the
// layer needs around them: identifiers, name checks, tables, and the texts of the states.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/orchestrator/proto/records.pb.h"
#include "platform/orchestrator/proto/store.pb.h"

namespace qvorch {

// A new identifier: 128 random bits as 25 lower-case base-36 digits.
std::string NewID();
inline constexpr size_t kIDLength = 25;

// IDs are 1 to 64 characters of [a-z0-9]: generated ones, and those callers choose (node IDs
// come from certificates). INVALID_ARGUMENT otherwise.
base::Status ValidateID(std::string_view id);
// Names of services, configs and secrets: 1 to 256 bytes of UTF-8 without control characters.
// INVALID_ARGUMENT otherwise.
base::Status ValidateName(std::string_view name);
inline constexpr size_t kMaxNameLength = 256;

// The table an object belongs to (TABLE_UNSPECIFIED for an empty object).
v1::Table TableOf(const v1::Object& obj);
// "nodes", "services", "tasks", "configs", "secrets", "clusters"; empty for none.
std::string_view TableName(v1::Table table);
// "node", "service"... for messages.
std::string_view KindName(v1::Table table);
// Whether the table keeps its objects' names unique.
bool NamedTable(v1::Table table);

// The meta of whichever object `obj` holds (null for an empty one).
const v1::Meta* MetaOf(const v1::Object& obj);
v1::Meta* MutableMetaOf(v1::Object& obj);
// The unique name of an object of a named table; empty otherwise.
std::string_view NameOf(const v1::Object& obj);

template <class T>
struct RecordTraits;

#define QVORCH_RECORD(T, TABLE, FIELD)                                                 \
  template <>                                                                          \
  struct RecordTraits<v1::T> {                                                         \
    static constexpr v1::Table kTable = v1::TABLE;                                     \
    static const v1::T& Get(const v1::Object& o) { return o.FIELD(); }                 \
    static v1::T* Mutable(v1::Object& o) { return o.mutable_##FIELD(); }               \
    static bool Has(const v1::Object& o) { return o.kind_case() == v1::Object::k##T; } \
  };
QVORCH_RECORD(Node, NODES, node)
QVORCH_RECORD(Service, SERVICES, service)
QVORCH_RECORD(Task, TASKS, task)
QVORCH_RECORD(Config, CONFIGS, config)
QVORCH_RECORD(Secret, SECRETS, secret)
QVORCH_RECORD(Cluster, CLUSTERS, cluster)
#undef QVORCH_RECORD

template <class T>
v1::Object Wrap(T obj) {
  v1::Object o;
  *RecordTraits<T>::Mutable(o) = std::move(obj);
  return o;
}

// Whether a spec update that read `version` is in sequence with the record as it is now: the
// record has not had its spec written since that version, whatever else was written.
bool SpecInSequence(const v1::Meta& now, int64_t version);

// Puts the node's certificates, the current one and those its renewals replaced, on the
// cluster's revoked list; false when they all were there already.
bool RevokeCertificates(v1::Cluster& cluster, const v1::Node& node);

google::protobuf::Timestamp ToTimestamp(base::Time t);
base::Time FromTimestamp(const google::protobuf::Timestamp& ts);

// NEW, PENDING ... ORPHANED.
std::string_view TaskStateName(v1::TaskState state);
// unknown, updating, paused, completed, rollback-started, rollback-paused, rollback-completed.
std::string_view UpdateStateName(v1::UpdateStatus::State state);

}  // namespace qvorch
