// A real prometheus server scrapes the /metrics route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "korvane/metrics/prometheus.h"
#include "mux/mux.h"
#include "platform/http/server/server.h"
#include "test/prometheus/prometheus.h"

namespace korvane::metrics {
namespace {

using ::testing::HasSubstr;

TEST(PrometheusIntegration, AServerScrapesTheMetricsRoute) {
  auto reg = RegisterPrometheus({});
  ASSERT_NE(reg, nullptr);
  types::Configuration c;
  types::Backend b;
  b.Servers["s"] = types::Server{"http://10.0.0.1:80", 1};
  c.Backends["web"] = b;
  types::Configurations all;
  all["provider"] = c;
  // The snapshot has to name backend web with this URL: the series of an unlisted server is
  // dropped after one scrape, and the query below might then miss it.
  OnConfigurationUpdate(all);
  reg->ConfigReloadsCounter()->Add(3);
  reg->BackendServerUpGauge()->With({"backend", "web", "url", "http://10.0.0.1:80"})->Set(1);

  auto router = mux::NewRouter();
  PrometheusHandler().AddRoutes(*router);
  http::Server server;
  server.Handler = router;
  server.Workers = 1;
  // Port 0 lets the system choose a free port, so the address is read back before prometheus is
  // pointed at it.
  auto listener = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::string addr = (*listener)->Addr();
  std::thread serving([&] { (void)server.Serve(*listener); });

  {
    // The inner scope ends the prometheus object before the server it scrapes is closed.
    test::prometheus::Server prometheus(addr);
    ASSERT_EQ(prometheus.Error(), "");
    auto reloads =
        prometheus.WaitForQuery("korvane_config_reloads_total", std::chrono::seconds(30));
    ASSERT_TRUE(reloads) << reloads.error().Message();
    // The Prometheus query API gives sample values as JSON strings, hence the quotes around 3.
    EXPECT_THAT(*reloads, HasSubstr("\"3\""));
    auto up = prometheus.WaitForQuery("korvane_backend_server_up{backend=\"web\"}",
                                      std::chrono::seconds(30));
    ASSERT_TRUE(up) << up.error().Message();
    EXPECT_THAT(*up, HasSubstr("\"url\":\"http://10.0.0.1:80\""));
  }
  (void)server.Close();
  // Close comes first because Serve occupies this thread, and join would otherwise wait on a
  // server still running.
  serving.join();
}

}  // namespace
}  // namespace korvane::metrics
