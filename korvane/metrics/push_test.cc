/*
 * Checks the push back-ends by what reaches the other end: UDP listeners take the pushed lines,
 * and a fake InfluxDB server answers HTTP writes with prepared replies. The registration tests
 * share one path, which is to register with a 20 ms interval, record through the handles, wait for
 * the lines and compare them. Clients and push loops are process-wide, so these tests finish with
 * the matching Stop; without it the next registration would keep the earlier settings.
 */
#include "korvane/metrics/push.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "korvane/metrics/datadog.h"
#include "korvane/metrics/influxdb.h"
#include "korvane/metrics/statsd.h"
#include "test/fakeinflux/fake_influx.h"
#include "test/tlsfixture/log_capture.h"
#include "test/udptest/udptest.h"

namespace korvane::metrics {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

// An upper limit for slow machines, not a delay: at a push interval of 20 ms it leaves room for
// about 250 ticks.
constexpr std::chrono::seconds kWait(5);

// Records once through every handle, with the labels the proxy binds.
void RecordEverything(const Registry& reg) {
  const std::initializer_list<std::string_view> ep = {"method", "GET",        "protocol",
                                                      "http",   "entrypoint", "web"};
  const std::initializer_list<std::string_view> be = {"method", "GET",     "protocol",
                                                      "http",   "backend", "b"};
  // Touches twelve handles once, which is why callers wait for twelve lines. The two timestamps
  // and the two durations have different values, so a mix-up between them would show in the
  // output.
  reg.ConfigReloadsCounter()->Add(1);
  reg.ConfigReloadsFailureCounter()->Add(1);
  reg.LastConfigReloadSuccessGauge()->Set(7);
  reg.LastConfigReloadFailureGauge()->Set(8);
  reg.EntrypointReqsCounter()->With(ep)->With({"code", "200"})->Add(1);
  reg.EntrypointReqDurationHistogram()->With(ep)->With({"code", "200"})->Observe(0.5);
  reg.EntrypointOpenConnsGauge()->With(ep)->Add(1);
  reg.BackendReqsCounter()->With(be)->With({"code", "200"})->Add(1);
  reg.BackendReqDurationHistogram()->With(be)->With({"code", "200"})->Observe(1.5);
  reg.BackendOpenConnsGauge()->With(be)->Add(1);
  reg.BackendRetriesCounter()->With({"backend", "b"})->Add(1);
  reg.BackendServerUpGauge()->With({"backend", "b", "url", "http://a:80"})->Set(1);
}

// The lines received once `count` lines have arrived.
std::vector<std::string> WaitLines(const udptest::Listener& peer, size_t count) {
  auto lines = peer.WaitForLines(count, kWait);
  // Lines are put in byte order because their order of arrival is not part of the check. Expected
  // lists must follow that order too: in statsd text, total.failure: comes before total: since a
  // dot sorts before a colon.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The labels bound while recording must leave no trace in these lines. Durations go out under the
// ms type with their number unchanged, so 0.5 is sent as 0.5|ms.
TEST(RegisterStatsd, PushesUntaggedDatagramsWithTheNamesOfTheBackEnd) {
  udptest::Listener peer;
  auto reg = RegisterStatsd({peer.Addr(), "20ms"});
  ASSERT_TRUE(reg->IsEnabled());
  RecordEverything(*reg);
  EXPECT_THAT(
      WaitLines(peer, 12),
      ElementsAre("korvane.backend.connections.open:1|g", "korvane.backend.request.duration:1.5|ms",
                  "korvane.backend.request.total:1|c", "korvane.backend.retries.total:1|c",
                  "korvane.backend.server.up:1|g", "korvane.config.reload.lastFailureTimestamp:8|g",
                  "korvane.config.reload.lastSuccessTimestamp:7|g",
                  "korvane.config.reload.total.failure:1|c", "korvane.config.reload.total:1|c",
                  "korvane.entrypoint.connections.open:1|g",
                  "korvane.entrypoint.request.duration:0.5|ms",
                  "korvane.entrypoint.request.total:1|c"));
  StopStatsd();
}

// Shows that handles belong to one process-wide client and not to the registration that returned
// them. A count made through b arrives at the first listener, and after a stop and a new
// registration the old handle a reaches the second.
TEST(RegisterStatsd, StartsOnePushUntilStopped) {
  udptest::Listener first, second;
  auto a = RegisterStatsd({first.Addr(), "20ms"});
  auto b = RegisterStatsd({second.Addr(), "20ms"});  // pushing already: settings unused
  b->BackendRetriesCounter()->Add(1);
  EXPECT_THAT(WaitLines(first, 1), ElementsAre("korvane.backend.retries.total:1|c"));
  // Ends the push to the first listener. Without this the next call would find a push running and
  // ignore the second address.
  StopStatsd();
  auto c = RegisterStatsd({second.Addr(), "20ms"});
  a->BackendRetriesCounter()->Add(2);  // the same process-wide client
  EXPECT_THAT(WaitLines(second, 1), ElementsAre("korvane.backend.retries.total:2|c"));
  StopStatsd();
  // The count of 2 recorded after the restart must not have reached the first listener as well.
  EXPECT_TRUE(first.Lines().size() == 1);
}

// Here labels become tags in the order they were bound, so code, added by the second With, comes
// last. Both reload counters share one metric name, and the failure count is told apart by its
// failure:true tag.
TEST(RegisterDatadog, PushesTaggedDatagrams) {
  udptest::Listener peer;
  auto reg = RegisterDatadog({peer.Addr(), "20ms"});
  RecordEverything(*reg);
  EXPECT_THAT(
      WaitLines(peer, 12),
      ElementsAre("korvane.backend.connections.open:1|g|#method:GET,protocol:http,backend:b",
                  "korvane.backend.request.duration:1.5|h|#method:GET,protocol:http,backend:b,"
                  "code:200",
                  "korvane.backend.request.total:1|c|#method:GET,protocol:http,backend:b,code:200",
                  "korvane.backend.retries.total:1|c|#backend:b",
                  "korvane.backend.server.up:1|g|#backend:b,url:http://a:80",
                  "korvane.config.reload.lastFailureTimestamp:8|g",
                  "korvane.config.reload.lastSuccessTimestamp:7|g",
                  "korvane.config.reload.total:1|c",
                  "korvane.config.reload.total:1|c|#failure:true",
                  "korvane.entrypoint.connections.open:1|g|#method:GET,protocol:http,"
                  "entrypoint:web",
                  "korvane.entrypoint.request.duration:0.5|h|#method:GET,protocol:http,"
                  "entrypoint:web,code:200",
                  "korvane.entrypoint.request.total:1|c|#method:GET,protocol:http,entrypoint:web,"
                  "code:200"));
  StopDatadog();
}

// The capture starts before the registration because that call logs the warning. Over UDP the
// database and retention policy have no use, so giving them is reported but does not stop the
// push.
TEST(RegisterInfluxDB, PushesPointsOverUDPAndClearsTheHTTPOnlySettings) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  udptest::Listener peer;
  auto reg = RegisterInfluxDB({peer.Addr(), "udp", "20ms", "db", "rp"});
  EXPECT_TRUE(
      logs.Has("warning: Database and RetentionPolicy are only used when protocol is http."));
  RecordEverything(*reg);
  auto lines = WaitLines(peer, 12);
  std::vector<std::string> names;
  for (const auto& l : lines) {
    // Cuts at the first comma or space, whichever comes first, as the argument is a set of
    // characters. A point with tags has a comma after its name, one without tags a space. The rest
    // of the line varies with the timestamp, so names are compared.
    names.push_back(l.substr(0, l.find_first_of(", ")));
  }
  EXPECT_THAT(
      names,
      ElementsAre("korvane.backend.connections.open", "korvane.backend.request.duration",
                  "korvane.backend.requests.total", "korvane.backend.retries.total",
                  "korvane.backend.server.up", "korvane.config.reload.lastFailureTimestamp",
                  "korvane.config.reload.lastSuccessTimestamp", "korvane.config.reload.total",
                  "korvane.config.reload.total.failure", "korvane.entrypoint.connections.open",
                  "korvane.entrypoint.request.duration", "korvane.entrypoint.requests.total"));
  // Tags are written in key order, code, entrypoint, method, protocol, and not in binding order.
  // The closing space stands before the timestamp, which is left out.
  EXPECT_THAT(lines, Contains(HasSubstr(
                         "korvane.entrypoint.requests.total,code=200,entrypoint=web,method=GET,"
                         "protocol=http count=1 ")));
  StopInfluxDB();
}

TEST(initInfluxDBClient, CorrectsTheSettings) {
  struct Case {
    types::InfluxDB in;
    types::InfluxDB want;
    std::string log;
  };
  const Case cases[] = {
      {{"h:8089", "udp", "", "db", ""},
       {"h:8089", "udp", "", "", ""},
       "warning: Database and RetentionPolicy are only used when protocol is http."},
      {{"localhost:8086", "http", "", "db", "rp"},
       {"http://localhost:8086", "http", "", "db", "rp"},
       "warning: InfluxDB address localhost:8086 should specify a scheme of http or https, "
       "defaulting to http."},
      {{"1.2.3.4:8086", "http", "", "db", ""},
       {"1.2.3.4:8086", "udp", "", "db", ""},
       "error: Unable to parse influxdb address: parse \"1.2.3.4:8086\": first path segment in "
       "URL cannot contain colon, defaulting to udp."},
      {{"h:8089", "tcp", "", "", ""},
       {"h:8089", "udp", "", "", ""},
       "warning: Unsupported protocol: tcp, defaulting to udp."},
      {{"https://h:8086", "http", "", "db", ""}, {"https://h:8086", "http", "", "db", ""}, ""},
  };
  for (const auto& c : cases) {
    // Capture is started anew for each case, because the checks below compare the complete list of
    // logged lines.
    auto& logs = test::tlsfixture::LogCapture::Start();
    // The settings are corrected in place, so the function gets a copy and the case keeps its
    // input for the failure message.
    types::InfluxDB got = c.in;
    initInfluxDBClient(got);
    EXPECT_EQ(got, c.want) << c.in.Address;
    if (c.log.empty()) {
      EXPECT_TRUE(logs.Lines().empty());
    } else {
      EXPECT_THAT(logs.Lines(), ElementsAre(c.log));
    }
  }
}

TEST(influxDBWriter, CreatesAMissingDatabaseThenWritesAgain) {
  using fakeinflux::Reply;
  // Replies are used up in order: 404 for the first write, 200 for the query that creates the
  // database, 204 for the repeated write. One Write call therefore makes three requests.
  fakeinflux::Server influx(
      {Reply(404, "Not Found", "{\"error\":\"database not found: \\\"x\\\"\"}"),
       Reply(200, "OK", "{\"results\":[{\"statement_id\":0}]}"), Reply(204, "No Content", "")});
  auto& logs = test::tlsfixture::LogCapture::Start();
  auto config = std::make_shared<types::InfluxDB>(
      types::InfluxDB{influx.URL(), "http", "10s", "my \"db\"", "a\\rp"});
  clients::influxdb::BatchPoints batch{{"my \"db\"", "a\\rp"},
                                       {{"korvane.x", {}, {{"count", 1.0}}, base::UnixTime(1)}}};
  ASSERT_TRUE(influxDBWriter(config).Write(batch));
  auto reqs = influx.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Target, "/query");
  EXPECT_EQ(reqs[1].Body, "q=CREATE+DATABASE+%22my+%5C%22db%5C%22%22+WITH+NAME+%22a%5C%5Crp%22");
  // The repeated write must carry the same points as the one that failed, so nothing is lost when
  // the database is created on the way.
  EXPECT_EQ(reqs[0].Body, reqs[2].Body);
  // The first failure is logged even though Write as a whole succeeds.
  EXPECT_TRUE(logs.Has("error: Error writing to influx: database not found: \"x\""));
  EXPECT_TRUE(
      logs.Has("debug: Influx database does not exist, attempting to create with query: "
               "CREATE DATABASE \"my \\\"db\\\"\" WITH NAME \"a\\\\rp\""));
  EXPECT_TRUE(logs.Has("debug: Successfully created influx database: my \"db\""));
}

// An error other than a missing database is returned at once, without trying to create anything.
// When creation itself fails, its error is returned instead of the original one.
TEST(influxDBWriter, ReturnsOtherFailuresAndAFailedCreation) {
  using fakeinflux::Reply;
  // The third reply has status 200 but an error inside its results, so the status alone does not
  // decide whether the creation worked.
  fakeinflux::Server influx(
      {Reply(400, "Bad Request", "{\"error\":\"unable to parse\"}"),
       Reply(404, "Not Found", "{\"error\":\"database not found: \\\"x\\\"\"}"),
       Reply(200, "OK", "{\"results\":[{\"error\":\"not authorized\"}]}")});
  auto& logs = test::tlsfixture::LogCapture::Start();
  auto config =
      std::make_shared<types::InfluxDB>(types::InfluxDB{influx.URL(), "http", "10s", "x", ""});
  clients::influxdb::BatchPoints batch{{"x", ""}, {{"m", {}, {{"count", 1.0}}, base::UnixTime(1)}}};
  influxDBWriter w(config);
  EXPECT_EQ(w.Write(batch).error().Message(), "unable to parse");
  EXPECT_EQ(w.Write(batch).error().Message(), "not authorized");
  EXPECT_TRUE(logs.Has("error: Error creating InfluxDB database: not authorized"));
  // One request for the first Write and two for the second make three: the points are not sent
  // again after a failed creation.
  EXPECT_EQ(influx.Requests().size(), 3u);
}

// A valid text is converted without logging, 1m30s giving 60 + 30 = 90 seconds. An unreadable one
// gives ten seconds and a single warning that quotes the text.
TEST(pushInterval, FallsBackToTenSeconds) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  EXPECT_EQ(pushInterval("1m30s"), std::chrono::seconds(90));
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_EQ(pushInterval("ten seconds"), std::chrono::seconds(10));
  EXPECT_THAT(logs.Lines(), ElementsAre("warning: Unable to parse ten seconds into pushInterval, "
                                        "using 10s as default value"));
}

}  // namespace
}  // namespace korvane::metrics
