/*
 * Turns join tokens into text and back. NewJoinTokens makes one token per role through appendHash,
 * which joins the fields with colons and adds their MD5 sum before the hex step. CheckTokenHash
 * goes the other way and stops at the first step that fails: hex, size, sum, fields, role.
 */
#include "pkg/api/core/token/token.h"

#include <vector>

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/hash.h"
#include "platform/base/strconv.h"

namespace quorvessa::core::token {

namespace v1 = qvorch::v1;

namespace {

constexpr size_t kHashSize = 16;

std::string generateToken(const MetaDataTokens& meta) {
  std::string b = base::base64::StdEncoding.EncodeToString(meta.ClusterToken);
  b += ':';
  b += std::to_string(static_cast<int>(meta.nodeRole));
  b += ':';
  b += meta.EncryptionKey;
  return b;
}

base::Result<MetaDataTokens> parseToken(std::string_view b) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Empty fields count: "abc:1:" gives three, the last one empty, while a text without a colon
  // gives a single field.
  for (;;) {
    size_t colon = b.find(':', start);
    fields.push_back(b.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) {
      break;
    }
    start = colon + 1;
  }
  if (fields.size() != 3) {
    return base::NewError("token not well formatted");
  }
  auto role = base::Atoi(fields[1], 32);
  if (!role) {
    // The parser's text quotes the field; only its reason is kept.
    const std::string& why = role.error().Message();
    size_t colon = why.rfind(": ");
    return base::Errorf("unable to parse the node role: %s",
                        colon == std::string::npos ? why : why.substr(colon + 2));
  }
  auto cluster = base::base64::StdEncoding.DecodeString(fields[0]);
  if (!cluster) {
    return base::Errorf("unable to parse the token: %v", cluster.error());
  }
  MetaDataTokens meta;
  meta.ClusterToken = std::move(*cluster);
  meta.EncryptionKey = std::string(fields[2]);
  // Any number passes here; CheckTokenHash then refuses one that differs from the role it was
  // asked for.
  meta.nodeRole = static_cast<v1::NodeRole>(*role);
  return meta;
}

}  // namespace

std::string_view RoleName(v1::NodeRole role) {
  return role == v1::MANAGER ? "control-node" : "data-node";
}

std::string appendHash(const MetaDataTokens& meta) {
  std::string b = generateToken(meta);
  // The sum is taken over the raw text and appended as 16 raw bytes, so the letter case of the hex
  // digits has no influence on it.
  b += base::Md5(b);
  return base::hex::EncodeToString(b);
}

JoinTokens NewJoinTokens(std::string_view workerToken, std::string_view managerToken,
                         std::string_view unlockKey) {
  JoinTokens tokens;
  tokens.DataNode = appendHash({std::string(workerToken), "", v1::WORKER});
  tokens.ControlNode = appendHash({std::string(managerToken), std::string(unlockKey), v1::MANAGER});
  return tokens;
}

base::Result<MetaDataTokens> CheckTokenHash(std::string_view text, v1::NodeRole role) {
  // The decoder's own errors quote the offending character; the message stays without it.
  auto decoded = base::hex::DecodeString(text);
  if (!decoded) {
    return base::NewError("unable to check hash, cannot decode from hex");
  }
  // Keeps the subtraction below from wrapping round on a shorter text. Exactly 16 bytes pass and
  // leave an empty B, which parseToken refuses because it holds one field instead of three.
  if (decoded->size() < kHashSize) {
    return base::NewError("unable to check hash, bad size");
  }
  std::string_view all(*decoded);
  std::string_view b = all.substr(0, all.size() - kHashSize);
  if (base::Md5(b) != all.substr(all.size() - kHashSize)) {
    return base::NewError("unable to check hash: wrong value");
  }
  auto meta = parseToken(b);
  if (!meta) {
    return base::Errorf("unable to unmarshal token: %v", meta.error());
  }
  if (meta->nodeRole != role) {
    return base::Errorf("the given token cannot be used for node with role %s", RoleName(role));
  }
  return meta;
}

}  // namespace quorvessa::core::token
