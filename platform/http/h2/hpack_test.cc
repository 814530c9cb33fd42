// HPACK against the examples of RFC 7541 Appendix C, its error cases, and nghttp2's library as a
// peer: what its encoder writes our decoder reads, and what ours writes its decoder reads.
#include "platform/http/h2/hpack.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace http::h2::hpack {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Two lower-case digits per byte, the form the expected blocks are written in. The loop variable
// is unsigned so that a byte of 0x80 or more shifts to an index of 8 to 15 and not to a negative
// one.
std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Pairs up digits, high half first: "f1" gives 15 << 4 | 1 = 0xf1. Only lower-case digits count;
// anything else is skipped without breaking a pair, and an odd digit left at the end is dropped.
std::string Unhex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) {
      continue;  // spaces
    }
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi << 4 | v);
      hi = -1;
    }
  }
  return out;
}

// Copies each field, because its views end with the call. Nothing clears `fields`, so several
// Decode calls on one sink append to the same list, which the test of a cut block relies on.
struct Collect final : FieldSink {
  Fields fields;
  bool OnField(const Field& f) override {
    fields.emplace_back(std::string(f.name), std::string(f.value));
    return true;
  }
};

// Index 0 is the newest entry, so the result is in the order of the expected tables: newest first,
// the reverse of insertion.
Fields TableOf(const Table& t) {
  Fields out;
  for (size_t i = 0; i < t.Count(); i++) {
    out.emplace_back(std::string(t.At(i).name), std::string(t.At(i).value));
  }
  return out;
}

TEST(Huffman, ExamplesOfTheRFC) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
      {"no-cache", "a8eb10649cbf"},
      {"custom-key", "25a849e95ba97d7f"},
      {"custom-value", "25a849e95bb8e8b4bf"},
      {"302", "6402"},
      {"private", "aec3771a4b"},
      {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
      {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
      {"gzip", "9bd9ab"},
  };
  for (const auto& [text, hex] : cases) {
    std::string coded(HuffmanEncodedLength(text), '\0');
    // The buffer has exactly the computed length, so the returned end also proves that
    // HuffmanEncodedLength and HuffmanEncode agree.
    EXPECT_EQ(HuffmanEncode(text, coded.data()), coded.data() + coded.size());
    EXPECT_EQ(Hex(coded), hex) << text;
    std::string back;
    EXPECT_TRUE(HuffmanDecode(Unhex(hex), back));
    EXPECT_EQ(back, text);
  }
}

TEST(Huffman, EveryByteRoundTripsAndBadPaddingIsRefused) {
  std::string all;
  for (int i = 0; i < 256; i++) {
    all += static_cast<char>(i);
  }
  std::string coded(HuffmanEncodedLength(all), '\0');
  HuffmanEncode(all, coded.data());
  std::string back;
  ASSERT_TRUE(HuffmanDecode(coded, back));
  EXPECT_EQ(back, all);

  // Padding may be at most 7 bits, all ones. "\x1f\xff" has valid bits but fails on length: 3 bits
  // after the 'a' and 8 more make 11.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"\x1f", true},               // 'a' (00011) and three bits of padding
      {"\x18", false},              // padding of zeros
      {"\x1f\xff", false},          // a whole byte of padding
      {"\xff\xff\xff\xff", false},  // EOS (30 ones) and two more
      {"\xfe", false},              // the start of a longer code, cut
  };
  for (const auto& [in, ok] : cases) {
    std::string out;
    EXPECT_EQ(HuffmanDecode(in, out), ok) << Hex(in);
  }
}

// RFC 7541 C.3 (no Huffman coding) and C.4 (Huffman): three requests on one connection, each
// with the fields it carries and the dynamic table after it, newest entry first.
struct Step {
  std::string_view hex;
  Fields fields;
  // Newest entry first, as TableOf lists it.
  Fields table;
  // The sum of name, value and kEntryOverhead over the table: after the first request 10 + 15 + 32
  // = 57, and the cache-control entry adds 13 + 8 + 32 = 53 to make 110.
  size_t size;
};

// The first three fields are whole entries of the static table (82, 86 and 84 are 0x80 with
// indices 2, 6 and 4), so only :authority enters the dynamic table.
const Fields kRequest1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
// :authority is now the newest dynamic entry, index 62, and takes the one byte be (0x80 | 62).
const Fields kRequest2 = {{":method", "GET"},
                          {":scheme", "http"},
                          {":path", "/"},
                          {":authority", "www.example.com"},
                          {"cache-control", "no-cache"}};
// The cache-control entry added by the second request has pushed :authority to index 63, hence bf
// in this block.
const Fields kRequest3 = {{":method", "GET"},
                          {":scheme", "https"},
                          {":path", "/index.html"},
                          {":authority", "www.example.com"},
                          {"custom-key", "custom-value"}};
const Fields kTable1 = {{":authority", "www.example.com"}};
const Fields kTable2 = {{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const Fields kTable3 = {{"custom-key", "custom-value"},
                        {"cache-control", "no-cache"},
                        {":authority", "www.example.com"}};

const Step kPlainRequests[] = {
    {"828684410f7777772e6578616d706c652e636f6d", kRequest1, kTable1, 57},
    {"828684be58086e6f2d6361636865", kRequest2, kTable2, 110},
    {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", kRequest3, kTable3, 164},
};
// The same fields and tables as the plain requests; only the strings differ. The top bit of a
// length byte marks Huffman coding: 8c is 12 coded bytes where the plain form has 0f for 15
// characters.
const Step kHuffmanRequests[] = {
    {"828684418cf1e3c2e5f23a6ba0ab90f4ff", kRequest1, kTable1, 57},
    {"828684be5886a8eb10649cbf", kRequest2, kTable2, 110},
    {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", kRequest3, kTable3, 164},
};

// RFC 7541 C.5 and C.6: three answers with a table of 256 bytes, which evicts.
const Fields kDate21 = {{"date", "Mon, 21 Oct 2013 20:13:21 GMT"}};
// The first answer fills 42 + 52 + 65 + 63 = 222 of the 256 bytes. In the second, the new :status
// needs 42 more, so the old one goes and the size is 222 again. In the third, the new date evicts
// cache-control, content-encoding evicts the old date, and set-cookie (98) evicts location and
// :status, which leaves 98 + 52 + 65 = 215. Indices shift with each insertion, so c0 means the
// date in the second block and location in the third.
const Step kPlainResponses[] = {
    {"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d54"
     "6e1768747470733a2f2f7777772e6578616d706c652e636f6d",
     {{":status", "302"},
      {"cache-control", "private"},
      {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
      {"location", "https://www.example.com"}},
     {{"location", "https://www.example.com"},
      {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
      {"cache-control", "private"},
      {":status", "302"}},
     222},
    {"4803333037c1c0bf",
     {{":status", "307"},
      {"cache-control", "private"},
      {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
      {"location", "https://www.example.com"}},
     {{":status", "307"},
      {"location", "https://www.example.com"},
      {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
      {"cache-control", "private"}},
     222},
    {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d"
     "4153444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b207665"
     "7273696f6e3d31",
     {{":status", "200"},
      {"cache-control", "private"},
      {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
      {"location", "https://www.example.com"},
      {"content-encoding", "gzip"},
      {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}},
     {{"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"},
      {"content-encoding", "gzip"},
      {"date", "Mon, 21 Oct 2013 20:13:22 GMT"}},
     215},
};

void DecodeSteps(std::span<const Step> steps, uint32_t tableSize, std::string_view name) {
  SCOPED_TRACE(name);
  // One decoder runs through all the steps, since later blocks refer to entries that earlier ones
  // added. The steps are therefore only valid in order and from an empty table.
  Decoder d(tableSize);
  for (const Step& s : steps) {
    const std::string block = Unhex(s.hex);
    Collect c;
    d.BeginBlock();
    // The whole block must be consumed; a smaller count would mean a representation was taken as
    // cut.
    ASSERT_EQ(d.Decode(block, c), static_cast<ptrdiff_t>(block.size()));
    EXPECT_EQ(c.fields, s.fields);
    EXPECT_EQ(TableOf(d.table()), s.table);
    EXPECT_EQ(d.table().Size(), s.size);
  }
}

TEST(HPACKDecoder, ExamplesOfTheRFC) {
  DecodeSteps(kPlainRequests, 4096, "C.3");
  DecodeSteps(kHuffmanRequests, 4096, "C.4");
  DecodeSteps(kPlainResponses, 256, "C.5");
}

TEST(HPACKEncoder, WritesTheRequestExamplesOfTheRFC) {
  for (bool huffman : {false, true}) {
    SCOPED_TRACE(huffman);
    // With a limit of 4096, the size both ends start with, BeginBlock owes no size update, so the
    // output can match the RFC's bytes from the first one on.
    Encoder e(4096);
    e.huffman = huffman;
    for (const Step& s : huffman ? std::span<const Step>(kHuffmanRequests)
                                 : std::span<const Step>(kPlainRequests)) {
      OutBuffer out;
      e.BeginBlock(out);
      for (const auto& [name, value] : s.fields) {
        // StaticNameIndex gives 0 for custom-key, which makes the encoder write the name out as a
        // literal (40 0a ...) instead of an index.
        e.Field(out, name, value, StaticNameIndex(name), Encoder::Indexing::kIndexed);
      }
      EXPECT_EQ(Hex(out.view()), s.hex);
      EXPECT_EQ(TableOf(e.table()), s.table);
    }
  }
}

TEST(HPACKDecoder, RefusesWhatIsNotHPACK) {
  struct Case {
    std::string_view name;
    std::string block;
  };
  // The indices are judged against an empty table: be is 62, one past the static table, and 7f 10
  // is 63 + 16 = 79. The size update 3f e2 1f reads as 31 + 98 + 31 * 128 = 4097, one more than
  // the default setting. The last block begins with a zero byte, so it is built with its length;
  // the bare literal would give an empty string.
  const Case cases[] = {
      {"index 0", "\x80"},
      {"index past the table", "\xbe"},
      {"a name index past the table", "\x7f\x10\x01x"},
      {"size update past the setting", "\x3f\xe2\x1f"},  // 4097
      {"size update after a field", std::string("\x82\x20", 2)},
      {"an integer past 32 bits", "\xff\xff\xff\xff\xff\xff\x0f"},
      {"an integer of too many bytes", "\xff\x80\x80\x80\x80\x80\x00"},
      {"a Huffman value with EOS", "\x04\x84\xff\xff\xff\xff"},
      {"a Huffman name padded with zeros", std::string("\x00\x81\x18\x01x", 5)},
  };
  for (const Case& c : cases) {
    // A new decoder for each case, so that no case sees the table or the block state another one
    // left.
    Decoder d;
    Collect sink;
    d.BeginBlock();
    EXPECT_EQ(d.Decode(c.block, sink), -1) << c.name;
  }
}

TEST(HPACKDecoder, LeavesACutRepresentationForTheRest) {
  const std::string block = Unhex(kHuffmanRequests[0].hex) + Unhex("400a637573746f6d2d6b6579");
  // A field cut inside its value, then given again whole with the rest.
  const std::string more = Unhex("0c637573746f6d2d76616c7565");
  Decoder d;
  Collect sink;
  d.BeginBlock();
  // Ends inside the last value: its length byte 0c and only "cust" of the 12 characters it
  // announces.
  const std::string first = block + more.substr(0, 5);
  const ptrdiff_t used = d.Decode(first, sink);
  // Only the 17 bytes of the first request count as used. The last field stays unread from its
  // first byte, although its name had arrived whole.
  ASSERT_EQ(used, static_cast<ptrdiff_t>(Unhex(kHuffmanRequests[0].hex).size()));
  EXPECT_EQ(sink.fields, kRequest1);
  // The caller's side of the contract: the unused 17 bytes are put in front of the 8 new ones.
  // BeginBlock is not called again, as this is still the same header block.
  const std::string rest = first.substr(static_cast<size_t>(used)) + more.substr(5);
  ASSERT_EQ(d.Decode(rest, sink), static_cast<ptrdiff_t>(rest.size()));
  EXPECT_EQ(sink.fields.back(),
            (std::pair<std::string, std::string>("custom-key", "custom-value")));
  // :authority and custom-key. A third entry would mean that the cut field had already been added
  // on the first pass.
  EXPECT_EQ(d.table().Count(), 2u);
}

TEST(HPACKTable, HoldsAboutWhatItsEntriesTakeAndEvictsTheOldest) {
  Table t(4096);
  for (int i = 0; i < 1000; i++) {
    // Entries count for 78 to 94 bytes (6 + 40..56 + 32), so the table fills after some fifty of
    // them and the rest of the loop evicts and compacts. The changing lengths keep freed and
    // needed space from matching.
    t.Add("x-name", std::string(40 + i % 17, static_cast<char>('a' + i % 26)), 0);
    ASSERT_LE(t.Size(), 4096u);
    // The block never needs more than twice the entries it holds.
    ASSERT_LE(t.Memory(), 2 * 4096u + 64) << i;
  }
  EXPECT_EQ(t.At(0).value, std::string(40 + 999 % 17, static_cast<char>('a' + 999 % 26)));
  // The newest entry counts 6 + 53 + 32 = 91 and fits in 100; with the one before it (90) it would
  // not, so exactly one stays.
  t.SetMaxSize(100);
  EXPECT_EQ(t.Count(), 1u);
  t.ShrinkToFit();
  EXPECT_LE(t.Memory(), 100u);
  // An entry larger than the table empties it.
  t.Add("big", std::string(200, 'b'), 0);
  EXPECT_EQ(t.Count(), 0u);
  EXPECT_EQ(t.Size(), 0u);
  // A new entry may take its name from the entry it evicts (RFC 7541 §4.4).
  Table small(60);
  small.Add("name-of-twenty-chars", "v", 0);
  // The entry is returned by value, but its views point into the table's own block. Add must
  // therefore keep the name intact while it evicts: each entry counts 20 + 1 + 32 = 53, and two do
  // not fit in 60.
  Table::Entry old = small.At(0);
  small.Add(old.name, "w", 0);
  ASSERT_EQ(small.Count(), 1u);
  EXPECT_EQ(small.At(0).name, "name-of-twenty-chars");
  EXPECT_EQ(small.At(0).value, "w");
}

TEST(HPACKEncoder, SignalsItsTableSizeAndADroppedTable) {
  Encoder e(1024);
  OutBuffer out;
  e.BeginBlock(out);  // smaller than the 4096 both ends start with: told first
  e.Field(out, "x-a", "1", 0, Encoder::Indexing::kIndexed);
  // A size update to 1024: 3f is the update's bits with a full 5-bit prefix (31), and e1 07 adds
  // 97 + 7 * 128 = 993.
  EXPECT_EQ(Hex(out.view().substr(0, 3)), "3fe107");
  out.Clear();
  e.Field(out, "x-a", "1", 0, Encoder::Indexing::kIndexed);
  // The field went into the table the first time, so its repeat is one byte, index 62. This also
  // shows that the table matches names that have no static index.
  EXPECT_EQ(Hex(out.view()), "be");
  e.Drop();
  out.Clear();
  e.BeginBlock(out);
  // Both updates are needed: the 0 makes the peer evict everything, as Drop did here, and the
  // second restores the size. Without the 0 the peer would keep entries this side has forgotten,
  // and the indices would no longer agree.
  EXPECT_EQ(Hex(out.view()), "203fe107");  // emptied, then back to 1024
  e.SetPeerMaxTableSize(0);
  out.Clear();
  e.BeginBlock(out);
  e.Field(out, "x-a", "1", 0, Encoder::Indexing::kIndexed);
  // 20 is the update to 0. The literal follows: 00 for not indexed with a new name, then 03 "x-a"
  // and 01 "1".
  EXPECT_EQ(Hex(out.view()), "200003782d610131");  // no table: a literal, not indexed
  EXPECT_EQ(e.table().Count(), 0u);
}

TEST(HPACKEncoder, WithoutATableSignalsOnlyASettingBelowTheDecodersTable) {
  // The same encoder serves every step, because whether an update is owed depends on the sizes
  // told before. The fields ask for kIndexed, and the limit of 0 turns that into a literal
  // starting with 00.
  Encoder e(0);
  struct Step {
    std::optional<uint32_t> peerSetting;  // SETTINGS_HEADER_TABLE_SIZE before the block
    std::string_view hex;                 // the block of one field x-a: 1
  };
  // In the third block, 3f 45 is the update to 100 (31 + 69) and the 00 after it already belongs
  // to the literal.
  const Step steps[] = {
      {std::nullopt, "0003782d610131"},  // nothing to tell: the decoder's table stays empty
      {8192, "0003782d610131"},          // a larger allowance changes nothing
      {100,
       "3f4500"
       "03782d610131"},  // below the decoder's 4096: it must shrink (RFC 7541 §4.2)
      {std::nullopt, "0003782d610131"},
      {4096, "0003782d610131"},  // back up: the decoder keeps its smaller table, no word needed
  };
  for (const Step& st : steps) {
    if (st.peerSetting) {
      e.SetPeerMaxTableSize(*st.peerSetting);
    }
    OutBuffer out;
    e.BeginBlock(out);
    e.Field(out, "x-a", "1", 0, Encoder::Indexing::kIndexed);
    EXPECT_EQ(Hex(out.view()), st.hex);
    EXPECT_EQ(e.table().Count(), 0u);
  }
}

// --- nghttp2's library as the peer ---

std::string RandomText(std::mt19937& rng, size_t max, bool anyByte) {
  std::uniform_int_distribution<size_t> len(0, max);
  // Drawn as int and narrowed afterwards, since the standard does not allow character types for
  // this distribution. Without `anyByte` the text is printable ASCII, 0x20 to 0x7e.
  std::uniform_int_distribution<int> byte(anyByte ? 0 : 0x20, anyByte ? 255 : 0x7e);
  std::string s(len(rng), '\0');
  for (char& c : s) {
    c = static_cast<char>(byte(rng));
  }
  return s;
}

Fields RandomFields(std::mt19937& rng) {
  static const char* names[] = {"content-type", "x-custom", ":path", "cookie", "user-agent",
                                "accept",       "x-a",      "date",  "server", "etag"};
  Fields out;
  // `pick` has to stay within the ten entries of `names`. It also supplies the one-digit values,
  // which are what makes whole fields repeat.
  std::uniform_int_distribution<int> count(1, 12), pick(0, 9), coin(0, 3);
  for (int i = count(rng); i > 0; i--) {
    std::string name = coin(rng) == 0 ? "x-" + RandomText(rng, 10, false) : names[pick(rng)];
    for (char& c : name) {
      // Lower-cased because the peer tests compare names exactly, and the encoder is asked to
      // write them in lower case. The cast keeps std::tolower's argument in its valid range.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Repeated values as often as new ones, so that the tables are used and evicted.
    std::string value = coin(rng) < 2 ? std::to_string(pick(rng)) : RandomText(rng, 60, true);
    out.emplace_back(name, value);
  }
  return out;
}

TEST(HPACKPeer, OurDecoderReadsWhatTheLibraryWrites) {
  // A fixed seed, so a failing round comes up again on the next run.
  std::mt19937 rng(7);
  nghttp2_hd_deflater* deflater = nullptr;
  ASSERT_EQ(nghttp2_hd_deflate_new(&deflater, 512), 0);
  // Lives as long as the deflater: both tables evolve over the 2000 rounds, and an insertion or
  // eviction done differently shows up as a wrong field later on. Its default of 4096 leaves room
  // for the deflater's 512.
  Decoder d;
  for (int round = 0; round < 2000; round++) {
    const Fields fields = RandomFields(rng);
    std::vector<nghttp2_nv> nv;
    for (const auto& [n, v] : fields) {
      // The library takes non-const pointers and does not own them here; they point into `fields`,
      // which outlives the call. Every fifth round asks for literals that are never indexed.
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                    static_cast<uint8_t>(round % 5 == 0 ? NGHTTP2_NV_FLAG_NO_INDEX : 0)});
    }
    // The bound is a worst case, so the block is cut to the returned length afterwards.
    std::string block(nghttp2_hd_deflate_bound(deflater, nv.data(), nv.size()), '\0');
    const ssize_t n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(block.data()),
                                            block.size(), nv.data(), nv.size());
    ASSERT_GE(n, 0);
    block.resize(static_cast<size_t>(n));
    Collect c;
    d.BeginBlock();
    ASSERT_EQ(d.Decode(block, c), n) << round;
    ASSERT_EQ(c.fields, fields) << round;
  }
  nghttp2_hd_deflate_del(deflater);
}

TEST(HPACKPeer, TheLibraryReadsWhatOurEncoderWrites) {
  // No table at all, one small enough to evict constantly, and one that holds more.
  for (uint32_t limit : {0u, 256u, 1024u}) {
    SCOPED_TRACE(limit);
    std::mt19937 rng(limit + 1);
    nghttp2_hd_inflater* inflater = nullptr;
    ASSERT_EQ(nghttp2_hd_inflate_new(&inflater), 0);
    Encoder e(limit);
    std::uniform_int_distribution<int> coin(0, 9);
    for (int round = 0; round < 2000; round++) {
      e.huffman = round % 2 == 0;
      // Drops and setting changes come before BeginBlock, because a size update is only valid at
      // the start of a block. The inflater is not told of them separately: it learns of each from
      // the block's bytes.
      if (coin(rng) == 0) {
        e.Drop();  // a table given up
      }
      if (coin(rng) == 0) {
        e.SetPeerMaxTableSize(coin(rng) < 5 ? 100 : 4096);
      }
      const Fields fields = RandomFields(rng);
      OutBuffer out;
      e.BeginBlock(out);
      for (const auto& [name, value] : fields) {
        const auto indexing = static_cast<Encoder::Indexing>(coin(rng) % 3);
        // Names in any case are written lower.
        std::string mixed = name;
        // Pseudo-field names start with a colon and have no first letter to raise.
        if (coin(rng) < 3 && !mixed.empty() && mixed[0] != ':') {
          mixed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[0])));
        }
        // The static index is looked up with the lower-case `name`, as StaticNameIndex expects,
        // while the encoder gets the mixed one and must lower it itself.
        e.Field(out, mixed, value, StaticNameIndex(name), indexing, true);
      }
      Fields got;
      const auto* in = reinterpret_cast<const uint8_t*>(out.data());
      size_t left = out.size();
      while (true) {
        nghttp2_nv nv;
        int flags = 0;
        // Each call yields at most one field and returns the bytes it used, so the loop moves `in`
        // and `left` on by that much. The last argument says that the input ends the block.
        const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
        ASSERT_GE(used, 0) << round;
        in += used;
        left -= static_cast<size_t>(used);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
          // Copied at once, since the library's name and value are not kept for later calls.
          got.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                           std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          // Readies the inflater for the next block; its dynamic table stays, as the following
          // rounds need it.
          nghttp2_hd_inflate_end_headers(inflater);
          break;
        }
      }
      ASSERT_EQ(got, fields) << round;
      // The encoder's table obeys its own limit even when the peer allows 4096.
      ASSERT_LE(e.table().Size(), std::min<size_t>(limit, 4096));
    }
    nghttp2_hd_inflate_del(inflater);
  }
}

}  // namespace
}  // namespace http::h2::hpack
