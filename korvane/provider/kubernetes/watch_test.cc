// The provider loop against the fake API server: builds on changes, skips, throttling, and an
// API server that never lets the caches synchronise.
#include <gtest/gtest.h>

#include <thread>

#include "korvane/provider/kubernetes/client.h"
#include "korvane/provider/kubernetes/memory_client_test_util.h"
#include "korvane/provider/log_recorder_test_util.h"
#include "korvane/provider/loop.h"
#include "korvane/safe/pool.h"
#include "test/fakek8s/fake_k8s.h"

namespace korvane::provider::kubernetes {
namespace {

using k8s::Kind;
using test::fakek8s::FakeK8s;
// The provider's routines log while the test reads: the record must take lines from threads.
using LogRecorder = provider::testutil::WaitableLogs;

// Polls every 5 ms and has no deadline, so a condition that is never met hangs the test instead of
// failing it.
template <class F>
void WaitUntil(F cond) {
  while (!cond()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The back-off of 20 to 100 ms keeps refused requests repeating quickly. A token other than the
// default makes the fake server refuse the lists.
std::shared_ptr<Client> NewClient(const FakeK8s& fake, std::string token = "s3cret") {
  apiclient::Options opts;
  opts.Endpoints = {fake.URL()};
  opts.Auth.BearerToken = std::move(token);
  auto api = apiclient::Client::New(opts);
  EXPECT_TRUE(api);
  return std::make_shared<clientImpl>(
      std::make_shared<k8s::RESTClient>(*api), base::Duration(0),
      k8s::Backoff{std::chrono::milliseconds(20), std::chrono::milliseconds(100)});
}

// One Ingress a.com -> Service web:80 -> pod 10.0.0.1, in namespace "a".
std::string Ingress() {
  return testutil::IngressJSON(
      "a", "in", "{}",
      R"({"rules":[{"host":"a.com","http":{"paths":[{"backend":{"serviceName":"web","servicePort":80}}]}}]})");
}
std::string Service(std::string_view annotations = "{}", std::string_view rv = "1") {
  return R"({"metadata":{"namespace":"a","name":"web","resourceVersion":")" + std::string(rv) +
         R"(","annotations":)" + std::string(annotations) + R"(},"spec":{"ports":[{"port":80}]}})";
}
std::string Endpoints(std::string_view subsets) {
  return testutil::EndpointsJSON("a", "web", subsets);
}

// Gives the fake server its starting lists. It runs before the provider starts, so the first build
// already has an Ingress, its Service and one ready address.
void Serve(FakeK8s& k8s) {
  k8s.SetList(Kind::Ingress, "", {Ingress()}, "1");
  k8s.SetList(Kind::Service, "", {Service()}, "1");
  k8s.SetList(Kind::Endpoints, "", {Endpoints(R"([{"addresses":[{"ip":"10.0.0.1"}]}])")}, "1");
}

size_t Count(const LogRecorder& logs, std::string_view part) { return logs.Count(part); }

// Each server name is followed by a space, hence the trailing space in the expected texts. The
// backend "a.com" must exist, because its entry is dereferenced unchecked.
std::string Servers(const types::ConfigMessage& m) {
  if (!m.Configuration) {
    return "no configuration";
  }
  std::string out;
  for (const auto& [name, s] : m.Configuration->Backends["a.com"]->Servers) {
    out += name + " ";
  }
  return out;
}

TEST(Watch, AnEndpointsChangeThatAltersNoServerSendsNothing) {
  auto fake = FakeK8s::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  auto& k8s = **fake;
  Serve(k8s);
  LogRecorder logs;
  base::Chan<types::ConfigMessage> ch;
  safe::Pool pool(base::Background());
  Provider p;
  ASSERT_TRUE(p.provide(ch, pool, NewClient(k8s), nullptr));
  auto first = ch.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ProviderName, "kubernetes");
  EXPECT_EQ(Servers(*first), "http://10.0.0.1:80 ");

  // The push must find an open watch, so the test first waits until the provider is watching
  // Endpoints.
  k8s.WaitForWatchers(Kind::Endpoints, "", 1);
  // Events from the initial lists may already have logged such skips, so the test waits for the
  // count to rise above this value and not merely above zero.
  size_t skippedBefore = Count(logs, "debug:Skipping Kubernetes event kind *v1.Endpoints");
  // The pod's readiness flaps: another address is not ready, the ready one stays.
  k8s.Push(
      Kind::Endpoints, "", "MODIFIED",
      Endpoints(R"([{"addresses":[{"ip":"10.0.0.1"}],"notReadyAddresses":[{"ip":"10.0.0.9"}]}])"));
  WaitUntil([&] {
    return Count(logs, "debug:Skipping Kubernetes event kind *v1.Endpoints") > skippedBefore;
  });
  k8s.Push(Kind::Endpoints, "", "MODIFIED",
           Endpoints(R"([{"addresses":[{"ip":"10.0.0.1"},{"ip":"10.0.0.2"}]}])"));
  // Had the readiness change been sent, this would receive a configuration with one server, and
  // the check for two servers would fail.
  auto next = ch.Recv();  // nothing was sent in between
  ASSERT_TRUE(next);
  EXPECT_EQ(Servers(*next), "http://10.0.0.1:80 http://10.0.0.2:80 ");
  pool.Stop();
}

// A provider with a 2 s throttle on a test clock, with what it logs and sends.
struct Throttled {
  LogRecorder logs;
  TestLoopClock clock;
  base::Chan<types::ConfigMessage> ch;
  // Declared last so that it is destroyed first, while the log, clock and channel its task uses
  // still exist.
  safe::Pool pool{base::Background()};

  base::Status Start(std::shared_ptr<Client> client) {
    // A local is enough here: provide copies the settings into the task.
    Provider p;
    p.ThrottleDuration = std::chrono::seconds(2);
    return p.provide(ch, pool, std::move(client), &clock);
  }
};

TEST(Watch, ThrottlingCollapsesABurstIntoOneMoreBuild) {
  auto fake = FakeK8s::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  auto& k8s = **fake;
  Serve(k8s);
  Throttled t;
  auto& [logs, clock, ch, pool] = t;
  ASSERT_TRUE(t.Start(NewClient(k8s)));
  ASSERT_TRUE(ch.Recv());
  // The sleep comes after the first send, so once it is recorded the loop is parked until the test
  // advances the clock.
  EXPECT_EQ(clock.WaitForSleeps(1), std::vector<base::Duration>{std::chrono::seconds(2)});

  k8s.WaitForWatchers(Kind::Service, "", 1);
  int version = 1;
  // Each call raises both the resource version and the annotation's value, starting at 2, so no
  // two pushed Services are equal.
  auto change = [&] {
    ++version;
    k8s.Push(Kind::Service, "", "MODIFIED",
             Service(R"({"ingress.kubernetes.io/max-conn-amount":")" + std::to_string(version) +
                         R"(","ingress.kubernetes.io/max-conn-extractor-func":"client.ip"})",
                     std::to_string(version)));
  };
  for (int i = 0; i < 100; ++i) {
    change();
  }
  // While the loop sleeps, one change waits in the throttled slot and the others are dropped.
  while (Count(logs, "debug:Dropping event kind *v1.Service due to throttling") == 0) {
    change();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // More than a hundred changes have been pushed, yet the loop has taken only the event of the
  // first build.
  EXPECT_EQ(Count(logs, "debug:Received Kubernetes event kind"), 1u);
  clock.Advance(std::chrono::seconds(2));
  auto second = ch.Recv();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Configuration);
  // The limit comes from the pushed annotations, so its presence shows that the second build read
  // the updated Service. The amount is left unchecked, because how far the cache had got may vary.
  EXPECT_TRUE(second->Configuration->Backends["a.com"]->MaxConn);
  // The second sleep follows the second build, so waiting for it makes the count below stable.
  clock.WaitForSleeps(2);
  EXPECT_EQ(Count(logs, "debug:Received Kubernetes event kind"), 2u);
  pool.Stop();
}

// The header value holds a quote and a line break that would end its TOML string and open a table
// named backends.evil. Rendering must refuse it, and the message must then carry the provider's
// name without a configuration.
TEST(Watch, AValueThatWouldAddATableSendsNoConfiguration) {
  auto fake = FakeK8s::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  auto& k8s = **fake;
  Serve(k8s);
  // Replaces the Ingress list set by Serve, before the provider makes its first request.
  k8s.SetList(
      Kind::Ingress, "",
      {testutil::IngressJSON(
          "a", "in",
          R"({"ingress.kubernetes.io/custom-response-headers":"X-A:\"\n[backends.evil]\nx = \""})",
          R"({"rules":[{"host":"a.com","http":{"paths":[{"backend":{"serviceName":"web","servicePort":80}}]}}]})")},
      "2");
  LogRecorder logs;
  base::Chan<types::ConfigMessage> ch;
  safe::Pool pool(base::Background());
  Provider p;
  ASSERT_TRUE(p.provide(ch, pool, NewClient(k8s), nullptr));
  auto first = ch.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ProviderName, "kubernetes");
  EXPECT_FALSE(first->Configuration);
  // One line is expected although several initial events may arrive: the refused objects were
  // stored as the last configuration, so equal builds are skipped before rendering.
  EXPECT_EQ(Count(logs, "cannot be written as a TOML string"), 1u);
  pool.Stop();
}

// Caches in memory with one change pending on every watch; the first build throws.
class ThrowsOnce final : public Client {
 public:
  ThrowsOnce() {
    inner_.Ingress(Ingress()).Service(Service()).Endpoints(
        Endpoints(R"([{"addresses":[{"ip":"10.0.0.1"}]}])"));
  }
  std::vector<std::shared_ptr<const k8s::Ingress>> GetIngresses() override {
    // Counts the calls across attempts, since the same client serves the retry: the first call
    // throws and later ones read the stored objects.
    if (builds_++ == 0) {
      throw std::runtime_error("boom");
    }
    return inner_.GetIngresses();
  }
  base::Result<std::shared_ptr<const k8s::Endpoints>> GetEndpoints(std::string_view ns,
                                                                   std::string_view name) override {
    return inner_.GetEndpoints(ns, name);
  }
  base::Result<std::shared_ptr<const k8s::Secret>> GetSecret(std::string_view ns,
                                                             std::string_view name) override {
    return inner_.GetSecret(ns, name);
  }
  base::Result<std::shared_ptr<const k8s::Service>> GetService(std::string_view ns,
                                                               std::string_view name) override {
    return inner_.GetService(ns, name);
  }
  base::Status UpdateIngressStatus(std::string_view, std::string_view, std::string_view,
                                   std::string_view) override {
    return base::Ok();
  }
  base::Result<base::Chan<k8s::Object>> WatchAll(const Namespaces&, const base::Context&) override {
    // Every attempt gets a new channel that already holds one event, so it builds without any
    // outside change. The capacity of one lets TrySend succeed before anyone receives.
    base::Chan<k8s::Object> ch(1);
    ch.TrySend(k8s::Object(*inner_.GetService("a", "web")));
    return ch;
  }

 private:
  testutil::MemoryClient inner_;
  int builds_ = 0;
};

// The client never closes its channel or watches the context, so the throttle task must be ended
// by the attempt's cancel. If unwinding hung on the join, no retry would start and the wait for
// the first sleep would not return.
TEST(Watch, AnExceptionInABuildEndsTheAttemptAndTheThrottleTask) {
  Throttled t;
  auto& [logs, clock, ch, pool] = t;
  ASSERT_TRUE(t.Start(std::make_shared<ThrowsOnce>()));
  // The throw comes before the loop's throttle sleep, so the first recorded sleep can only be the
  // back-off. Its length is read from the clock and not assumed.
  auto backOff = clock.WaitForSleeps(1);  // the retry's wait
  EXPECT_EQ(Count(logs, "error:Provider connection error: "), 1u);
  clock.Advance(backOff[0]);
  auto first = ch.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(Servers(*first), "http://10.0.0.1:80 ");
  pool.Stop();
}

TEST(Watch, NothingIsSentUntilTheCachesSynchronise) {
  auto fake = FakeK8s::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  auto& k8s = **fake;
  Serve(k8s);
  LogRecorder logs;
  // The buffer would hold a message sent by mistake, so TryRecv could find it without a receiver
  // having waited.
  base::Chan<types::ConfigMessage> ch(1);
  safe::Pool pool(base::Background());
  Provider p;
  // The API server refuses this token: every list fails and is tried again.
  ASSERT_TRUE(p.provide(ch, pool, NewClient(k8s, "wrong"), nullptr));
  // Lets the client make repeated requests first; otherwise the channel could be empty merely
  // because the task had not started.
  WaitUntil([&] { return k8s.API().Requests().size() >= 9; });
  EXPECT_FALSE(ch.TryRecv());
  EXPECT_EQ(Count(logs, "Received Kubernetes event kind"), 0u);
  pool.Stop();  // ends the wait for the caches
  // Checked again because stopping the pool must not release a message either.
  EXPECT_FALSE(ch.TryRecv());
}

}  // namespace
}  // namespace korvane::provider::kubernetes
