/*
 * Checks the descriptor walks end to end: promotion of embedded fields, the JSON and TOML codecs,
 * printing, the structural hash and the anonymizer's blanking. A few sample records describe
 * themselves with REFLECT, and their tags and declaration order decide the literal texts expected
 * further down. Filled builds one populated Outer that several tests encode, merge into, hash or
 * blank; the others start from a zero Outer. The tests share no mutable objects, so they can run
 * in any order, but a change to a sample record or to Filled shows up in several of them at once.
 */
#include "platform/reflect/reflect.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/reflect/json.h"
#include "platform/reflect/toml.h"
#include "varsk/parse/duration.h"

namespace sample {

using namespace std::chrono_literals;

struct Inner {
  std::string Name;
  int32_t Port = 0;
  // Needed by the descriptor itself: FillCommon builds the type's equal operation from ==, so a
  // record without it does not compile once its descriptor is built.
  bool operator==(const Inner&) const = default;
};
// Name carries the export mark and Port does not, which gives the blanking test one kept and one
// cleared field inside the same section.
REFLECT(Inner, "sample.Inner", REFLECT_FIELD(Name).Json("name").OmitEmpty().Export(),
        REFLECT_FIELD(Port).Json("port"));

struct Base {
  bool Watch = false;
  std::string Filename;
  bool operator==(const Base&) const = default;
};
REFLECT(Base, "sample.Base", REFLECT_FIELD(Watch).Export(), REFLECT_FIELD(Filename).Export());

// Holds a spread of kinds in one record. Named and ByValue differ only in whether the map value is
// optional, a difference that decides whether blanking succeeds.
struct Outer : Base {
  std::string Endpoint;
  std::string Password;
  std::optional<Inner> Section;
  reflect::List<std::string> Tags;
  reflect::Map<std::optional<Inner>> Named;
  reflect::Map<Inner> ByValue;
  varsk::parse::Duration Every;
  reflect::Bytes Key;
  double Ratio = 0;
  bool operator==(const Outer&) const = default;
};
// The order here is the order of JSON output, and the tests lean on it: the string cases expect a
// comma after Endpoint, the float cases a closing brace after Ratio. Ratio therefore has to stay
// last.
REFLECT(Outer, "sample.Outer", REFLECT_EMBED(Base).Export(), REFLECT_FIELD(Endpoint),
        REFLECT_FIELD(Password).Credential(), REFLECT_FIELD(Section).Export(),
        REFLECT_FIELD(Tags), REFLECT_FIELD(Named).Export(), REFLECT_FIELD(ByValue).Export(),
        REFLECT_FIELD(Every).Export(), REFLECT_FIELD(Key), REFLECT_FIELD(Ratio).Export());

// Two embedded records at the same depth naming the same field hide it (Go's dominance).
struct Left {
  std::string Shared;
  std::string OnlyLeft;
  bool operator==(const Left&) const = default;
};
REFLECT(Left, "sample.Left", REFLECT_FIELD(Shared), REFLECT_FIELD(OnlyLeft));
struct Right {
  std::string Shared;
  bool operator==(const Right&) const = default;
};
REFLECT(Right, "sample.Right", REFLECT_FIELD(Shared));
// Neither Shared field has a tag, so nothing breaks the tie between the two bases.
struct Both : Left, Right {
  bool operator==(const Both&) const = default;
};
REFLECT(Both, "sample.Both", REFLECT_EMBED(Left), REFLECT_EMBED(Right));

}  // namespace sample

namespace reflect {
namespace {

using namespace std::chrono_literals;
using sample::Inner;
using sample::Outer;

Outer Filled() {
  Outer o;
  o.Watch = true;
  o.Filename = "tpl";
  o.Endpoint = "unix:///x";
  o.Password = "secret";
  o.Section = Inner{"a<b>&c", 80};
  o.Tags = {"t1", "t2"};
  // Inserted as "x" then "a", while the expected JSON lists "a" first, so the output cannot simply
  // follow insertion order.
  o.Named["x"] = Inner{"nx", 1};
  // An entry that is present with an absent section: it counts towards the map's size and is
  // written as null.
  o.Named["a"] = std::nullopt;
  o.ByValue["v"] = Inner{"bv", 2};
  o.Every = 90s;
  // The last byte, 250, makes the base64 text end in "+g==", covering both the '+' of the standard
  // alphabet and the padding.
  o.Key = Bytes(std::vector<uint8_t>{1, 2, 3, 250});
  o.Ratio = 0.5;
  return o;
}

TEST(Promotion, EmbeddedFieldsAreFlattenedAndConflictsHidden) {
  const auto& fields = PromotedFields(TypeOf<Outer>(), Naming::kJson);
  // Guards the indexing below; a fatal assertion stops the test before it reads past the end.
  ASSERT_GE(fields.size(), 3u);
  EXPECT_EQ(fields[0].name, "Watch");
  EXPECT_EQ(fields[1].name, "Filename");
  EXPECT_EQ(fields[2].name, "Endpoint");

  const auto& both = PromotedFields(TypeOf<sample::Both>(), Naming::kGo);
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].name, "OnlyLeft");

  Outer o = Filled();
  auto f = ValueOf(o).FieldByName("Filename");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->As<std::string>(), "tpl");
  EXPECT_TRUE(ValueOf(o).FieldByName("filename", true));
  EXPECT_FALSE(ValueOf(o).FieldByName("filename"));
  EXPECT_FALSE(ValueOf(o).FieldByName("Missing"));
}

TEST(Json, GoOutputRules) {
  Outer o = Filled();
  auto text = MarshalJSON(o);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            R"({"Watch":true,"Filename":"tpl","Endpoint":"unix:///x","Password":"secret",)"
            R"("Section":{"name":"a\u003cb\u003e\u0026c","port":80},"Tags":["t1","t2"],)"
            R"("Named":{"a":null,"x":{"name":"nx","port":1}},"ByValue":{"v":{"name":"bv","port":2}},)"
            R"("Every":90000000000,"Key":"AQID+g==","Ratio":0.5})");

  Outer empty;
  EXPECT_EQ(*MarshalJSON(empty),
            R"({"Watch":false,"Filename":"","Endpoint":"","Password":"","Section":null,"Tags":null,)"
            R"("Named":null,"ByValue":null,"Every":0,"Key":null,"Ratio":0})");
  // ByValue is left nil on purpose, so one text shows both forms: a present empty container gives
  // [], {} or "", a nil one null.
  empty.Tags.MakeEmpty();
  empty.Named.MakeEmpty();
  empty.Key.MakeEmpty();
  EXPECT_NE(MarshalJSON(empty)->find(R"("Tags":[],"Named":{},"ByValue":null,"Every":0,"Key":"")"),
            std::string::npos);

  JSONOptions mask{.maskCredentials = true};
  EXPECT_NE(MarshalJSON(o, mask)->find(R"("Password":"xxxx")"), std::string::npos);
}

TEST(Json, StringsAndFloats) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case strings[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\b", R"("\n\r\t\u0001\u0008")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff!", R"("bad\ufffd!")"},
      {"é", "\"é\""},
  };
  for (const auto& c : strings) {
    Outer o;
    o.Endpoint = c.in;
    auto text = MarshalJSON(o);
    EXPECT_NE(text->find("\"Endpoint\":" + c.want + ","), std::string::npos) << *text;
  }
  struct FloatCase {
    double in;
    std::string want;
  };
  // The pairs sit around the switch to exponent form: 1e20 is written out in digits, 1e21 is not,
  // and small values such as 1e-7 use an exponent without zero padding.
  const FloatCase floats[] = {{1, "1"},         {0.1, "0.1"},     {1e-7, "1e-7"},
                              {1e21, "1e+21"},  {1e20, "100000000000000000000"},
                              {-2.5, "-2.5"},   {0, "0"},         {123456789.125, "123456789.125"}};
  for (const auto& c : floats) {
    Outer o;
    o.Ratio = c.in;
    auto text = MarshalJSON(o);
    EXPECT_NE(text->find("\"Ratio\":" + c.want + "}"), std::string::npos) << *text;
  }
  Outer nan;
  // JSON has no spelling for NaN, so encoding must report an error instead of writing a text.
  nan.Ratio = std::nan("");
  EXPECT_FALSE(MarshalJSON(nan));
}

TEST(Json, DecodeRoundTripsAndMatchesKeysIgnoringCase) {
  Outer o = Filled();
  auto text = MarshalJSON(o);
  Outer back;
  ASSERT_TRUE(UnmarshalJSON(*text, back));
  EXPECT_EQ(back, o);
  EXPECT_EQ(*MarshalJSON(back), *text);

  Outer c;
  // A duration is also accepted as text with a unit, and an unknown key is skipped along with its
  // whole value.
  ASSERT_TRUE(UnmarshalJSON(R"({"watch":true,"SECTION":{"NAME":"n"},"every":"1m","unknown":[1]})", c));
  EXPECT_TRUE(c.Watch);
  ASSERT_TRUE(c.Section);
  EXPECT_EQ(c.Section->Name, "n");
  EXPECT_EQ(c.Every.Std(), 1min);
}

TEST(Json, NullAndMerging) {
  Outer o = Filled();
  // Named starts with "x" and "a"; the null for "y" still adds an entry, hence the size of 3.
  ASSERT_TRUE(UnmarshalJSON(R"({"Section":{"port":9},"Tags":null,"Endpoint":null,"Named":{"y":null}})", o));
  ASSERT_TRUE(o.Section);
  EXPECT_EQ(o.Section->Name, "a<b>&c");  // an object fills the present section in place
  EXPECT_EQ(o.Section->Port, 9);
  EXPECT_TRUE(o.Tags.IsNil());
  EXPECT_EQ(o.Endpoint, "unix:///x");  // null leaves a text alone
  EXPECT_EQ(o.Named.size(), 3u);      // a map gains entries
  ASSERT_TRUE(UnmarshalJSON(R"({"Section":null})", o));
  EXPECT_FALSE(o.Section);
}

TEST(Json, ErrorsNameThePathAndType) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Paths use JSON keys, so the tag "port" appears rather than Port; map keys join with a dot and
  // list indexes with brackets. 3000000000 is a whole number but exceeds the int32 maximum of
  // 2147483647. With the wrong type at the top level there is no path, and the message names the
  // record type.
  const Case cases[] = {
      {R"({"Section":{"port":"80"}})",
       R"(json: cannot unmarshal string into field "Section.port" of type int32)"},
      {R"({"Named":{"k":{"port":1.5}}})",
       R"(json: cannot unmarshal number 1.5 into field "Named.k.port" of type int32)"},
      {R"({"Section":{"port":3000000000}})",
       R"(json: cannot unmarshal number 3000000000 into field "Section.port" of type int32)"},
      {R"({"Tags":[1]})", R"(json: cannot unmarshal number 1 into field "Tags[0]" of type string)"},
      {R"({"Every":"10"})",
       R"(json: invalid value for field "Every" of type parse.Duration: time: missing unit in duration "10")"},
      {R"({"Key":"%%"})", R"(json: illegal base64 data in field "Key")"},
      {R"([])", R"(json: cannot unmarshal array into Go value of type sample.Outer)"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto status = UnmarshalJSON(c.in, o);
    ASSERT_FALSE(status) << c.in;
    EXPECT_EQ(status.error().Message(), c.want);
  }
  Outer o;
  auto bad = UnmarshalJSON("{\"Watch\":tru}", o);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("json: parse error")) << bad.error().Message();
}

TEST(Json, Indent) {
  // Empty containers stay on one line, and the punctuation inside the string "x,y:{" must not
  // trigger breaks.
  EXPECT_EQ(IndentJSON(R"({"a":[1,{}],"b":{"c":[]},"d":"x,y:{"})", "", " "),
            "{\n \"a\": [\n  1,\n  {}\n ],\n \"b\": {\n  \"c\": []\n },\n \"d\": \"x,y:{\"\n}");
}

TEST(Toml, DecodesTablesListsAndTextTypes) {
  Outer o;
  // The lower-case keys match field names such as Endpoint and ByValue ignoring case. A bare
  // integer for a duration means seconds here, so 10 gives 10s, unlike the nanoseconds of JSON.
  auto status = UnmarshalTOML(R"(
watch = true
endpoint = "tcp://h"
every = 10
tags = ["a", "b"]
unknown = 3
[section]
name = "s"
port = 8080
[named.one]
port = 1
[byvalue.two]
name = "t"
)",
                              o);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(o.Watch);
  EXPECT_EQ(o.Endpoint, "tcp://h");
  EXPECT_EQ(o.Every.Std(), 10s);
  EXPECT_EQ(o.Tags, (List<std::string>{"a", "b"}));
  ASSERT_TRUE(o.Section);
  EXPECT_EQ(o.Section->Port, 8080);
  // Indexing creates a missing entry, so the check is on the section being present; a table that
  // was not decoded would leave it absent.
  ASSERT_TRUE(o.Named["one"]);
  EXPECT_EQ(o.Named["one"]->Port, 1);
  EXPECT_EQ(o.ByValue["two"].Name, "t");

  Outer bad;
  auto err = UnmarshalTOML("[section]\nport = \"x\"\n", bad);
  ASSERT_FALSE(err);
  // The line number is that of the offending key, counted from 1, not that of its table header.
  EXPECT_EQ(err.error().Message(),
            R"(toml: line 2: cannot decode string into field "section.port" of type int32)");
  EXPECT_FALSE(UnmarshalTOML("every = 1.5", bad));
  EXPECT_FALSE(UnmarshalTOML("[a\n", bad));
}

TEST(Toml, KeysInFileOrderWithTheirTypes) {
  auto keys = TOMLKeys(R"(
zeta = 1
[Docker.TLS]
ca = "x"
[alpha]
list = [1, 2]
inline = { k = true }
)");
  ASSERT_TRUE(keys) << keys.error().Message();
  std::vector<std::string> got;
  for (const auto& k : *keys) {
    got.push_back(k.name + ":" + k.type);
  }
  // The header [Docker.TLS] alone yields an entry for its implied parent Docker as well. Inline
  // tables are descended into, array elements are not listed, and names keep their case.
  EXPECT_EQ(got, (std::vector<std::string>{"zeta:integer", "Docker:table", "Docker.TLS:table",
                                           "Docker.TLS.ca:string", "alpha:table",
                                           "alpha.list:array", "alpha.inline:table",
                                           "alpha.inline.k:boolean"}));
  EXPECT_FALSE(TOMLKeys("[a\n"));
}

TEST(Format, PlusVerbPrintsFieldNames) {
  Outer o;
  o.Endpoint = "e";
  o.Tags = {"a", "b"};
  o.Every = 2s;
  // Unlike in JSON, the embedded record prints as one nested field called Base, and nil lists and
  // maps print like empty ones.
  EXPECT_EQ(base::Sprintf("%+v", o),
            "{Base:{Watch:false Filename:} Endpoint:e Password: Section:<nil> Tags:[a b] "
            "Named:map[] ByValue:map[] Every:2s Key:[] Ratio:0}");
  EXPECT_EQ(base::Sprintf("%v", Inner{"n", 3}), "{n 3}");
}

TEST(Hash, IgnoresMapOrderAndTracksValues) {
  Outer a = Filled();
  Outer b = Filled();
  // Rebuilds the same entries in the opposite insertion order to Filled.
  b.Named.clear();
  b.Named["a"] = std::nullopt;
  b.Named["x"] = Inner{"nx", 1};
  EXPECT_EQ(Hash(ValueOf(a)), Hash(ValueOf(b)));
  b.Named["x"]->Port = 2;
  EXPECT_NE(Hash(ValueOf(a)), Hash(ValueOf(b)));
}

TEST(BlankUnexported, KeepsExportedAndBlanksTheRest) {
  Outer o = Filled();
  // The Inner held directly in this map would make the blanking fail, as the second half shows;
  // those in Named are optional sections and pass.
  o.ByValue.clear();
  ASSERT_TRUE(BlankUnexported(ValueOf(o)));
  EXPECT_TRUE(o.Watch);
  EXPECT_EQ(o.Filename, "tpl");
  // The replacement has a fixed length, so it does not reveal that of the original.
  EXPECT_EQ(o.Endpoint, "xxxx");
  EXPECT_EQ(o.Password, "xxxx");
  EXPECT_EQ(o.Section->Name, "a<b>&c");
  // Section is exported and therefore walked, but the mark does not extend to its fields: the
  // unmarked Port drops from 80 to 0.
  EXPECT_EQ(o.Section->Port, 0);
  EXPECT_TRUE(o.Tags.empty());
  EXPECT_FALSE(o.Tags.IsNil());
  EXPECT_TRUE(o.Key.empty());
  EXPECT_EQ(o.Every.Std(), 90s);

  Outer byValue = Filled();
  auto status = BlankUnexported(ValueOf(byValue));
  ASSERT_FALSE(status);
  // The message uses the field's own name, Port, not its JSON key.
  EXPECT_EQ(status.error().Message(), "cannot reset field Port");
}

}  // namespace
}  // namespace reflect
