/*
 * Checks the exact text that the StatsD client produces, mostly by recording through handles and
 * comparing the datagrams of Flush. The expected lines follow the order of the store's sorted map,
 * not the order of recording. The last test sends over a real UDP socket to a local listener.
 */
#include "platform/clients/statsd/statsd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/udptest/udptest.h"

namespace clients::statsd {
namespace {

using ::testing::ElementsAre;

// Lets a braced list pass as a span; the temporary vector lives until the end of the full
// expression, and Bind copies the texts.
std::vector<std::string_view> L(std::initializer_list<std::string_view> l) { return l; }

TEST(StatsD, AggregatesBetweenFlushesAndDropsLabels) {
  Client c("korvane.", Dialect::kStatsD);
  Counter reqs = c.NewCounter("entrypoint.request.total");
  reqs.With(L({"code", "200", "method", "GET"})).Add(1);
  reqs.With(L({"code", "404", "method", "GET"})).Add(2);
  Gauge open = c.NewGauge("entrypoint.connections.open");
  open.With(L({"method", "GET"})).Add(1);
  open.With(L({"method", "POST"})).Add(1);
  open.With(L({"method", "GET"})).Add(-1);
  Gauge down = c.NewGauge("config.reload.lastFailureTimestamp");
  down.Set(-3);
  Timing duration = c.NewTiming("entrypoint.request.duration");
  duration.Observe(0.25);
  duration.With(L({"code", "200"})).Observe(0.000012);

  // The label sets fall together here: the counter is 1 + 2 = 3, the gauge 1 + 1 - 1 = 1. The
  // gauge at -3 needs two lines, 0 first.
  EXPECT_THAT(c.Flush(), ElementsAre("korvane.config.reload.lastFailureTimestamp:0|g\n"
                                     "korvane.config.reload.lastFailureTimestamp:-3|g\n"
                                     "korvane.entrypoint.connections.open:1|g\n"
                                     "korvane.entrypoint.request.duration:0.25|ms\n"
                                     "korvane.entrypoint.request.duration:0.000012|ms\n"
                                     "korvane.entrypoint.request.total:3|c"));
  // Nothing new: counters and timings start again, unchanged gauges are not sent again.
  EXPECT_TRUE(c.Flush().empty());
  // The handles still hold their slots, so the idle flush did not forget them: the gauge goes on
  // from 1 to 2, while the counter starts from 0.
  reqs.Add(1);
  open.Add(1);
  EXPECT_THAT(c.Flush(), ElementsAre("korvane.entrypoint.connections.open:2|g\n"
                                     "korvane.entrypoint.request.total:1|c"));
}

TEST(DogStatsD, SendsLabelsAsTags) {
  Client c("korvane.", Dialect::kDogStatsD);
  c.NewCounter("config.reload.total").With(L({"failure", "true"})).Add(1);
  c.NewHistogram("backend.request.duration")
      .With(L({"code", "200"}))
      .With(L({"backend", "a|b,c\nd"}))
      .Observe(1.5);
  // The handle is a temporary and gone before the flush; its slot stays in the store until the
  // value is sent. "url" has no value and gets "unknown".
  c.NewGauge("backend.server.up").With(L({"backend", "web", "url"})).Set(1);
  EXPECT_THAT(c.Flush(), ElementsAre("korvane.backend.request.duration:1.5|h|#code:200,"
                                     "backend:a_b_c_d\n"
                                     "korvane.backend.server.up:1|g|#backend:web,url:unknown\n"
                                     "korvane.config.reload.total:1|c|#failure:true"));
}

TEST(Client, PacksLinesIntoDatagramsOfTheGivenSize) {
  Client c("", Dialect::kStatsD);
  for (const char* name : {"aaaa", "bbbb", "cccc"}) {
    c.NewCounter(name).Add(1);  // "aaaa:1|c" is 8 bytes
  }
  EXPECT_THAT(c.Flush(17), ElementsAre("aaaa:1|c\nbbbb:1|c", "cccc:1|c"));
  c.NewCounter("a-name-longer-than-the-datagram").Add(1);
  c.NewCounter("b").Add(1);
  // The long line has 35 bytes and goes alone; "b:1|c" cannot join it, as 35 + 1 + 5 is over 10.
  EXPECT_THAT(c.Flush(10), ElementsAre("a-name-longer-than-the-datagram:1|c", "b:1|c"));
}

TEST(Client, WriteToSendsTheDatagramsOverUDP) {
  udptest::Listener peer;
  Client c("korvane.", Dialect::kStatsD);
  c.NewCounter("backend.retries.total").Add(2);
  ASSERT_TRUE(c.WriteTo(peer.Addr()));
  ASSERT_TRUE(peer.WaitFor([](const auto& d) { return !d.empty(); }));
  EXPECT_THAT(peer.Datagrams(), ElementsAre("korvane.backend.retries.total:2|c"));

  auto st = c.WriteTo("no-port");
  // Nothing was recorded since the last push: nothing to send, no dial.
  EXPECT_TRUE(st);
  // With a value waiting, the same address is now dialed and its error comes back.
  c.NewCounter("x").Add(1);
  st = c.WriteTo("no-port");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "dial udp no-port: address no-port: missing port in address");
}

}  // namespace
}  // namespace clients::statsd
