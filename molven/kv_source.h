// The key-value source: a record stored as one key per value under a prefix, "/" between
// levels. Fields are levels named by their lower-cased names (an embedded record marked squash
// adds none, another one a level named after its lower-cased type); a present section may
// carry a directory marker (its key followed by "/", empty); table entries are levels named by
// their keys and list items levels named by their indexes; a byte list is one key holding
// gzip data; every other value is one key holding its text (durations as duration texts).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/clients/kv/store.h"
#include "varsk/varsk.h"

namespace molven {

class KvSource final : public varsk::Source {
 public:
  KvSource(clients::kv::StorePtr store, std::string prefix)
      : Store(std::move(store)), Prefix(std::move(prefix)) {}

  // LoadConfig of the command's record.
  base::Result<varsk::Command*> Parse(varsk::Command* command) override;

  // Fills `record` from the keys under Prefix; fields without a key keep their values. Texts
  // become numbers and booleans where the field needs them; a field with a text form decodes
  // from the text ("error unmarshaling %v: %v"); an empty text for a section gives an empty
  // section; a list comes as a level whose keys are indexes, taken in ascending order with
  // gaps closed; a byte list as one text, gzip data or standard base64. Errors also: "child is
  // both a data item and dir: %s". A failed load leaves the record partly filled.
  base::Status LoadConfig(reflect::Value record);
  // Writes `record` under Prefix, keys in byte order, directory markers as directories. Errors:
  // "error marshaling key %s: %v", "key already exists: %s", "kind %s not supported", and the
  // first error of the store (the keys written before it stay). A store that carries only text
  // (etcd's v2 API) refuses the gzip data of a byte list.
  base::Status StoreConfig(reflect::Value record);

  // Every key below `key` with a non-empty value; none when the store has no such key.
  base::Result<std::map<std::string, std::string>> ListValuedPairWithPrefix(std::string_view key);
  // Every leaf key reachable from `key` through listings, with its value, into `out`; a key
  // whose listing is empty or not found is read itself.
  base::Status ListRecursive(std::string_view key, std::map<std::string, std::string>& out);

  // The store's own operations (Watch, AtomicPut, NewLock ...) are used through it.
  clients::kv::StorePtr Store;
  std::string Prefix;
};

}  // namespace molven
