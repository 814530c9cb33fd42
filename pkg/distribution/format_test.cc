// The distribution format alone: cutting a message into elements, the elements' JSON, and the
// message they make again.
#include "pkg/distribution/format.h"

#include <gtest/gtest.h>

#include "pkg/api/core/testing.h"
#include "platform/reflect/json.h"

namespace quorvessa::distribution {
namespace {

using core::testing::NamesInShard;
using core::testing::TestMessage;

// The sizes are spelled out because the counts expected below depend on them, whatever the
// struct's defaults are.
const ConfigChunker kChunker{100, 1};

reflect::Bytes Bytes(std::string_view s) {
  return reflect::Bytes(std::vector<uint8_t>(s.begin(), s.end()));
}

// Counts the records in a chunk by decoding its value as a map of backends, so it suits backend
// elements only. A value that does not decode marks the test as failed but does not stop it.
size_t Members(const ChunkedElement& e) {
  reflect::Map<std::optional<korvane::types::Backend>> m;
  std::string_view v(reinterpret_cast<const char*>(e.Value.data()), e.Value.size());
  EXPECT_TRUE(reflect::UnmarshalJSON(v, m));
  return m.size();
}

// Follows messages of several sizes through Chunk and back: chunk sizes, numbering, order of
// types, and equality after the round trip.
TEST(ConfigChunker, ShardsAndChunks) {
  struct Case {
    size_t inShardA;
    std::vector<size_t> chunkSizes;  // of shard "a", by chunk number
  };
  // The sizes sit around the limit of 100: exactly 100 still fits one chunk, 101 opens a second
  // with one record, and 201 opens a third.
  for (const Case& c :
       {Case{1, {1}}, Case{100, {100}}, Case{101, {100, 1}}, Case{201, {100, 100, 1}}}) {
    auto backends = NamesInShard("b", 'a', c.inShardA);
    // Two backends in another shard show that chunks fill per shard: they stay together as chunk 0
    // of shard "3" however full shard "a" is.
    auto more = NamesInShard("x", '3', 2);
    backends.insert(backends.end(), more.begin(), more.end());
    // A frontend of the same name as a backend lies in a frontend element.
    auto msg = TestMessage("file", backends, {backends.front()}, 2);
    auto elements = kChunker.Chunk(msg);
    ASSERT_TRUE(elements) << elements.error().Message();
    std::vector<size_t> shardA;
    std::vector<std::string> types;
    for (const auto& e : *elements) {
      EXPECT_EQ(e.ProviderName, "file");
      types.push_back(e.ElementType);
      if (e.ElementType == "backend" && e.Shard == "a") {
        // Chunk numbers must arrive as 0, 1, 2 without a gap, which also makes the index in shardA
        // the chunk number. A mismatch ends the test, as the sizes would no longer line up.
        ASSERT_EQ(e.ChunkNumber, static_cast<int64_t>(shardA.size()));
        shardA.push_back(Members(e));
      }
      if (e.ElementType == "backend" && e.Shard == "3") {
        EXPECT_EQ(e.ChunkNumber, 0);
        EXPECT_EQ(Members(e), 2u);
      }
      if (e.ElementType == "TLS") {
        EXPECT_EQ(e.Shard, "");
        EXPECT_EQ(e.ChunkNumber, 0);
      }
    }
    EXPECT_EQ(shardA, c.chunkSizes) << c.inShardA;
    // The extra one is the single chunk of shard "3". For 201 backends that makes 3 + 1 = 4
    // backend elements, then the one frontend element and the two TLS elements.
    std::vector<std::string> want(c.chunkSizes.size() + 1, "backend");
    want.insert(want.end(), {"frontend", "TLS", "TLS"});
    EXPECT_EQ(types, want);
    // Equality here also shows that the frontend sharing a backend's name did not overwrite it.
    auto back = kChunker.Unchunk(*elements);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, msg);
  }
}

TEST(ConfigChunker, ElementJSON) {
  // The value is the two bytes "{}", which the JSON below carries as base64, "e30=".
  ChunkedElement e{3, "backend", "file", "a", Bytes("{}")};
  auto json = MarshalChunkedElement(e);
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      R"({"ChunkNumber":3,"ElementType":"backend","ProviderName":"file","Shard":"a","Value":"e30="})");
  auto back = UnmarshalChunkedElement(*json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  // In turn: an array where an object belongs, text that is no JSON, a Value that is not base64,
  // and a string in an integer field.
  for (std::string bad : {"[]", "not json", R"({"Value":"%%"})", R"({"ChunkNumber":"x"})"}) {
    EXPECT_FALSE(UnmarshalChunkedElement(bad)) << bad;
  }

  // Equal chunks give equal bytes, whatever order the records were put in.
  auto names = NamesInShard("n", '7', 20);
  // Twenty names of one shard fit one chunk, hence the single element below. The publisher keeps
  // unchanged chunk configs by their content hash, so bytes that varied with insertion order would
  // make it replace configs for nothing.
  auto one = TestMessage("p", names, {}, 0);
  std::reverse(names.begin(), names.end());
  auto two = TestMessage("p", names, {}, 0);
  auto a = kChunker.Chunk(one);
  auto b = kChunker.Chunk(two);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ(*MarshalChunkedElement(a->front()), *MarshalChunkedElement(b->front()));
}

TEST(ConfigChunker, Unchunk) {
  // Builds a message with one backend and neither frontends nor TLS, so Chunk yields exactly one
  // element and front() is that backend's.
  auto backend = [](const std::string& provider, const std::string& name, const std::string& url) {
    auto m = TestMessage(provider, {}, {}, 0);
    m.Configuration->Backends.emplace(name, core::testing::TestBackend(url));
    return kChunker.Chunk(m)->front();
  };

  // Nothing: no provider name, present empty maps, no TLS list.
  auto empty = kChunker.Unchunk({});
  // No elements is a valid input: it succeeds with a configuration that is present and empty.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ProviderName, "");
  ASSERT_NE(empty->Configuration, nullptr);
  EXPECT_FALSE(empty->Configuration->Backends.IsNil());
  EXPECT_FALSE(empty->Configuration->Frontends.IsNil());
  EXPECT_TRUE(empty->Configuration->TLS.IsNil());

  // The later of two backends of one name wins; an unknown type is skipped.
  auto merged = kChunker.Unchunk({backend("p", "web", "http://one"),
                                  {0, "widget", "p", "", Bytes("garbage")},
                                  backend("p", "web", "http://two")});
  // Success also proves that the value of the "widget" element was never decoded, since "garbage"
  // is not JSON and would have failed.
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(merged->ProviderName, "p");
  ASSERT_EQ(merged->Configuration->Backends.size(), 1u);
  EXPECT_EQ(merged->Configuration->Backends.at("web")->Servers.at("server0").URL, "http://two");

  // Failures: the fixed texts, and never the payload.
  struct Case {
    // For the decoding cases `error` is only the fixed start of the message; the decoder's own
    // reason follows it.
    std::vector<ChunkedElement> elements;
    std::string error;
  };
  // A marker placed in the three malformed values; finding it in an error text would mean that the
  // text quotes the payload.
  const std::string secret = "s3cr3t-payload";
  // The provider names of the first case share a beginning, "consul" and "consul_catalog", so a
  // check that compared only prefixes would let them through.
  for (const Case& c : {
           Case{{backend("consul", "a", "http://a"), backend("consul_catalog", "b", "http://b")},
                "an element has the provider name \"consul_catalog\" instead of \"consul\""},
           Case{{{0, "backend", "p", "a", Bytes("[\"" + secret + "\"]")}},
                "unable to unmarshal backends: "},
           Case{{{0, "frontend", "p", "a", Bytes(secret)}}, "unable to unmarshal frontends: "},
           Case{{{0, "TLS", "p", "", Bytes("{\"" + secret)}},
                "unable to unmarshal TLS certificates: "},
       }) {
    auto got = kChunker.Unchunk(c.elements);
    ASSERT_FALSE(got) << c.error;
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    // Runs for the provider-name case too, where it holds trivially because no element there
    // contains the marker.
    EXPECT_EQ(got.error().Message().find(secret), std::string::npos) << got.error().Message();
  }
}

}  // namespace
}  // namespace quorvessa::distribution
