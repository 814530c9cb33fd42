// Join tokens and unlock keys, the two secrets an operator carries from node to node.
// - A join token, one per role: "qvjoin1.<sha256 hex of the root CA's DER>.<secret>". The
//   digest pins the CA a joiner will trust; the secret (26 characters of lower-case base32)
//   says which role the joiner gets.
// - An unlock key: 32 random bytes that wrap a manager's node key and DEK on disk; its text is
//   "QVLOCK01-" and the unpadded standard base64 of the bytes.
// Neither ever goes into a log line or an error text; the parsers' errors say what is wrong
// without repeating the input.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qvorch {

inline constexpr std::string_view kJoinTokenPrefix = "qvjoin1";
inline constexpr size_t kJoinSecretLength = 26;
inline constexpr std::string_view kUnlockKeyPrefix = "QVLOCK01-";
inline constexpr size_t kUnlockKeySize = 32;

struct JoinToken {
  std::string CADigest;  // 64 lower-case hex digits
  std::string Secret;
};

// A new join secret.
std::string NewJoinSecret();
// The hex SHA-256 of the CA's DER bytes, as tokens carry it.
std::string CADigest(std::string_view caDER);
std::string FormatJoinToken(const JoinToken& token);
// INVALID_ARGUMENT "invalid join token: ..." for anything but a well-formed token.
base::Result<JoinToken> ParseJoinToken(std::string_view text);

// Equal secrets, compared in constant time (for the length of `want`).
bool SecretsEqual(std::string_view got, std::string_view want);

// 32 random bytes.
std::string NewUnlockKey();
// The text of a raw key; empty for an empty key.
std::string FormatUnlockKey(std::string_view raw);
// The raw key of a text; INVALID_ARGUMENT "invalid unlock key: ..." otherwise.
base::Result<std::string> ParseUnlockKey(std::string_view text);
// What a joining manager sends to show it holds the cluster's key; empty for an empty key.
std::string UnlockKeyDigest(std::string_view raw);

}  // namespace qvorch
