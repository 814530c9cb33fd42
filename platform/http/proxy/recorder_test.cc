/*
 * Checks the recorder through its public calls, and the removal of hop-by-hop header fields on a
 * plain header map. Each recorder test writes an answer the way a handler would, then compares the
 * live fields with what Result builds from them. Coroutine calls go through Await, which lets the
 * test bodies stay synchronous.
 */
#include "platform/http/proxy/recorder.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http/core/hop_headers.h"

namespace http {
namespace {

// Runs one task to its end on a private io_context. run() returns after the coroutine has
// finished, so get() finds the future ready; it rethrows whatever the coroutine threw.
template <class T>
T Await(Task<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

TEST(Recorder, DefaultsTo200AndSniffsContentTypeOnFirstWrite) {
  Recorder rec;
  EXPECT_EQ(rec.Code, 200);
  EXPECT_FALSE(rec.WroteHeader());
  auto n = Await(rec.Write("<html><body>hi</body></html>"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 28u);
  (void)Await(rec.Write(" more"));
  EXPECT_EQ(rec.Code, 200);
  EXPECT_TRUE(rec.WroteHeader());
  EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.Body, "<html><body>hi</body></html> more");

  Response res = rec.Result();
  EXPECT_EQ(res.StatusCode, 200);
  EXPECT_EQ(res.Status, "200 OK");
  // The length is not counted from the 33 body bytes: without a Content-Length header it stays -1.
  EXPECT_EQ(res.ContentLength, -1);
  auto body = Await(ReadAll(*res.Body));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, rec.Body);
}

TEST(Recorder, FirstWriteHeaderWinsAndHeaderIsSnapshotted) {
  Recorder rec;
  rec.Header().Set("Content-Length", "3");
  rec.Header().Set("X-Before", "1");
  rec.WriteHeader(502);
  // Ignored, since the header is already written: Code stays 502.
  rec.WriteHeader(404);
  rec.Header().Set("X-After", "1");  // too late for the answer
  (void)Await(rec.Write("abc"));
  EXPECT_EQ(rec.Code, 502);
  // An explicit WriteHeader leaves the content type alone.
  EXPECT_FALSE(rec.HeaderMap.Has("Content-Type"));
  Response res = rec.Result();
  EXPECT_EQ(res.Status, "502 Bad Gateway");
  // Parsed from the header set above, not measured from "abc".
  EXPECT_EQ(res.ContentLength, 3);
  EXPECT_EQ(res.Header.Get("X-Before"), "1");
  EXPECT_FALSE(res.Header.Has("X-After"));
  // Codes without a standard text still print as Go's recorder does.
  Recorder odd;
  odd.WriteHeader(499);
  // The space of "%03d %s" remains when the status text is empty.
  EXPECT_EQ(odd.Result().Status, "499 ");
}

TEST(Recorder, TrailersAnnouncedOrPrefixed) {
  Recorder rec;
  // Uneven spacing and lower case are deliberate: "x-late" must still match the X-Late field set
  // afterwards.
  rec.Header().Set("Trailer", "X-Checksum, Content-Length,x-late");
  rec.Header().Set("Transfer-Encoding", "chunked");
  rec.WriteHeader(200);
  (void)Await(rec.Write("data"));
  rec.Header().Set("X-Checksum", "abc");
  rec.Header().Set("X-Late", "1");
  rec.Header().Set("Content-Length", "9");  // forbidden as a trailer
  // Needs no announcement: the "Trailer:" prefix marks it, and Result drops the prefix from the
  // key.
  rec.Header().SetRaw("Trailer:X-Unannounced", "u");
  Response res = rec.Result();
  EXPECT_EQ(res.Trailer.Get("X-Checksum"), "abc");
  EXPECT_EQ(res.Trailer.Get("X-Late"), "1");
  EXPECT_FALSE(res.Trailer.Has("Content-Length"));
  EXPECT_EQ(res.Trailer.Get("X-Unannounced"), "u");
  // Transfer-Encoding was set, so no content type was sniffed.
  EXPECT_FALSE(res.Header.Has("Content-Type"));
}

TEST(Recorder, FlushWritesHeaderAndIsOffered) {
  Recorder rec;
  // Asked through the base interface, as a handler would do it.
  ResponseWriter& w = rec;
  ASSERT_NE(w.AsFlusher(), nullptr);
  EXPECT_EQ(w.AsHijacker(), nullptr);
  EXPECT_EQ(w.AsCloseNotifier(), nullptr);
  ASSERT_TRUE(Await(w.AsFlusher()->Flush()));
  EXPECT_TRUE(rec.Flushed);
  EXPECT_TRUE(rec.WroteHeader());
  EXPECT_EQ(rec.Code, 200);
}

TEST(RemoveHopByHopHeaders, NamedAndFixedFields) {
  Header h;
  // Connection names further fields to drop. Both of its lines count and case does not matter, so
  // "x-other" removes X-Other.
  h.Add("Connection", "keep-alive, X-Private");
  h.Add("Connection", "x-other");
  h.Add("X-Private", "1");
  h.Add("X-Other", "1");
  h.Add("Keep-Alive", "timeout=5");
  h.Add("Te", "trailers");
  h.Add("Upgrade", "websocket");
  h.Add("Proxy-Authorization", "Basic eA==");
  h.Add("X-Kept", "1");
  RemoveHopByHopHeaders(h);
  // Nine lines went in; just the one that is neither named by Connection nor hop-by-hop itself
  // remains.
  ASSERT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Fields()[0].Key, "X-Kept");
}

}  // namespace
}  // namespace http
