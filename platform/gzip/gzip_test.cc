/*
 * Checks the gzip code by reading its output back with zlib's own inflate. Inflate is the shared
 * helper: it expects a complete gzip stream, so a missing trailer fails a test just as wrong bytes
 * do. The tests cover header values, one-shot compression and a stream cut into tiny outputs.
 */
#include "platform/gzip/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace gzip {
namespace {

std::string Inflate(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[4096];
  int rc = Z_OK;
  // A cut-off stream ends the loop with Z_BUF_ERROR once inflate can make no progress, and the
  // check below fails.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof(chunk);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof(chunk) - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

TEST(Accepted, GzipWithAQualityAboveZero) {
  const std::pair<std::string_view, bool> cases[] = {
      {"gzip", true},
      {"GZip", true},
      {"deflate, gzip;q=0.5", true},
      {" br ;q=1 , gzip ; q=0.001", true},
      {"gzip;q=0", false},
      {"gzip;q=0.0", false},
      {"gzip; q=0, deflate", false},
      {"gzip;q=abc", false},
      {"gzip;q=", false},
      {"x-gzip, gzipped", false},
      {"deflate", false},
      {"", false},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(Accepted(value), want) << value;
  }
}

TEST(Compress, OneStreamThatInflatesBack) {
  // The empty text still yields a header and trailer; the longest takes about 49 rounds of
  // Inflate's 4096-byte chunk.
  for (const std::string& text : {std::string(), std::string("hello"), std::string(200000, 'z')}) {
    auto zipped = Compress(text);
    ASSERT_TRUE(zipped);
    EXPECT_EQ(Inflate(*zipped), text);
  }
}

// Small output room, a sync flush between the pieces: the pieces read back in order.
TEST(Encoder, StreamsThroughSmallRoomWithFlushes) {
  Encoder e;
  ASSERT_TRUE(e.Start());
  std::string out;
  // Smaller than the 10-byte gzip header, so even that takes more than one Output call.
  char room[7];
  auto step = [&](std::string_view in, Encoder::Flush flush) {
    e.Input(in);
    for (bool done = false; !done;) {
      auto n = e.Output(room, flush, &done);
      ASSERT_TRUE(n);
      out.append(room, *n);
    }
  };
  std::string first(5000, 'a');
  step(first, Encoder::Flush::kNone);
  step("then b", Encoder::Flush::kSync);
  step("", Encoder::Flush::kFinish);
  EXPECT_EQ(Inflate(out), first + "then b");
}

}  // namespace
}  // namespace gzip
