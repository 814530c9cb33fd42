/*
 * Checks the single lines of the protocol, the points a metrics store hands out after some
 * recordings, and what the UDP and HTTP clients put on the wire. The network tests that send start
 * a fake peer, build the client from its address, write or query through it and then compare what
 * the peer received. Expected texts are spelled out in full, so a change in escaping, field order
 * or number format shows up here.
 */
#include "platform/clients/influxdb/influxdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "test/fakeinflux/fake_influx.h"
#include "test/udptest/udptest.h"

namespace clients::influxdb {
namespace {

using ::testing::ElementsAre;

// Gives a braced list a form that converts to the span taken by With. The vector is a temporary,
// so it must be used within the same full expression.
std::vector<std::string_view> L(std::initializer_list<std::string_view> l) { return l; }

TEST(AppendLine, WritesTheLineProtocol) {
  const base::Time t = base::UnixTime(1, 5);
  struct Case {
    Point p;
    std::string want;
  };
  // Besides escaping, the cases fix what is left out: a tag with an empty value, a NaN field
  // beside a good one, and the whole line when its only field is infinite. The value 1e21 must
  // appear without an exponent.
  const Case cases[] = {
      {{"cpu", {{"host", "a"}, {"region", "eu"}}, {{"value", 0.5}}, t},
       "cpu,host=a,region=eu value=0.5 1000000005"},
      {{"my measure,x", {{"tag key", "a=b,c d"}}, {{"f=k", int64_t(3)}, {"ok", true}}, t},
       "my\\ measure\\,x,tag\\ key=a\\=b\\,c\\ d f\\=k=3i,ok=true 1000000005"},
      {{"m", {{"line", "a\nb"}, {"empty", ""}}, {{"s", std::string("say \"hi\" \\o/")}}, t},
       "m,line=a\\ b s=\"say \\\"hi\\\" \\\\o/\" 1000000005"},
      {{"m", {}, {{"nan", std::nan("")}, {"v", 1e21}}, t}, "m v=1000000000000000000000 1000000005"},
      {{"m", {}, {{"inf", HUGE_VAL}}, t}, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendLine(out, c.p);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Influx, GathersWhatWasRecordedSinceTheLastPush) {
  Influx store({{"global", "g"}}, {"db", "rp"});
  Counter reqs = store.NewCounter("korvane.entrypoint.requests.total");
  reqs.With(L({"code", "200"})).Add(1);
  reqs.With(L({"code", "200"})).Add(2);
  reqs.With(L({"code", "404", "global", "over"})).Add(1);
  // The label "url" comes without a value, and the expected tag is url=unknown.
  store.NewGauge("korvane.backend.server.up").With(L({"backend", "web", "url"})).Set(1);
  // The observations are 0.1 to 1.0, so the sum is 5.5 and p50 is the fifth of ten values, 0.5,
  // not a mean of two neighbours.
  Histogram h = store.NewHistogram("korvane.backend.request.duration");
  for (int i = 1; i <= 10; i++) {
    h.Observe(i / 10.0);
  }
  auto batch = store.Gather(base::UnixTime(2));
  EXPECT_EQ(batch.Config.Database, "db");
  EXPECT_EQ(batch.Config.RetentionPolicy, "rp");
  std::vector<std::string> lines;
  for (const auto& p : batch.Points) {
    AppendLine(lines.emplace_back(), p);
  }
  EXPECT_THAT(lines,
              ElementsAre("korvane.backend.request.duration,global=g count=10i,sum=5.5,p50=0.5,"
                          "p90=0.9,p95=1,p99=1 2000000000",
                          "korvane.backend.server.up,backend=web,global=g,url=unknown value=1 "
                          "2000000000",
                          "korvane.entrypoint.requests.total,code=200,global=g count=3 2000000000",
                          "korvane.entrypoint.requests.total,code=404,global=over count=1 "
                          "2000000000"));
  // Nothing was recorded in between, so even the gauge, which still holds 1, gives no point.
  EXPECT_TRUE(store.Gather(base::UnixTime(3)).Points.empty());
}

TEST(UDPClient, SendsLinesInDatagramsOfThePayloadSize) {
  udptest::Listener peer;
  auto c = NewUDPClient({peer.Addr(), 40});
  ASSERT_TRUE(c) << c.error().Message();
  BatchPoints batch;
  for (const char* m : {"aaa", "bbb", "ccc"}) {
    batch.Points.push_back({m, {}, {{"count", 1.0}}, base::UnixTime(1)});  // 23 bytes a line
  }
  // Two lines would need 46 bytes, more than the payload size of 40, so each one travels in its
  // own datagram.
  ASSERT_TRUE((*c)->Write(batch));
  // Datagrams arrive independently of the return of Write, hence the wait before comparing.
  ASSERT_TRUE(peer.WaitFor([](const auto& d) { return d.size() == 3; }));
  EXPECT_THAT(peer.Datagrams(), ElementsAre("aaa count=1 1000000000\n", "bbb count=1 1000000000\n",
                                            "ccc count=1 1000000000\n"));
  EXPECT_EQ((*c)->Query("SHOW DATABASES").error().Message(), "Querying via UDP is not supported");
}

using fakeinflux::Reply;

TEST(HTTPClient, WritesAndQueriesTheHTTPAPI) {
  // The replies are listed in the order of the calls below: two writes, then two queries.
  fakeinflux::Server influx(
      {Reply(204, "No Content", ""),
       Reply(404, "Not Found", "{\"error\":\"database not found: \\\"db\\\"\"}\n"),
       Reply(200, "OK", "{\"results\":[{\"statement_id\":0}]}\n"),
       Reply(200, "OK", "{\"results\":[{\"statement_id\":0,\"error\":\"bad\"}]}\n")});
  auto c = NewHTTPClient({influx.URL() + "/base"});
  ASSERT_TRUE(c) << c.error().Message();
  BatchPoints batch{{"db", "a b"}, {{"m", {{"t", "v"}}, {{"count", 2.0}}, base::UnixTime(1)}}};
  ASSERT_TRUE((*c)->Write(batch));
  auto st = (*c)->Write(batch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "database not found: \"db\"");
  EXPECT_TRUE((*c)->Query("CREATE DATABASE \"db\""));
  // The reply has status 200 and carries its error in the body, so the status code alone must not
  // count as success.
  st = (*c)->Query("DROP");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "bad");

  auto reqs = influx.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Target, "/base/write?db=db&precision=ns&rp=a+b");
  EXPECT_EQ(reqs[0].Body, "m,t=v count=2 1000000000\n");
  EXPECT_EQ(reqs[2].Target, "/base/query");
  EXPECT_EQ(reqs[2].Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[2].Body, "q=CREATE+DATABASE+%22db%22");
}

TEST(HTTPClient, RefusesAnAddressThatIsNotAnHTTPURL) {
  // Without "//" the text before the colon is taken for the scheme, which is why the message names
  // localhost.
  auto c = NewHTTPClient({"localhost:8086"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "Unsupported protocol scheme: localhost, your address must start with http:// or "
            "https://");
}

}  // namespace
}  // namespace clients::influxdb
