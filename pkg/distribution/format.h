// The distribution format: what a provider's configuration looks like between the control node
// that publishes it and the nodes that read it back. The elements, how a message is cut into
// them and rebuilt, their JSON, the names and labels of the cluster objects that carry them,
// and the part in which a node's delivery task hands them over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/types/dynamic.h"
#include "platform/base/chan.h"
#include "platform/base/error.h"
#include "platform/reflect/containers.h"
#include "platform/reflect/reflect.h"

namespace quorvessa::distribution {

// The names of a provider's distributed configuration: its chunk configs and chunk-ID list
// config, its TLS secrets, and its config-message service, each followed by the provider name.
inline constexpr std::string_view kConfigMessageConfigPrefix = "quorvessa-cfgmsg-config-";
inline constexpr std::string_view kConfigMessageSecretPrefix = "quorvessa-cfgmsg-secret-";
inline constexpr std::string_view kConfigMessageServicePrefix = "quorvessa-cfgmsg-service-";
inline constexpr std::string_view kConfigMessageTaskKind = "quorvessa-config-message-task";

// The element types; an element of another type is skipped when read back.
inline constexpr std::string_view kBackendElementType = "backend";
inline constexpr std::string_view kFrontendElementType = "frontend";
inline constexpr std::string_view kTLSElementType = "TLS";

// The unit of the distribution format: up to chunkSize backends or frontends of one shard, or
// one TLS configuration, as the JSON of that content in Value.
struct ChunkedElement {
  int64_t ChunkNumber = 0;  // within the shard, from 0; 0 for TLS
  std::string ElementType;  // "backend", "frontend" or "TLS"
  std::string ProviderName;
  std::string Shard;     // leading hexadecimal characters of the name's SHA-256; "" for TLS
  reflect::Bytes Value;  // base64 with padding in the element's JSON
  bool operator==(const ChunkedElement&) const = default;
};
REFLECT(ChunkedElement, "core.ChunkedElement", REFLECT_FIELD(ChunkNumber),
        REFLECT_FIELD(ElementType), REFLECT_FIELD(ProviderName), REFLECT_FIELD(Shard),
        REFLECT_FIELD(Value));

// The JSON of one element, and back. Equal elements give equal bytes.
base::Result<std::string> MarshalChunkedElement(const ChunkedElement& e);
base::Result<ChunkedElement> UnmarshalChunkedElement(std::string_view data);

// The SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string hashSha256(std::string_view data);

// How provider configurations are cut for distribution.
struct ConfigChunker {
  int64_t chunkSize = 100;  // most backends or frontends in one chunk
  int64_t shardDepth = 1;   // leading characters of the name's hash that form the shard

  // Backend chunks, then frontend chunks, then one element per TLS configuration in order.
  base::Result<std::vector<ChunkedElement>> Chunk(const korvane::types::ConfigMessage& msg) const;
  // The message the elements make: later backends and frontends replace earlier ones of the
  // same name, unknown element types are skipped, two provider names fail.
  base::Result<korvane::types::ConfigMessage> Unchunk(
      const std::vector<ChunkedElement>& elements) const;
};

// The wall clock as Unix nanoseconds: the creation time of a publication and of a part.
int64_t nowNanos();

// One delivered part of a configuration message; not changed once handed over.
struct ChunkedElementsPart {
  std::vector<ChunkedElement> Chunks;
  int64_t CreatedAt = 0;  // Unix nanoseconds, shared by the parts of one message
  int64_t NbParts = 1;
};

// Written by the delivery tasks, read by one receiver loop at a time.
using PartChan = base::Chan<std::shared_ptr<const ChunkedElementsPart>>;

}  // namespace quorvessa::distribution
