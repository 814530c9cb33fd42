/*
 * Sends requests through a front that runs Compress and compares what the client receives with
 * what the backend or handler produced. Compressed bodies are inflated with zlib directly, so the
 * encoder is checked against an independent decoder. The cases cover the choice between plain and
 * gzip, the sniffed content type, and status and flushes passing through the hold.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "korvane/middlewares/compress.h"
#include "korvane/middlewares/front_test_util.h"

namespace korvane::middlewares {
namespace {

using testing::ForwardTo;
using testing::Front;

std::string Gunzip(std::string_view in) {
  z_stream z{};
  // 15 is the largest window size; adding 16 makes zlib expect a gzip header and trailer.
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // A truncated stream runs out of input and ends the loop with an error code instead of
  // Z_STREAM_END. The marker text is then returned in place of the partial output, so the
  // comparison with the expected body fails.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "(not a whole gzip stream)";
}

TEST(Compress, GzipOnlyForLongAnswersToClientsThatAcceptIt) {
  struct Case {
    std::string name;
    size_t size;
    std::vector<std::string> backendHeaders;
    std::vector<std::pair<std::string, std::string>> headers;
    bool gzip;
    // Expected whenever the request is not gRPC, including the cases answered without compression.
    bool vary;
  };
  const std::vector<std::pair<std::string, std::string>> gz = {{"Accept-Encoding", "gzip"}};
  // The sizes 1399 and 1400 sit on either side of kGzipMinSize, so an off-by-one in the comparison
  // fails one of them.
  const Case cases[] = {
      {"just below the minimum", 1399, {"Content-Type: text/plain"}, gz, false, true},
      {"at the minimum", 1400, {"Content-Type: text/plain"}, gz, true, true},
      {"long", 100000, {"Content-Type: text/plain"}, gz, true, true},
      {"client without Accept-Encoding", 5000, {"Content-Type: text/plain"}, {}, false, true},
      {"gzip refused with quality 0", 5000, {}, {{"Accept-Encoding", "gzip;q=0"}}, false, true},
      {"gzip among others", 5000, {}, {{"Accept-Encoding", "br, GZIP;q=0.5"}}, true, true},
      {"already encoded by the backend", 5000, {"Content-Encoding: br"}, gz, false, true},
      {"gRPC is never compressed",
       5000,
       {},
       {{"Accept-Encoding", "gzip"}, {"Content-Type", "application/grpc+proto"}},
       false,
       false},
  };
  for (const Case& c : cases) {
    std::string body(c.size, 'a');
    // Every seventh byte varies (index 0 is 'a', 7 is 'h', 14 is 'o'), so lost or reordered pieces
    // are likely to show while the body still compresses well.
    for (size_t i = 0; i < body.size(); i += 7) {
      body[i] = static_cast<char>('a' + i % 26);
    }
    httptest::SimpleBackend backend(200, body, c.backendHeaders);
    Front front(testing::Bind(std::make_shared<Compress>(), ForwardTo(backend.server.Addr())));
    auto a = testing::Get(front.URL("/"), c.headers);
    ASSERT_EQ(a.Status, 200) << c.name << a.Error;
    // Comparing two booleans checks both directions: the header must be there when expected and
    // must not have this value otherwise.
    EXPECT_EQ(a.Header.Get("Vary") == "Accept-Encoding", c.vary) << c.name;
    if (c.gzip) {
      EXPECT_EQ(a.Header.Get("Content-Encoding"), "gzip") << c.name;
      // The backend's length is gone; one the server counts for the compressed body may stand.
      if (a.Header.Has("Content-Length")) {
        EXPECT_EQ(a.Header.Get("Content-Length"), std::to_string(a.Body.size())) << c.name;
      }
      EXPECT_EQ(Gunzip(a.Body), body) << c.name;
      EXPECT_LT(a.Body.size(), body.size()) << c.name;
    } else {
      // Tests for "not gzip" rather than for no encoding, because the br case keeps the backend's
      // own.
      EXPECT_NE(a.Header.Get("Content-Encoding"), "gzip") << c.name;
      EXPECT_EQ(a.Body, body) << c.name;
    }
  }
}

TEST(Compress, ACompressedAnswerWithoutContentTypeGetsASniffedOne) {
  // 3026 bytes, well over the minimum, opening with a tag that sniffing recognises as HTML. The
  // compressed bytes would not be recognised as that.
  std::string page = "<html><body>" + std::string(3000, 'x') + "</body></html>";
  httptest::SimpleBackend backend(200, page);
  Front front(testing::Bind(std::make_shared<Compress>(), ForwardTo(backend.server.Addr())));
  auto a = testing::Get(front.URL("/"), {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(a.Header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(a.Header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Gunzip(a.Body), page);
}

TEST(Compress, StatusAndFlushedStreamsGetThrough) {
  // A handler that answers in pieces and flushes between them: the status survives the hold,
  // and a flush after compression started sends what was compressed so far.
  auto handler =
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        w.Header().Set("Content-Type", "text/plain");
        w.WriteHeader(201);
        // The first two flushes find 500 and 1000 bytes held and do nothing. The third write
        // reaches 1500 and starts gzip, so from there on each flush sends compressed data.
        for (int i = 0; i < 10; i++) {
          (void)co_await w.Write(std::string(500, static_cast<char>('a' + i)));
          if (http::Flusher* f = w.AsFlusher()) {
            (void)co_await f->Flush();
          }
        }
      });
  Front front(testing::Bind(std::make_shared<Compress>(), handler));
  auto a = testing::Get(front.URL("/"), {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(a.Status, 201);
  EXPECT_EQ(a.Header.Get("Content-Encoding"), "gzip");
  std::string want;
  for (int i = 0; i < 10; i++) {
    want += std::string(500, static_cast<char>('a' + i));
  }
  // The flushes in between must leave one whole gzip stream, which Gunzip accepts only if Close
  // wrote its end.
  EXPECT_EQ(Gunzip(a.Body), want);

  // Five bytes never leave the hold during the handler's run, so it is Close that sends them, with
  // the remembered 404.
  auto small =
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        w.WriteHeader(404);
        (void)co_await w.Write("short");
      });
  Front smallFront(testing::Bind(std::make_shared<Compress>(), small));
  auto s = testing::Get(smallFront.URL("/"), {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(s.Status, 404);
  EXPECT_EQ(s.Body, "short");
}

}  // namespace
}  // namespace korvane::middlewares
