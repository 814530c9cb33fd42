/*
 * Holds Writer to fixed byte sequences, then checks ReadMessage two ways: a message built with
 * Writer has to come back with the same values, and malformed inputs have to be refused. Each wire
 * case runs on a new Writer, because the writer remembers the last field id and a leftover one
 * would change the next header byte. Where a refusal concerns the struct body, a valid message
 * header is put in front of it, so that the reader gets as far as the body.
 */
#include "platform/thrift/compact.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/base/encoding.h"
#include "platform/base/strings.h"

namespace thrift::compact {
namespace {

// Bytes written as hex pairs, blanks between them ignored.
std::string Hex(std::string_view spaced) {
  return *base::hex::DecodeString(base::strings::ReplaceAll(spaced, " ", ""));
}

// Byte sequences worked out by hand from the protocol's description, so that the writer is held
// to the wire format and not only to its own reader.
TEST(CompactWriter, WireBytes) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
    std::string want;
  };
  const Case cases[] = {
      {"oneway message header", [](Writer& w) { w.MessageBegin("ab", MessageType::kOneway, 300); },
       Hex("82 81 ac 02 02 61 62")},
      {"short field deltas and a long jump",
       [](Writer& w) {
         w.StructBegin();
         w.FieldBegin(Type::kI32, 1);
         w.I32(-1);
         w.FieldBegin(Type::kI64, 3);
         w.I64(150);
         // Id 40 is 37 past id 3, more than the four delta bits can hold, so the header is the
         // bare type 08 followed by the zigzag id: 40 becomes 80, which is 0x50.
         w.FieldBegin(Type::kBinary, 40);
         w.Binary("x");
         w.BoolField(41, true);
         w.BoolField(42, false);
         w.StructEnd();
       },
       Hex("15 01 26 ac 02 08 50 01 78 11 12 00")},
      {"field id going down is written in full",
       [](Writer& w) {
         w.StructBegin();
         w.FieldBegin(Type::kByte, 5);
         w.Raw(Hex("07"));
         w.FieldBegin(Type::kByte, 2);
         w.Raw(Hex("07"));
         w.StructEnd();
       },
       Hex("53 07 03 04 07 00")},
      {"double little-endian", [](Writer& w) { w.Double(1.0); }, Hex("00 00 00 00 00 00 f0 3f")},
      {"short and long list headers",
       [](Writer& w) {
         // A count up to 14 shares one byte with the element type, so 2 structs give 2c. At 15 the
         // high half becomes the marker f and the count follows as a varint: f6 0f.
         w.ListBegin(Type::kStruct, 2);
         w.ListBegin(Type::kI64, 15);
       },
       Hex("2c f6 0f")},
      {"int64 extremes",
       [](Writer& w) {
         w.I64(INT64_MIN);
         w.I64(INT64_MAX);
       },
       Hex("ff ff ff ff ff ff ff ff ff 01 fe ff ff ff ff ff ff ff ff 01")},
  };
  for (const Case& c : cases) {
    Writer w;
    c.write(w);
    EXPECT_EQ(w.Bytes(), c.want) << c.name;
  }
}

TEST(CompactReader, ReadsWhatTheWriterWrites) {
  Writer w;
  w.MessageBegin("emitBatch", MessageType::kOneway, 7);
  w.StructBegin();
  w.FieldBegin(Type::kStruct, 1);
  w.StructBegin();
  w.FieldBegin(Type::kBinary, 1);
  w.Binary("svc");
  w.FieldBegin(Type::kList, 2);
  // Twenty elements take the long list header, and field 30 after field 2 takes the long field
  // header, so both long forms go through the reader.
  w.ListBegin(Type::kI64, 20);
  for (int i = 0; i < 20; ++i) {
    w.I64(-i * 1000003LL);
  }
  w.FieldBegin(Type::kDouble, 30);
  w.Double(-2.5);
  w.BoolField(31, true);
  w.StructEnd();
  w.StructEnd();

  auto m = ReadMessage(w.Bytes());
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Name, "emitBatch");
  EXPECT_EQ(m->Type, MessageType::kOneway);
  EXPECT_EQ(m->SeqID, 7);
  const Struct& batch = m->Args.Get(1)->AsStruct();
  EXPECT_EQ(batch.Get(1)->String(), "svc");
  const List& list = batch.Get(2)->AsList();
  ASSERT_EQ(list.Items.size(), 20u);
  EXPECT_EQ(list.Items[19].Int(), -19 * 1000003LL);
  EXPECT_EQ(batch.Get(30)->Double(), -2.5);
  EXPECT_TRUE(batch.Get(31)->Bool());
  EXPECT_EQ(batch.Get(4), nullptr);
}

TEST(CompactReader, RefusesMalformedInput) {
  // Protocol id 82, then 81 for version 1 and a oneway message, sequence id 0, and the one-letter
  // name "x". The next byte appended is the first of the body.
  const std::string header = Hex("82 81 00 01 78");
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"other protocol", Hex("80 01 00 04")},
      {"other version", Hex("82 82 00 00 00")},
      {"struct without stop", header + Hex("15 02")},
      {"binary longer than the input", header + Hex("18 7f 61 00")},
      {"list count beyond the input", header + Hex("19 f6 ff ff ff 0f 00")},
      {"map", header + Hex("1b 00 00")},
      {"trailing bytes", header + Hex("00 00")},
      {"varint without end", header + Hex("16 ff ff ff ff ff ff ff ff ff ff ff")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ReadMessage(c.bytes).has_value()) << c.name;
  }
  std::string deep = header;
  // Each 1c opens field 1 as a struct inside the struct before it, which leads 100 levels down.
  for (int i = 0; i < 100; ++i) {
    deep += Hex("1c");
  }
  EXPECT_FALSE(ReadMessage(deep).has_value());
}

}  // namespace
}  // namespace thrift::compact
