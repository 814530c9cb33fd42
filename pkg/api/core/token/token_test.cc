/*
 * Tests join tokens in both directions: made by NewJoinTokens and read back by CheckTokenHash,
 * then damaged or built by hand to reach each failure. Sealed gives any content a right sum, so
 * that such a text gets past the hash check and reaches the field parser.
 */
#include "pkg/api/core/token/token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "platform/base/encoding.h"
#include "platform/base/hash.h"

namespace quorvessa::core::token {
namespace {

namespace v1 = qvorch::v1;

// The two join tokens differ, so a mix-up of the roles would show in the comparisons below.
constexpr std::string_view kWorker = "qvjoin1.abcdef.worker-secret";
constexpr std::string_view kManager = "qvjoin1.abcdef.manager-secret";
constexpr std::string_view kKey = "QVLOCK01-c2VjcmV0LWtleQ";

// A token over any bytes B, with their right check value.
std::string Sealed(std::string_view b) {
  std::string all(b);
  all += base::Md5(b);
  return base::hex::EncodeToString(all);
}

TEST(JoinTokens, ReadBackForTheirOwnRoleOnly) {
  JoinTokens t = NewJoinTokens(kWorker, kManager, kKey);
  for (const std::string& text : {t.ControlNode, t.DataNode}) {
    EXPECT_EQ(text.size() % 2, 0u);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                            [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
  }

  auto control = CheckTokenHash(t.ControlNode, v1::MANAGER);
  ASSERT_TRUE(control) << control.error().Message();
  EXPECT_EQ(*control, (MetaDataTokens{std::string(kManager), std::string(kKey), v1::MANAGER}));
  // The data-node token never carries the managers' key.
  auto data = CheckTokenHash(t.DataNode, v1::WORKER);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, (MetaDataTokens{std::string(kWorker), "", v1::WORKER}));

  // The sum is right and the fields parse, so only the role comparison can refuse these two. The
  // message names the role that was asked for, not the one in the token.
  auto wrong = CheckTokenHash(t.DataNode, v1::MANAGER);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "the given token cannot be used for node with role control-node");
  wrong = CheckTokenHash(t.ControlNode, v1::WORKER);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "the given token cannot be used for node with role data-node");

  std::string upper = t.ControlNode;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto copied = CheckTokenHash(upper, v1::MANAGER);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(copied->ClusterToken, kManager);
}

TEST(JoinTokens, WithoutUnlockKeyTheThirdFieldIsEmpty) {
  JoinTokens t = NewJoinTokens(kWorker, kManager, "");
  auto b = base::hex::DecodeString(t.ControlNode);
  ASSERT_TRUE(b);
  // Without the 16 bytes of the sum, the plain fields remain. MANAGER is written as 1, and the
  // colon after it stays even though the key is empty, which keeps the field count at three.
  EXPECT_EQ(b->substr(0, b->size() - 16),
            base::base64::StdEncoding.EncodeToString(kManager) + ":1:");
  for (auto [text, role] : {std::pair{t.ControlNode, v1::MANAGER}, {t.DataNode, v1::WORKER}}) {
    auto meta = CheckTokenHash(text, role);
    ASSERT_TRUE(meta) << meta.error().Message();
    EXPECT_EQ(meta->EncryptionKey, "");
  }
}

TEST(CheckTokenHash, FailsAtTheFirstStepThatDoesNotHold) {
  const std::string good = NewJoinTokens(kWorker, kManager, kKey).ControlNode;
  std::string lastDigit = good;
  // Swaps in another valid hex digit, so the text still decodes and the sum is what fails.
  lastDigit.back() = lastDigit.back() == '0' ? '1' : '0';
  const std::string b64 = base::base64::StdEncoding.EncodeToString(kManager);
  struct Case {
    std::string text;
    std::string want;
  };
  // Dropping the first character leaves an odd number of digits, and "g" is no hex digit, so both
  // fail in decoding. Thirty digits decode to 15 bytes, one short of a sum. The sealed texts have
  // two fields, four fields, a role that is no number, and a space at index 3 of the base64 field.
  const Case cases[] = {
      {lastDigit, "unable to check hash: wrong value"},
      {good.substr(1), "unable to check hash, cannot decode from hex"},
      {good.substr(0, good.size() - 2) + "g0", "unable to check hash, cannot decode from hex"},
      {good.substr(0, 30), "unable to check hash, bad size"},
      {"", "unable to check hash, bad size"},
      {Sealed(b64 + ":1"), "unable to unmarshal token: token not well formatted"},
      {Sealed(b64 + ":1:" + std::string(kKey) + ":x"),
       "unable to unmarshal token: token not well formatted"},
      {Sealed(b64 + ":one:"),
       "unable to unmarshal token: unable to parse the node role: invalid syntax"},
      {Sealed("not base64!:1:"),
       "unable to unmarshal token: unable to parse the token: illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    auto got = CheckTokenHash(c.text, v1::MANAGER);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // A signed role is read as the number it is.
  auto plus = CheckTokenHash(Sealed(b64 + ":+1:"), v1::MANAGER);
  ASSERT_TRUE(plus) << plus.error().Message();
  EXPECT_EQ(plus->ClusterToken, kManager);
}

}  // namespace
}  // namespace quorvessa::core::token
