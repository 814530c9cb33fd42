/*
 * Checks the default sections value by value, then their independence from one another and what
 * SetEffectiveConfiguration makes of them. The context tests send real signals to the test process
 * itself, so they depend on the registration made by ContextWithSignal still being in place when
 * the later signals arrive. A last case covers a parent that has already ended.
 */
#include "korvane/cmd/configuration.h"

#include <gtest/gtest.h>

#include "platform/logging/logger.h"
#include "platform/logging/writer.h"
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/base/signal.h"

namespace korvane::cmd {
namespace {

using namespace std::chrono_literals;

TEST(NewKorvaneDefaultPointersConfiguration, SectionsAndValues) {
  KorvaneConfiguration c = NewKorvaneDefaultPointersConfiguration();
  // These three sections are off by default, so an empty optional is expected, not a section with
  // zero values.
  EXPECT_FALSE(c.ACME);
  EXPECT_FALSE(c.Cluster);
  EXPECT_FALSE(c.ServiceFabric);
  EXPECT_TRUE(c.EntryPoints.empty());
  EXPECT_TRUE(c.DefaultEntryPoints.empty());
  EXPECT_EQ(c.ProvidersThrottleDuration.Nanoseconds(), 0);
  EXPECT_EQ(c.ConfigFile, "");

  EXPECT_EQ(c.LifeCycle->GraceTimeOut.Std(), 10s);
  EXPECT_EQ(c.RespondingTimeouts->IdleTimeout.Std(), 180s);
  EXPECT_EQ(c.ForwardingTimeouts->DialTimeout.Std(), 30s);
  EXPECT_EQ(c.HealthCheck->Interval.Std(), 30s);
  // The retry section is present but its count is zero; reading through the optional relies on
  // that presence.
  EXPECT_EQ(c.Retry->Attempts, 0);
  EXPECT_EQ(c.HostResolver->ResolvConfig, "/etc/resolv.conf");
  EXPECT_EQ(c.HostResolver->ResolvDepth, 5);
  EXPECT_EQ(c.KorvaneLog->Format, "common");
  EXPECT_EQ(c.AccessLog->Format, "common");
  EXPECT_TRUE(c.AccessLog->Filters);
  EXPECT_EQ(c.AccessLog->Fields->Headers->DefaultMode, "keep");
  EXPECT_EQ(c.Metrics->Prometheus->Buckets, (types::Buckets{0.1, 0.3, 1.2, 5}));
  EXPECT_EQ(c.Metrics->Prometheus->EntryPoint, "korvane");
  EXPECT_EQ(c.Metrics->InfluxDB->Protocol, "udp");
  EXPECT_EQ(c.Web->Address, ":8080");
  EXPECT_EQ(c.Web->Statistics->RecentErrors, 10);
  EXPECT_EQ(c.Tracing->Backend, "jaeger");
  EXPECT_TRUE(c.Tracing->Zipkin->ID128Bit);
  EXPECT_EQ(c.API->EntryPoint, "korvane");
  EXPECT_TRUE(c.API->Dashboard);
  EXPECT_EQ(c.Ping->EntryPoint, "korvane");
  EXPECT_EQ(c.Rest->EntryPoint, "korvane");
  EXPECT_TRUE(c.File->Watch);
  EXPECT_EQ(c.Consul->Endpoint, "127.0.0.1:8500");
  EXPECT_EQ(c.Etcd->Prefix, "/korvane");
  EXPECT_EQ(c.Zookeeper->Endpoint, "127.0.0.1:2181");
  EXPECT_EQ(c.Boltdb->Endpoint, "127.0.0.1:4001");
  // An empty constraint list must differ from a nil one, which is what NoConstraints provides.
  EXPECT_FALSE(c.Consul->Constraints.IsNil());
  EXPECT_EQ(c.Docker->Endpoint, "unix:///var/run/docker.sock");
  EXPECT_EQ(c.Docker->SwarmModeRefreshSeconds, 15);
  EXPECT_EQ(c.ECS->Clusters, (provider::ecs::Clusters{"default"}));
  EXPECT_EQ(c.DynamoDB->TableName, "korvane");
  EXPECT_EQ(c.Eureka->RefreshSeconds.Std(), 30s);
  EXPECT_EQ(c.Marathon->ResponseHeaderTimeout.Std(), 60s);
  EXPECT_EQ(c.Marathon->Endpoint, "http://127.0.0.1:8080");
  EXPECT_FALSE(c.ConsulCatalog->Watch);
  EXPECT_EQ(c.ConsulCatalog->FrontEndRule, "Host:{{.ServiceName}}.{{.Domain}}");
  EXPECT_TRUE(c.ConsulCatalog->StrictChecks);
  EXPECT_TRUE(c.Kubernetes->Watch);
  EXPECT_EQ(c.Mesos->StateTimeoutSecond, 30);

  // The two metrics sections are distinct records, and every call builds fresh ones.
  c.Metrics->Prometheus->EntryPoint = "changed";
  EXPECT_EQ(c.Web->Metrics->Prometheus->EntryPoint, "korvane");
  EXPECT_EQ(NewKorvaneDefaultPointersConfiguration().Metrics->Prometheus->EntryPoint, "korvane");

  // The default configuration has no entry points; the fix-up then adds "http".
  KorvaneConfiguration d = NewKorvaneDefaultPointersConfiguration();
  auto captured = logging::CaptureStandardLogger();
  // Web and API are both present here, so the web section is ignored with a warning and plays no
  // part in the entry points checked next.
  d.SetEffectiveConfiguration("");
  EXPECT_EQ(d.EntryPoints.at("http")->Address, ":80");
  // This entry point comes from the step that adds the internal one when API, Ping, Metrics or
  // Rest names it, with its fixed address ":8080".
  EXPECT_EQ(d.EntryPoints.at("korvane")->Address, ":8080");
}

TEST(ContextWithSignal, FirstSignalCancelsLaterOnesAreIgnored) {
  // Signal handling is set up before ContextWithSignal registers its channel.
  base::SetupSignals();
  base::Context ctx = ContextWithSignal(base::Background());
  EXPECT_FALSE(ctx.Ended());
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  // Cancelling happens on another thread, so the test waits; ten seconds is only the upper limit,
  // and the wait returns as soon as the context ends.
  ASSERT_TRUE(ctx.WaitFor(10s));
  EXPECT_EQ(ctx.Err()->Message(), "context canceled");
  // The waiting thread has finished by now or is about to, so nothing needs to read these signals.
  // They must still not trigger the default action, which would end the process.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  std::this_thread::sleep_for(100ms);  // the process would have ended by now
  SUCCEED();
}

// No wait is used, so the child must already be ended when ContextWithSignal returns. The thread
// it starts finds Done ready and finishes without a signal.
TEST(ContextWithSignal, CancelledParentGivesCancelledChild) {
  auto [parent, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(ContextWithSignal(parent).Ended());
}

}  // namespace
}  // namespace korvane::cmd
