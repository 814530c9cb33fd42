#include "pkg/cmd/quorvessa/private_key.h"

#include <gtest/gtest.h>

#include "platform/base/encoding.h"
#include "test/peerprocess/peer_process.h"

namespace quorvessa::cmd::quorvessa {
namespace {

const std::string kPEM =
    "-----BEGIN EC PRIVATE KEY-----\nAAEC\r\nAw==\n-----END EC PRIVATE KEY-----\n";
const std::string kDER("\x00\x01\x02\x03", 4);

TEST(decodePrivateKey, Contents) {
  struct Case {
    std::string content;
    std::string want;  // empty: the base64 error
  };
  const Case cases[] = {
      {kPEM, kDER},
      {"leading text\n" + kPEM + "trailing", kDER},
      {"-----BEGIN K-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\nAAEC\n-----END K-----\n",
       std::string("\x00\x01\x02", 3)},
      // Malformed blocks are passed over for a later good one, or the bytes go as they are.
      {"-----BEGIN A-----\nAAEC\n-----END B-----\n" + kPEM, kDER},
      {"-----BEGIN A-----\nnot base64!\n-----END A-----\n", ""},
      {"an opaque key", "an opaque key"},
      {"LS0tL", "LS0tL"},
      {base::base64::StdEncoding.EncodeToString(kPEM), ""},
  };
  for (const auto& c : cases) {
    auto key = decodePrivateKey(c.content);
    if (c.want.empty() && c.content.starts_with("LS0tLS")) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Message(),
                "received base64 PEM private key, expecting PEM or PEM contents");
      continue;
    }
    ASSERT_TRUE(key) << c.content;
    EXPECT_EQ(*key, c.want.empty() ? c.content : c.want) << c.content;
  }
}

TEST(readPrivateKey, FileOrContent) {
  test::peerprocess::TempDir dir;
  ASSERT_TRUE(dir.Make("/tmp/qv-key-"));
  std::string path = dir.Path() + "/key.pem";
  ASSERT_TRUE(test::peerprocess::WriteFile(path, kPEM));
  auto key = readPrivateKey(path);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, kDER) << "a PEM file is sent as its DER content";
  key = readPrivateKey(kPEM);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, kDER);
  key = readPrivateKey(dir.Path());
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Message().starts_with("unable to read private key content: "))
      << key.error().Message();
}

}  // namespace
}  // namespace quorvessa::cmd::quorvessa
