// Join tokens and unlock keys: their texts, the texts refused (with errors that never repeat
// the secret), and the constant-time comparison of secrets.
#include "platform/orchestrator/token.h"

#include <gtest/gtest.h>

#include "platform/base/hash.h"
#include "platform/orchestrator/status.h"

namespace qvorch {
namespace {

// Both constants are well formed, so each bad token below can break a single rule. The secret is
// the 24 letters a to x and then 27, which makes 26 characters.
const std::string kDigest(64, 'a');
const std::string kSecret = "abcdefghijklmnopqrstuvwx27";

TEST(QvorchJoinToken, FormatsAndParsesBack) {
  std::string secret = NewJoinSecret();
  ASSERT_EQ(secret.size(), kJoinSecretLength);
  EXPECT_EQ(secret.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_NE(secret, NewJoinSecret());

  std::string digest = CADigest("ca der bytes");
  EXPECT_EQ(digest, base::Sha256Hex("ca der bytes"));
  std::string text = FormatJoinToken({digest, secret});
  EXPECT_EQ(text, "qvjoin1." + digest + "." + secret);
  auto t = ParseJoinToken(text);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->CADigest, digest);
  EXPECT_EQ(t->Secret, secret);
}

// Each case must fail at the check whose message holds its want text, which also pins down the
// order of the checks.
TEST(QvorchJoinToken, RefusesMalformedTokensWithoutRepeatingThem) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The cases follow the parser's checks from the dots to the alphabet. The one ending in .x shows
  // that a third dot counts as part of the secret, then 28 characters long. The last has the right
  // length, but 0 and 1 are not base32 digits here.
  const Case cases[] = {
      {"", "qvjoin1.<CA digest>.<secret>"},
      {"qvjoin1." + kDigest + kSecret, "qvjoin1.<CA digest>.<secret>"},
      {"qvjoin2." + kDigest + "." + kSecret, "begin with qvjoin1"},
      {"qvjoin1." + kDigest.substr(1) + "." + kSecret, "64 hex digits"},
      {"qvjoin1." + std::string(64, 'A') + "." + kSecret, "lower-case hex"},
      {"qvjoin1." + std::string(64, 'g') + "." + kSecret, "lower-case hex"},
      {"qvjoin1." + kDigest + "." + kSecret + "a", "26 characters"},
      {"qvjoin1." + kDigest + "." + kSecret + ".x", "26 characters"},
      {"qvjoin1." + kDigest + ".ABCDEFGHIJKLMNOPQRSTUVWX27", "lower-case base32"},
      {"qvjoin1." + kDigest + ".abcdefghijklmnopqrstuvwx01", "lower-case base32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseJoinToken(c.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(CodeOf(t.error()), Code::kInvalidArgument);
    const std::string& msg = t.error().Message();
    EXPECT_TRUE(msg.starts_with("invalid join token: ")) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    // These are the first 16 letters of kSecret, so finding them would mean that the error repeats
    // the secret.
    EXPECT_EQ(msg.find("abcdefghijklmnop"), std::string::npos) << msg;
  }
}

TEST(QvorchJoinToken, SecretsCompareWhole) {
  struct Case {
    std::string got;
    bool equal;
  };
  // Differences at the last and the first character, then in length. With an extra a at the end,
  // the first 26 characters match and only the length tells the two apart.
  const Case cases[] = {
      {kSecret, true},
      {kSecret.substr(0, 25) + "6", false},
      {"b" + kSecret.substr(1), false},
      {kSecret.substr(0, 25), false},
      {kSecret + "a", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecretsEqual(c.got, kSecret), c.equal) << c.got;
  }
  // With an empty want there are no bytes to compare, so the lengths alone give the answer.
  EXPECT_TRUE(SecretsEqual("", ""));
  EXPECT_FALSE(SecretsEqual("x", ""));
}

TEST(QvorchUnlockKey, FormatsAndParsesBack) {
  std::string raw = NewUnlockKey();
  ASSERT_EQ(raw.size(), kUnlockKeySize);
  std::string text = FormatUnlockKey(raw);
  EXPECT_TRUE(text.starts_with("QVLOCK01-")) << text;
  // The prefix has 9 characters, and 256 bits at 6 bits a digit need 43 digits.
  EXPECT_EQ(text.size(), 9 + 43u);
  EXPECT_EQ(text.find_first_of(":="), std::string::npos) << text;
  auto back = ParseUnlockKey(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, raw);
  EXPECT_EQ(FormatUnlockKey(""), "");
  EXPECT_EQ(UnlockKeyDigest(""), "");
  EXPECT_EQ(UnlockKeyDigest(raw).size(), 32u);
  EXPECT_NE(UnlockKeyDigest(raw), UnlockKeyDigest(NewUnlockKey()));
}

TEST(QvorchUnlockKey, RefusesMalformedKeysWithoutRepeatingThem) {
  // The 43 base64 digits of a fixed key, without the 9 characters of prefix, so that the cases can
  // damage either part alone.
  const std::string body = FormatUnlockKey(std::string(32, '\x5a')).substr(9);
  struct Case {
    std::string text;
    std::string want;
  };
  // In the last two cases the base64 is valid and only the size is wrong: 40 digits hold 30 bytes,
  // and 43 + 4 = 47 digits hold 35. The underscore belongs to the URL alphabet of base64, not to
  // the standard one.
  const Case cases[] = {
      {"", "empty"},
      {"QVLOCK02-" + body, "begin with QVLOCK01-"},
      {"qvlock01-" + body, "begin with QVLOCK01-"},
      {body, "begin with QVLOCK01-"},
      {"QVLOCK01-" + body + "=", "base64"},
      {"QVLOCK01-" + body.substr(0, 20) + "\n" + body.substr(20), "base64"},
      {"QVLOCK01-" + body.substr(0, 42) + "b", "base64"},  // the last digit's spare bits set
      {"QVLOCK01-" + body.substr(0, 42) + "_", "base64"},
      {"QVLOCK01-" + body.substr(0, 40), "32 bytes"},
      {"QVLOCK01-" + body + "AAAA", "32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = ParseUnlockKey(c.text);
    ASSERT_FALSE(k);
    EXPECT_EQ(CodeOf(k.error()), Code::kInvalidArgument);
    const std::string& msg = k.error().Message();
    EXPECT_TRUE(msg.starts_with("invalid unlock key: ")) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    EXPECT_EQ(msg.find(body.substr(0, 12)), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace qvorch
