// How the cluster store lays its objects out in etcd: "/qvorch/v1/<table>/<id>" holds the
// protobuf bytes of an object, sealed, and
// "/qvorch/v1/names/<table>/<name>" holds the ID owning a unique name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/orchestrator/records.h"

namespace qvorch {

inline constexpr std::string_view kKeyRoot = "/qvorch/v1/";

std::string ObjectKey(v1::Table table, std::string_view id);
std::string TablePrefix(v1::Table table);
std::string NameKey(v1::Table table, std::string_view name);
// The table and ID of an object key; none for every other key (name keys, the election...).
std::optional<std::pair<v1::Table, std::string>> ParseObjectKey(std::string_view key);

// Every table's values are sealed under the DEK, with the key as associated data: secrets and
// the cluster record (CA key, join secrets), and configs and service payloads, which may hold
// key material too.
bool SealedTable(v1::Table table);

// The stored bytes of an object; its version is left out (the store revision is the version).
base::Result<std::string> EncodeValue(std::string_view dek, std::string_view key,
                                      const v1::Object& obj);
// The object stored under `key`, with `version` as its meta.version. INTERNAL when the bytes
// do not decode or do not open. With the key's `createRevision`, a record whose spec was never
// written since its creation has a spec_changed_after just before it.
base::Result<v1::Object> DecodeValue(std::string_view dek, v1::Table table, std::string_view key,
                                     std::string_view value, int64_t version,
                                     int64_t createRevision = 0);

}  // namespace qvorch
