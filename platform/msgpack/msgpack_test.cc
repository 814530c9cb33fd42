/*
 * Checks the encoder and the decoder against bytes spelled out in hex. A table of cases is
 * written, compared, read back and encoded again from the decoded tree, so both directions are
 * held to the same bytes. Two further tests feed the reader directly, with valid forms that Writer
 * does not produce and with input it must refuse.
 */
#include "platform/msgpack/msgpack.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/base/encoding.h"
#include "platform/base/strings.h"

namespace qvmsgpack {
namespace {

// Bytes written as hex pairs, blanks between them ignored.
std::string Hex(std::string_view spaced) {
  // The decoded result is dereferenced without a check, so each literal must be valid hex once the
  // blanks are gone.
  return *base::hex::DecodeString(base::strings::ReplaceAll(spaced, " ", ""));
}

// The format boundaries, worked out from the format's description: each value must take the
// shortest form, and the reader must give back what was written.
TEST(Msgpack, ShortestFormsAndBack) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
    std::string want;
  };
  // Several cases sit on either side of a limit: 127 fits in the type byte while 128 needs cc, and
  // -32 is a single byte while -33 needs d0.
  const Case cases[] = {
      {"positive fixint", [](Writer& w) { w.Int(127); }, Hex("7f")},
      {"uint8", [](Writer& w) { w.Int(128); }, Hex("cc 80")},
      {"uint16", [](Writer& w) { w.Uint(256); }, Hex("cd 01 00")},
      {"uint32", [](Writer& w) { w.Uint(65536); }, Hex("ce 00 01 00 00")},
      {"uint64", [](Writer& w) { w.Uint(UINT64_MAX); }, Hex("cf ff ff ff ff ff ff ff ff")},
      {"negative fixint", [](Writer& w) { w.Int(-32); }, Hex("e0")},
      {"int8", [](Writer& w) { w.Int(-33); }, Hex("d0 df")},
      {"int16", [](Writer& w) { w.Int(-129); }, Hex("d1 ff 7f")},
      {"int64", [](Writer& w) { w.Int(INT64_MIN); }, Hex("d3 80 00 00 00 00 00 00 00")},
      {"double", [](Writer& w) { w.Double(1.5); }, Hex("cb 3f f8 00 00 00 00 00 00")},
      {"fixstr", [](Writer& w) { w.String("ab"); }, Hex("a2 61 62")},
      {"str8", [](Writer& w) { w.String(std::string(32, 'x')); },
       Hex("d9 20") + std::string(32, 'x')},
      {"nil and booleans in a fixarray",
       [](Writer& w) {
         // Writer does not compare the count with what follows, so the caller has to write exactly
         // three elements after this header.
         w.ArrayHeader(3);
         w.Nil();
         w.Bool(true);
         w.Bool(false);
       },
       Hex("93 c0 c3 c2")},
      {"array16",
       [](Writer& w) {
         w.ArrayHeader(16);
         for (int i = 0; i < 16; ++i) w.Int(0);
       },
       Hex("dc 00 10") + std::string(16, '\0')},
      {"fixmap",
       [](Writer& w) {
         w.MapHeader(1);
         w.String("k");
         w.Int(-1);
       },
       Hex("81 a1 6b ff")},
  };
  for (const Case& c : cases) {
    Writer w;
    c.write(w);
    EXPECT_EQ(w.Bytes(), c.want) << c.name;
    auto v = Read(w.Bytes());
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Message();
    Writer again;
    // A std::function rather than a plain lambda, because it calls itself by name for the elements
    // of arrays and maps.
    std::function<void(const Value&)> rewrite = [&](const Value& x) {
      std::visit(
          [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              again.Nil();
            } else if constexpr (std::is_same_v<T, bool>) {
              again.Bool(a);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              again.Int(a);
            } else if constexpr (std::is_same_v<T, uint64_t>) {
              again.Uint(a);
            } else if constexpr (std::is_same_v<T, double>) {
              again.Double(a);
            } else if constexpr (std::is_same_v<T, std::string>) {
              again.String(a);
            } else if constexpr (std::is_same_v<T, Array>) {
              again.ArrayHeader(a.size());
              for (const Value& e : a) rewrite(e);
            } else {
              again.MapHeader(a.size());
              for (const auto& [k, e] : a) {
                rewrite(k);
                rewrite(e);
              }
            }
          },
          x.v);
    };
    rewrite(*v);
    // Value has no equality operator, so encoding the tree again is what shows that nothing was
    // lost, nested values included.
    EXPECT_EQ(again.Bytes(), c.want) << c.name << " read back";
  }
}

TEST(Msgpack, ReaderOddForms) {
  // 1.5 is exact both as a float and as a double, so the widened result can be compared for
  // equality.
  auto f32 = Read(Hex("ca 3f c0 00 00"));
  ASSERT_TRUE(f32.has_value());
  EXPECT_EQ(f32->Double(), 1.5);
  auto bin = Read(Hex("c4 02 00 01"));
  ASSERT_TRUE(bin.has_value());
  EXPECT_TRUE(bin->binary);
  EXPECT_EQ(bin->String(), Hex("00 01"));
  // A map of two entries, "a" to 1 and "b" to -2. The latter takes four bytes where one would do,
  // which the reader must accept and sign-extend from 32 bits.
  auto m = Read(Hex("82 a1 61 01 a1 62 d2 ff ff ff fe"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Get("b")->Int(), -2);
  EXPECT_EQ(m->Get("c"), nullptr);
}

TEST(Msgpack, ReaderRefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The inputs fail at different checks: ce 00 01 has two of its four number bytes, a5 61 promises
  // five characters and holds one, and 01 02 decodes well but leaves a byte over.
  const Case cases[] = {
      {"empty", ""},
      {"truncated uint32", Hex("ce 00 01")},
      {"string past the end", Hex("a5 61")},
      {"array count past the end", Hex("dd ff ff ff ff 00")},
      {"extension type", Hex("d4 01 00")},
      {"never used byte", Hex("c1")},
      {"trailing bytes", Hex("01 02")},
      {"map missing its value", Hex("81 01")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Read(c.bytes).has_value()) << c.name;
  }
  // Each 0x91 opens an array of one element, so the depth limit is met at the 65th byte, before
  // the input runs out.
  EXPECT_FALSE(Read(std::string(100, static_cast<char>(0x91))).has_value());
}

}  // namespace
}  // namespace qvmsgpack
