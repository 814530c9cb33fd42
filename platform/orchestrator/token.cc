/*
 * Makes, writes out and reads back the join tokens and unlock keys. New secrets draw their bytes
 * through one helper that throws when the random source fails, while bad text comes back as an
 * error value naming the broken rule, never the text itself. Each parser accepts only what its
 * formatter would write, so a parsed value formats back to the same text. Nothing is kept between
 * calls.
 */
#include "platform/orchestrator/token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/base/encoding.h"
#include "platform/base/hash.h"
#include "platform/base/panic.h"
#include "platform/orchestrator/status.h"

namespace qvorch {

namespace {

// Thirty-two digits, so five bits pick one; ParseJoinToken uses the same string as the set of
// characters it allows.
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr size_t kDigestLength = 64;

base::Error InvalidToken(std::string_view why) {
  return StatusError(Code::kInvalidArgument, "invalid join token: " + std::string(why));
}

base::Error InvalidKey(std::string_view why) {
  return StatusError(Code::kInvalidArgument, "invalid unlock key: " + std::string(why));
}

// RAND_bytes returns 1 only on success. Throwing on the rest keeps a caller from going on with a
// buffer that was never filled.
void RandomBytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    throw base::Panic("qvorch: the random source failed");
  }
}

}  // namespace

std::string NewJoinSecret() {
  unsigned char raw[kJoinSecretLength];
  RandomBytes(raw, sizeof raw);
  std::string s(kJoinSecretLength, 'a');
  for (size_t i = 0; i < kJoinSecretLength; i++) {
    // A byte of 37 gives 37 & 31 = 5, the digit f.
    s[i] = kBase32[raw[i] & 31];  // 256 is a multiple of 32: every digit is equally likely
  }
  return s;
}

std::string CADigest(std::string_view caDER) { return base::Sha256Hex(caDER); }

// The fields are not checked here; well-formed ones give 7 + 1 + 64 + 1 + 26 = 99 characters.
std::string FormatJoinToken(const JoinToken& token) {
  return std::string(kJoinTokenPrefix) + "." + token.CADigest + "." + token.Secret;
}

base::Result<JoinToken> ParseJoinToken(std::string_view text) {
  size_t first = text.find('.');
  // Without a first dot, second becomes npos too, so one test covers both. A third dot stays in
  // the secret, where the length or alphabet check refuses it.
  size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) {
    return InvalidToken("it must read qvjoin1.<CA digest>.<secret>");
  }
  if (text.substr(0, first) != kJoinTokenPrefix) {
    return InvalidToken("it must begin with qvjoin1");
  }
  JoinToken t;
  t.CADigest = std::string(text.substr(first + 1, second - first - 1));
  t.Secret = std::string(text.substr(second + 1));
  if (t.CADigest.size() != kDigestLength) {
    return InvalidToken("the CA digest must be 64 hex digits");
  }
  for (char c : t.CADigest) {
    // Upper case is refused so that a digest has one text only.
    if (base::hex::DigitValue(c) < 0 || (c >= 'A' && c <= 'F')) {
      return InvalidToken("the CA digest must be 64 lower-case hex digits");
    }
  }
  if (t.Secret.size() != kJoinSecretLength) {
    return InvalidToken("the secret must be 26 characters");
  }
  for (char c : t.Secret) {
    if (kBase32.find(c) == std::string_view::npos) {
      return InvalidToken("the secret must be lower-case base32");
    }
  }
  return t;
}

bool SecretsEqual(std::string_view got, std::string_view want) {
  // The comparison always runs over `want`, so its time tells nothing about how much matched.
  std::string padded(want.size(), '\0');
  padded.replace(0, std::min(got.size(), want.size()), got.substr(0, want.size()));
  bool same = CRYPTO_memcmp(padded.data(), want.data(), want.size()) == 0;
  // The padding and cutting above hide a difference in length: a longer got with want as its
  // beginning compares the same, so the sizes must decide.
  return same && got.size() == want.size();
}

std::string NewUnlockKey() {
  std::string key(kUnlockKeySize, '\0');
  RandomBytes(reinterpret_cast<unsigned char*>(key.data()), key.size());
  return key;
}

std::string FormatUnlockKey(std::string_view raw) {
  if (raw.empty()) {
    return "";
  }
  return std::string(kUnlockKeyPrefix) + base::base64::RawStdEncoding.EncodeToString(raw);
}

base::Result<std::string> ParseUnlockKey(std::string_view text) {
  if (text.empty()) {
    return InvalidKey("it is empty");
  }
  if (!text.starts_with(kUnlockKeyPrefix)) {
    return InvalidKey("it must begin with QVLOCK01-");
  }
  std::string_view body = text.substr(kUnlockKeyPrefix.size());
  // Standard base64 never holds line breaks here; the decoder would skip them.
  if (body.find_first_of("\r\n") != std::string_view::npos) {
    return InvalidKey("it is not unpadded standard base64");
  }
  auto raw = base::base64::RawStdEncoding.DecodeString(body);
  // Only the canonical text: the unused low bits of the last digit must be zero.
  if (!raw || base::base64::RawStdEncoding.EncodeToString(*raw) != body) {
    return InvalidKey("it is not unpadded standard base64");
  }
  // Well-formed base64 may still have the wrong length: 40 digits decode to 30 bytes.
  if (raw->size() != kUnlockKeySize) {
    return InvalidKey("it must hold 32 bytes");
  }
  return std::move(*raw);
}

std::string UnlockKeyDigest(std::string_view raw) {
  if (raw.empty()) {
    return "";
  }
  // Apart from the key's use as a wrapping key, so the digest gives nothing that unwraps.
  return base::Sha256(std::string("qvorch unlock key digest\n") + std::string(raw));
}

}  // namespace qvorch
