/*
 * Cuts a provider's configuration into elements for the cluster store and builds the message again
 * from them. Chunk spreads backends and frontends over shards by the hash of their names, splits
 * each shard by size and stores the JSON of every chunk as bytes; each TLS configuration becomes
 * an element of its own. Unchunk decodes the elements in the order given and merges them into one
 * configuration. Neither keeps state between calls, and both stop at the first error, returning no
 * partial result.
 */
#include "pkg/distribution/format.h"

#include <chrono>
#include <map>

#include "pkg/api/core/quorvessa.h"
#include "platform/base/fmt.h"
#include "platform/base/hash.h"
#include "platform/reflect/json.h"

namespace quorvessa::distribution {

namespace types = korvane::types;

namespace {

reflect::Bytes toBytes(const std::string& s) {
  return reflect::Bytes(std::vector<uint8_t>(s.begin(), s.end()));
}
// Borrows the bytes without copying: the view is valid only while `b` lives unchanged.
std::string_view fromBytes(const reflect::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One element type's records grouped by shard, at most chunkSize to a chunk.
template <class Record>
base::Status chunkRecords(const reflect::Map<std::optional<Record>>& records, std::string_view type,
                          const std::string& provider, const ConfigChunker& c,
                          std::vector<ChunkedElement>& out) {
  // Ordered by shard, so the elements come out in the same order for the same records.
  std::map<std::string, std::vector<reflect::Map<std::optional<Record>>>> shards;
  for (const auto& [name, record] : records) {
    // The shard depends on the name alone, so adding or removing a record leaves the chunks of
    // other shards as they were. One hexadecimal character gives at most 16 shards, two give 256.
    std::string shard = hashSha256(name).substr(0, static_cast<size_t>(c.shardDepth));
    auto& chunks = shards[shard];
    // A chunk is opened only when a record needs it, so none is empty: with chunkSize 100, 201
    // records of a shard make chunks of 100, 100 and 1. A chunkSize of zero or less gives every
    // record its own chunk.
    if (chunks.empty() || static_cast<int64_t>(chunks.back().size()) >= c.chunkSize) {
      chunks.emplace_back();
    }
    chunks.back().emplace(name, record);
  }
  for (const auto& [shard, chunks] : shards) {
    // Numbering restarts at 0 in each shard, so a chunk is identified by type, provider, shard and
    // number together.
    for (size_t i = 0; i < chunks.size(); i++) {
      auto value = reflect::MarshalJSON(chunks[i]);
      if (!value) {
        return base::Errorf("unable to marshal %ss: %v", type, value.error());
      }
      out.push_back({static_cast<int64_t>(i), std::string(type), provider, shard, toBytes(*value)});
    }
  }
  return base::Ok();
}

template <class Record>
base::Status mergeRecords(const ChunkedElement& e, std::string_view type,
                          reflect::Map<std::optional<Record>>& into) {
  // Decoded into a map of its own first: a value that fails to parse leaves `into` untouched.
  reflect::Map<std::optional<Record>> records;
  if (auto st = reflect::UnmarshalJSON(fromBytes(e.Value), records); !st) {
    // The decoder's error is passed through WithoutPayload so that the configuration's content
    // does not end up in the message.
    return base::Errorf("unable to unmarshal %ss: %s", type, core::WithoutPayload(st.error()));
  }
  for (auto& [name, record] : records) {
    into.insert_or_assign(name, std::move(record));
  }
  return base::Ok();
}

}  // namespace

std::string hashSha256(std::string_view data) { return base::Sha256Hex(data); }

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<std::string> MarshalChunkedElement(const ChunkedElement& e) {
  return reflect::MarshalJSON(e);
}

base::Result<ChunkedElement> UnmarshalChunkedElement(std::string_view data) {
  ChunkedElement e;
  if (auto st = reflect::UnmarshalJSON(data, e); !st) {
    return base::NewError(core::WithoutPayload(st.error()));
  }
  return e;
}

base::Result<std::vector<ChunkedElement>> ConfigChunker::Chunk(
    const types::ConfigMessage& msg) const {
  std::vector<ChunkedElement> out;
  // A message without configuration gives no elements and is not an error.
  if (msg.Configuration == nullptr) {
    return out;
  }
  const auto& c = *msg.Configuration;
  if (auto st = chunkRecords(c.Backends, kBackendElementType, msg.ProviderName, *this, out); !st) {
    return st.error();
  }
  if (auto st = chunkRecords(c.Frontends, kFrontendElementType, msg.ProviderName, *this, out);
      !st) {
    return st.error();
  }
  for (const auto& tls : c.TLS) {
    auto value = reflect::MarshalJSON(tls);
    if (!value) {
      return base::Errorf("unable to marshal TLS certificates: %v", value.error());
    }
    // With shard and number the same for every TLS element, only the position in the list keeps
    // their order.
    out.push_back({0, std::string(kTLSElementType), msg.ProviderName, "", toBytes(*value)});
  }
  return out;
}

base::Result<types::ConfigMessage> ConfigChunker::Unchunk(
    const std::vector<ChunkedElement>& elements) const {
  types::ConfigMessage msg;
  auto c = std::make_shared<types::Configuration>();
  // Makes the maps present but empty instead of nil, so a provider without elements yields an
  // empty configuration, not a missing one.
  c->Backends.MakeEmpty();
  c->Frontends.MakeEmpty();
  for (const auto& e : elements) {
    // The first non-empty name becomes the message's; every later element must match it exactly,
    // or configurations of two providers would be merged into one.
    if (msg.ProviderName.empty()) {
      msg.ProviderName = e.ProviderName;
    } else if (e.ProviderName != msg.ProviderName) {
      return base::Errorf("an element has the provider name %q instead of %q", e.ProviderName,
                          msg.ProviderName);
    }
    if (e.ElementType == kTLSElementType) {
      korvane::tls::Configuration t;
      if (auto st = reflect::UnmarshalJSON(fromBytes(e.Value), t); !st) {
        return base::Errorf("unable to unmarshal TLS certificates: %s",
                            core::WithoutPayload(st.error()));
      }
      c->TLS.push_back(std::move(t));
    } else if (e.ElementType == kBackendElementType) {
      if (auto st = mergeRecords(e, kBackendElementType, c->Backends); !st) {
        return st.error();
      }
    } else if (e.ElementType == kFrontendElementType) {
      if (auto st = mergeRecords(e, kFrontendElementType, c->Frontends); !st) {
        return st.error();
      }
    }
  }
  msg.Configuration = std::move(c);
  return msg;
}

}  // namespace quorvessa::distribution
