/*
 * Checks that both readers give the same items however the input is cut, and that their bounds
 * fail at the exact byte. The same text is fed whole, byte by byte and in a small odd step, so
 * that cuts fall inside strings, escapes and line ends.
 */
#include "platform/clients/apiclient/readers.h"

#include <gtest/gtest.h>

namespace apiclient {
namespace {

// Feeds `in` in pieces of `step` bytes.
std::vector<std::string> Objects(std::string_view in, size_t step) {
  // One reader takes all the pieces, since it holds the unfinished object between them. A step of
  // 0 would never end the loop.
  JSONObjectReader r;
  std::vector<std::string> out;
  for (size_t i = 0; i < in.size(); i += step) {
    auto got = r.Feed(in.substr(i, step));
    EXPECT_TRUE(got);
    out.insert(out.end(), got->begin(), got->end());
  }
  return out;
}

TEST(JSONObjectReader, SplitsConcatenatedAndLineSeparatedObjectsAnyWayTheyArrive) {
  // The second and third objects hold brackets and an escaped quote inside strings, which would
  // shift their ends if strings were not followed.
  const std::string in =
      "{\"Action\":\"start\",\"id\":\"c1\"}{\"Action\":\"die\",\"s\":\"}{\\\"\"}\n\n"
      "\n{\"type\":\"ADDED\",\"object\":{\"items\":[1,{\"x\":\"]\"}]}}\r\n";
  const std::vector<std::string> want = {R"({"Action":"start","id":"c1"})",
                                         R"({"Action":"die","s":"}{\""})",
                                         R"({"type":"ADDED","object":{"items":[1,{"x":"]"}]}})"};
  for (size_t step : {in.size(), size_t{1}, size_t{7}}) {
    EXPECT_EQ(Objects(in, step), want) << step;
  }
}

TEST(JSONObjectReader, BoundsAnUnfinishedObject) {
  JSONObjectReader r(16);
  EXPECT_TRUE(r.Feed("{\"a\":"));
  EXPECT_TRUE(r.Pending());
  // Five bytes are already held; the quote and ten digits make 16, which is allowed, and the "a"
  // is the 17th.
  auto got = r.Feed("\"0123456789abcdef\"}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "stream object larger than 16 bytes");
}

TEST(SSEReader, DispatchesEventsAndSkipsKeepAlives) {
  const std::string in =
      ":\n\nevent: status_update_event\ndata: {\"eventType\":\"status_update_event\"}\n\n"
      ": keep-alive\r\n\r\ndata: one\r\ndata:two\r\nid: 9\r\n\r\nevent: empty\n\n";
  for (size_t step : {in.size(), size_t{1}, size_t{5}}) {
    SSEReader r;
    std::vector<ServerSentEvent> got;
    for (size_t i = 0; i < in.size(); i += step) {
      auto evs = r.Feed(std::string_view(in).substr(i, step));
      ASSERT_TRUE(evs);
      got.insert(got.end(), evs->begin(), evs->end());
    }
    // Two events only: the comments carry no data, and neither does the last event, which has just
    // a type.
    ASSERT_EQ(got.size(), 2u) << step;
    EXPECT_EQ(got[0].Event, "status_update_event");
    EXPECT_EQ(got[0].Data, R"({"eventType":"status_update_event"})");
    EXPECT_EQ(got[1].Event, "message");
    EXPECT_EQ(got[1].Data, "one\ntwo");
    EXPECT_EQ(got[1].ID, "9");
  }
}

TEST(SSEReader, FailsOnALineOverTheCap) {
  SSEReader r(8);
  // Exactly eight bytes, which the cap still allows; the next one breaks it.
  EXPECT_TRUE(r.Feed("data: 12"));
  auto got = r.Feed("3");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "event stream line longer than 8 bytes");
}

}  // namespace
}  // namespace apiclient
