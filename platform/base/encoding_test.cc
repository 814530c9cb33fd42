/*
 * Checks the text codecs, digests, UUIDs and JSON escaping against fixed expected strings. The
 * table-driven tests run one loop over many inputs: a base64 text is encoded and decoded back,
 * while a JSON text goes through both the appending and the raw-buffer writer, which must agree.
 * Expected error texts are compared in full, byte offsets included, so a change of wording or of
 * the reported position fails here.
 */
#include "platform/base/encoding.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/base/hash.h"
#include "platform/base/uuid.h"

namespace b64 = base::base64;

TEST(Hex, EncodeDecodeAndGoErrors) {
  // The explicit length 3 is needed because the first byte is NUL, which would otherwise end the
  // literal and leave an empty string.
  EXPECT_EQ(base::hex::EncodeToString(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*base::hex::DecodeString("00fF10"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(*base::hex::DecodeString(""), "");
  EXPECT_EQ(base::hex::DecodeString("0g").error().Message(),
            "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(base::hex::DecodeString("abc").error().Message(),
            "encoding/hex: odd length hex string");
  // An unprintable byte is reported by its code point alone, without the quoted character that 'g'
  // gets above.
  EXPECT_EQ(base::hex::DecodeString("ab\x01").error().Message(),
            "encoding/hex: invalid byte: U+0001");
}

TEST(Base64, FourEncodingsAndGoErrors) {
  struct Case {
    const b64::Encoding& enc;
    std::string plain;
    std::string text;
  };
  // The bytes fb ff fe split into the six-bit values 62, 63, 63 and 62. Those two values are where
  // the standard and URL alphabets differ, hence +//+ against -__-.
  const Case cases[] = {
      {b64::StdEncoding, "", ""},
      {b64::StdEncoding, "f", "Zg=="},
      {b64::StdEncoding, "fo", "Zm8="},
      {b64::StdEncoding, "foo", "Zm9v"},
      {b64::StdEncoding, "\xfb\xff\xfe", "+//+"},
      {b64::URLEncoding, "\xfb\xff\xfe", "-__-"},
      {b64::URLEncoding, "fo", "Zm8="},
      {b64::RawStdEncoding, "f", "Zg"},
      {b64::RawStdEncoding, "fo", "Zm8"},
      {b64::RawURLEncoding, "\xfb\xff", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.enc.EncodeToString(c.plain), c.text);
    auto back = c.enc.DecodeString(c.text);
    // Stops the test before *back is read, since a failed decode holds no value.
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.plain);
  }
  EXPECT_EQ(*b64::StdEncoding.DecodeString("Zm9v\r\nYmFy\n"), "foobar") << "line breaks skipped";
  struct Bad {
    const b64::Encoding& enc;
    std::string text;
    std::string error;
  };
  // The offset depends on the fault. A character that does not belong is reported at its own
  // place, as '!' at 4 in Zm9v!. A group cut short without padding is reported at its start, so
  // Zm9vY gives 4, and missing second padding in Zg= gives the input length, 3.
  const Bad bad[] = {
      {b64::StdEncoding, "Zg", "illegal base64 data at input byte 0"},
      {b64::StdEncoding, "Zg=", "illegal base64 data at input byte 3"},
      {b64::StdEncoding, "Z===", "illegal base64 data at input byte 1"},
      {b64::StdEncoding, "Zg==Zg==", "illegal base64 data at input byte 4"},
      {b64::StdEncoding, "Zm9v!", "illegal base64 data at input byte 4"},
      {b64::StdEncoding, "-__-", "illegal base64 data at input byte 0"},
      {b64::RawStdEncoding, "Zg==", "illegal base64 data at input byte 2"},
      {b64::RawStdEncoding, "Z", "illegal base64 data at input byte 0"},
      {b64::RawURLEncoding, "Zm9vY", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : bad) {
    auto got = c.enc.DecodeString(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
  }
}

TEST(Hash, KnownDigests) {
  EXPECT_EQ(base::Sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(base::Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Sha256 returns the 32 raw bytes, not the 64 hex characters of Sha256Hex.
  EXPECT_EQ(base::Sha256("abc").size(), 32u);
  EXPECT_EQ(base::hex::EncodeToString(base::Sha1("abc")), base::Sha1Hex("abc"));
}

TEST(UUID, RandomVersion4Text) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string id = base::NewUUID();
    ASSERT_EQ(id.size(), 36u);
    for (size_t k = 0; k < id.size(); k++) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-');
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Index 14 opens the third group and holds the version; index 19 opens the fourth, where the
    // two top variant bits 10 leave just 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(JSONString, EscapesAsGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\n\r\t\x01\x1f\x7f", R"("\n\r\t\u0001\u001f)"
                             "\x7f\""},
      {"\xff\xc3", R"("\ufffd\ufffd")"},
      {"\u00e9\u2028\u2029\U0001F600", "\"\u00e9\\u2028\\u2029\U0001F600\""},
      // Short texts are read with overlapping loads: an escape in each place they cover.
      {"", R"("")"},
      {"a<", R"("a\u003c")"},
      {"ab\"", R"("ab\"")"},
      {"abc>defg", R"("abc\u003edefg")"},
      {"abcdefghij&klmn", R"("abcdefghij\u0026klmn")"},
      {"abcdefghijklmn", R"("abcdefghijklmn")"},
      // Longer texts are scanned in blocks of sixteen: escapes at a block's last and first
      // byte, a byte from 0x80 on inside a block, one in the tail, and plain blocks.
      {std::string(15, 'a') + "<&" + std::string(15, 'b') +
           "\xe9"
           "cc\\",
       "\"" + std::string(15, 'a') + "\\u003c\\u0026" + std::string(15, 'b') + "\\ufffdcc\\\\\""},
      {std::string(31, 'x') + "\x7f" + "?=;\x01", "\"" + std::string(31, 'x') + "\x7f?=;\\u0001\""},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the function appends and leaves earlier content
    // alone.
    std::string out = "x";
    base::AppendJSONString(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
    std::string room(base::JSONStringRoom(c.in.size()), '\0');
    char* end = base::WriteJSONString(room.data(), c.in);
    EXPECT_EQ(std::string_view(room.data(), end), c.want);
  }
}
