/*
 * Runs the client against a fake Kubernetes API server and checks cache reads, namespace limits,
 * event coalescing, construction and Ingress status writes. Most cases load lists into the fake,
 * build a client, call WatchAll and then read through the getters or inspect the requests the fake
 * recorded. Changes pushed after WatchAll arrive asynchronously, so tests poll the caches until
 * the expected state shows. The construction case sets process-wide environment variables and
 * clears them before its assertions can leave the test.
 */
#include "korvane/provider/kubernetes/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "test/fakek8s/fake_k8s.h"
#include "test/tlsfixture/log_capture.h"
#include "test/tlsfixture/tls_fixture.h"

namespace korvane::provider::kubernetes {
namespace {

using k8s::Kind;
using test::fakek8s::FakeK8s;
using test::fakek8s::Object;

// Polls every 5 ms with no time limit of its own, so a condition that never comes true hangs the
// test instead of failing it.
template <class F>
void WaitUntil(F cond) {
  while (!cond()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A client on the fake with the token, no resync and back-offs a test does not wait long for.
std::unique_ptr<clientImpl> NewClient(const FakeK8s& fake, std::string_view selector = "") {
  apiclient::Options opts;
  opts.Endpoints = {fake.URL()};
  opts.Auth.BearerToken = "s3cret";
  auto api = apiclient::Client::New(opts);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(api);
  auto out = std::make_unique<clientImpl>(
      std::make_shared<k8s::RESTClient>(*api), base::Duration(0),
      k8s::Backoff{std::chrono::milliseconds(20), std::chrono::milliseconds(100)});
  auto sel = k8s::Selector::Parse(selector);
  EXPECT_TRUE(sel);
  out->setIngressLabelSelector(*sel);
  return out;
}

// Gives a bare JSON member without outer braces, to be passed to Object as its last argument.
std::string Status(std::string_view ip) {
  return R"("status":{"loadBalancer":{"ingress":[{"ip":")" + std::string(ip) + R"("}]}})";
}

// Two Services in different namespaces are both found through the single factory under the key "",
// which shows that lookups map any namespace to that key while still asking for the real one.
TEST(ClientTest, AllNamespacesUseOneFactoryAndMissingObjectsAreNotErrors) {
  auto fake = FakeK8s::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  (*fake)->SetList(Kind::Service, "", {Object("c", "s", "1"), Object("zz", "t", "2")}, "2");
  auto client = NewClient(**fake);
  auto ch = client->WatchAll({}, base::Background());
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_EQ(client->factoryKeys(), (std::vector<std::string>{""}));
  for (const char* ns : {"c", "zz"}) {
    // One side is made a std::string because comparing two const char* would compare addresses,
    // not text.
    auto got = client->GetService(ns, ns == std::string("c") ? "s" : "t");
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(*got) << ns;
    EXPECT_EQ((*got)->Meta.Namespace, ns);
  }
  // The absent name gives a successful result holding a null pointer, so success and presence are
  // checked separately.
  auto missing = client->GetService("c", "nope");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(*missing);
}

TEST(ClientTest, ReadsOutsideTheWatchedNamespacesFail) {
  auto fake = FakeK8s::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  (*fake)->SetList(Kind::Secret, "a", {Object("a", "x", "1")}, "1");
  auto client = NewClient(**fake);
  auto ch = client->WatchAll(Namespaces{"a", "b"}, base::Background());
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_EQ(client->factoryKeys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(client->isWatchedNamespace("a"));
  EXPECT_FALSE(client->isWatchedNamespace("A"));
  // Reduces the getters' different Result types to one Status, so that all four calls fit in the
  // same table.
  auto status = [](const auto& r) -> base::Status {
    if (!r) {
      return r.error();
    }
    return base::Ok();
  };
  struct Case {
    std::string what;
    base::Status st;
  };
  const Case cases[] = {
      {"secret", status(client->GetSecret("c", "x"))},
      {"service", status(client->GetService("c", "x"))},
      {"endpoints", status(client->GetEndpoints("c", "x"))},
      {"ingress", client->UpdateIngressStatus("c", "x", "1.2.3.4", "")},
  };
  // UpdateIngressStatus builds its message apart from the shared getter, so the table holds both
  // to the same wording.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st) << c.what;
    EXPECT_EQ(c.st.error().Message(),
              "failed to get " + c.what + " c/x: namespace is not within watched namespaces");
  }
  // The Secrets cache is started after the wait, and not waited for.
  WaitUntil([&] {
    auto got = client->GetSecret("a", "x");
    return got && *got;
  });
}

TEST(ClientTest, OneWakeUpPendingAndIngressesFilteredBySelector) {
  auto fake = FakeK8s::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  auto& k8s = **fake;
  k8s.SetList(
      Kind::Ingress, "",
      {Object("a", "in", "1", R"({"app":"web"})"), Object("a", "out", "2", R"({"app":"x"})")}, "2");
  auto client = NewClient(k8s, "app=web");
  auto ch = client->WatchAll({}, base::Background());
  ASSERT_TRUE(ch) << ch.error().Message();
  auto ingresses = client->GetIngresses();
  ASSERT_EQ(ingresses.size(), 1u);
  EXPECT_EQ(ingresses[0]->Meta.Name, "in");
  // Empties the slot of what the first listing left there; otherwise the count below could include
  // an old event.
  while (ch->TryRecv()) {
  }

  // Ten changes while nobody reads leave one object in the channel.
  k8s.WaitForWatchers(Kind::Service, "", 1);
  // Versions run from 11 to 20, so seeing "20" in the cache means the last of the ten changes has
  // been applied.
  for (int i = 1; i <= 10; ++i) {
    k8s.Push(Kind::Service, "", "MODIFIED", Object("a", "s", std::to_string(10 + i)));
  }
  WaitUntil([&] {
    auto s = client->GetService("a", "s");
    return s && *s && (*s)->Meta.ResourceVersion == "20";
  });
  // One receive succeeds and the next finds nothing: the other changes were dropped while the slot
  // was full.
  EXPECT_TRUE(ch->TryRecv());
  EXPECT_FALSE(ch->TryRecv());

  // An Ingress the selector leaves out brings no event; the Service change after it does.
  k8s.WaitForWatchers(Kind::Ingress, "", 1);
  k8s.Push(Kind::Ingress, "", "ADDED", Object("b", "other", "30", R"({"app":"api"})"));
  k8s.Push(Kind::Service, "", "MODIFIED", Object("a", "s", "31"));
  WaitUntil([&] {
    auto s = client->GetService("a", "s");
    return s && *s && (*s)->Meta.ResourceVersion == "31";
  });
  // Had the Ingress event got into the slot first, the later Service change would have been
  // dropped and the kind here would be Ingress.
  auto got = ch->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(k8s::KindOf(*got), "Service");
  EXPECT_EQ(client->GetIngresses().size(), 1u);
}

// The probe server is started only to obtain an address and is destroyed at the end of its block,
// so the client dials a place where it no longer listens. The wait in WatchAll then ends through
// `stop` alone, cancelled from a second thread after 200 ms.
TEST(ClientTest, WatchAllWaitsForADownServerUntilStopped) {
  std::string addr;
  {
    auto probe = test::fakeapi::FakeAPI::Start(R"({"routes":[]})");
    ASSERT_TRUE(probe);
    addr = (*probe)->Addr();
  }
  apiclient::Options opts;
  opts.Endpoints = {"http://" + addr};
  auto api = apiclient::Client::New(opts);
  ASSERT_TRUE(api);
  clientImpl client(std::make_shared<k8s::RESTClient>(*api), base::Duration(0),
                    k8s::Backoff{std::chrono::milliseconds(20), std::chrono::milliseconds(50)});
  auto [stop, cancel] = base::WithCancel(base::Background());
  std::thread closer([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto ch = client.WatchAll({}, stop);
  // Joined before the assertions: ASSERT may return early, and destroying a joinable std::thread
  // ends the process.
  closer.join();
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().Message(),
            "timed out waiting for controller caches to sync Ingress in namespace \"\"");
}

// Covers refusals that need no server, then a full in-cluster build through newK8sClient, then a
// missing account folder and a malformed selector.
TEST(ClientTest, ExternalAndInClusterConstruction) {
  auto ext = newExternalClusterClient("", "t", "");
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error().Message(), "endpoint missing for external cluster client");
  auto noCA = newExternalClusterClient("https://127.0.0.1:1", "t", "/nonexistent/ca.crt");
  ASSERT_FALSE(noCA);
  EXPECT_EQ(noCA.error().Message().rfind("failed to read CA file /nonexistent/ca.crt: ", 0), 0u)
      << noCA.error().Message();

  auto fake = FakeK8s::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  auto dir = std::filesystem::temp_directory_path() / ("k8s-sa-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // client reads it.
  std::ofstream(dir / "token") << "s3cret";
  std::ofstream(dir / "ca.crt") << test::tlsfixture::MakeCertificate({.CommonName = "ca"}).Cert;
  setenv("KUBERNETES_SERVICE_HOST", "10.0.0.1", 1);
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  setenv("KORVANE_K8S_SERVICE_ACCOUNT_DIR", dir.c_str(), 1);
  Provider p;
  p.Endpoint = (*fake)->URL();
  auto c = newK8sClient(p, "");
  // The variables are cleared before the first ASSERT, since a failed one would leave the test and
  // let them affect later tests. The folder can go too, because token and CA were read during
  // construction.
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("KUBERNETES_SERVICE_PORT");
  unsetenv("KORVANE_K8S_SERVICE_ACCOUNT_DIR");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(c) << c.error().Message();
  // The token read from the folder reaches the fake, which answers only with it.
  auto ch = (*c)->WatchAll({}, base::Background());
  ASSERT_TRUE(ch) << ch.error().Message();

  setenv("KUBERNETES_SERVICE_HOST", "10.0.0.1", 1);
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  setenv("KORVANE_K8S_SERVICE_ACCOUNT_DIR", "/nonexistent", 1);
  auto missing = newK8sClient(p, "");
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("KUBERNETES_SERVICE_PORT");
  unsetenv("KORVANE_K8S_SERVICE_ACCOUNT_DIR");
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix. The rest of the message comes from the file read and
  // is left open.
  EXPECT_EQ(missing.error().Message().rfind("failed to create in-cluster configuration: ", 0), 0u);

  // The endpoint is valid here, so the selector alone causes the failure.
  auto bad = newK8sClient(p, "a in b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid ingress label selector: \"a in b\"");
}

// Both comma and semicolon separate names, and the empty piece between the two semicolons is
// dropped. The second Set adds to the list, and the blank in " d" stays part of the name.
TEST(ClientTest, NamespacesOptionAppendsAndKeepsBlanks) {
  Namespaces ns{"x"};
  ASSERT_TRUE(ns.Set("a,b;;c"));
  ASSERT_TRUE(ns.Set(" d"));
  EXPECT_EQ(ns, (Namespaces{"x", "a", "b", "c", " d"}));
}

// The data pairs a Service that has an address ("pub") with one that has none ("bare"), and an
// Ingress that lacks the address ("web") with one that already holds it ("done"). Counting PUT
// requests then tells a skipped write from a sent one, as both return success.
TEST(ClientTest, IngressStatus) {
  test::fakek8s::Options opts;
  opts.StatusTargets = {{"a", "web"}, {"a", "done"}};
  auto fake = FakeK8s::Start(opts);
  ASSERT_TRUE(fake) << fake.error().Message();
  auto& k8s = **fake;
  k8s.SetList(Kind::Service, "",
              {Object("a", "pub", "1", "{}", Status("10.0.0.1")), Object("a", "bare", "2")}, "2");
  k8s.SetList(Kind::Ingress, "",
              {Object("a", "web", "3"), Object("a", "done", "4", "{}", Status("10.0.0.1"))}, "4");
  auto client = NewClient(k8s);
  ASSERT_TRUE(client->WatchAll({}, base::Background()));
  auto putRequests = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& line : k8s.API().Requests()) {
      auto j = nlohmann::json::parse(line);
      if (j["method"] == "PUT") {
        out.push_back(std::move(j));
      }
    }
    return out;
  };
  auto puts = [&] { return putRequests().size(); };

  Provider p;
  // Returns a copy from the cache, or an empty Ingress when the name is absent.
  auto ingress = [&](const char* name) {
    for (const auto& in : client->GetIngresses()) {
      if (in->Meta.Name == name) {
        return *in;
      }
    }
    return k8s::Ingress{};
  };
  // Without IngressEndpoint nothing is written.
  EXPECT_TRUE(updateIngressStatus(p, ingress("web"), *client));

  struct Case {
    IngressEndpoint ep;
    std::string err;
  };
  // In order: no slash, two slashes, a well-formed name of a Service that does not exist, and an
  // endpoint with no field set.
  const Case failures[] = {
      {{.PublishedService = "pub"},
       "invalid publishedService format (expected 'namespace/service' format): pub"},
      {{.PublishedService = "a/b/c"},
       "invalid publishedService format (expected 'namespace/service' format): a/b/c"},
      {{.PublishedService = "a/gone"}, "missing service: a/gone"},
      {{}, "publishedService or ip or hostname must be defined"},
  };
  for (const auto& c : failures) {
    p.IngressEndpoint = c.ep;
    auto st = updateIngressStatus(p, ingress("web"), *client);
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().Message(), c.err);
  }
  // "bare" has no address to copy, so the call succeeds without a write. The count of 0 also
  // covers the failures above.
  p.IngressEndpoint = IngressEndpoint{.PublishedService = "a/bare"};
  EXPECT_TRUE(updateIngressStatus(p, ingress("web"), *client));
  EXPECT_EQ(puts(), 0u);

  // The published Service's address is copied; an Ingress already holding it is left alone.
  p.IngressEndpoint = IngressEndpoint{.PublishedService = "a/pub"};
  ASSERT_TRUE(updateIngressStatus(p, ingress("done"), *client));
  EXPECT_EQ(puts(), 0u);
  ASSERT_TRUE(updateIngressStatus(p, ingress("web"), *client));
  // ASSERT, because back() on an empty list below would be undefined.
  ASSERT_EQ(puts(), 1u);
  auto put = putRequests().back();
  EXPECT_EQ(put["path"], "/apis/extensions/v1beta1/namespaces/a/ingresses/web/status");
  // The recorded body is a string inside the request's JSON and needs a second parse. The empty
  // hostname does not appear in it.
  EXPECT_EQ(
      nlohmann::json::parse(put["body"].get<std::string>())["status"]["loadBalancer"]["ingress"],
      nlohmann::json::parse(R"([{"ip":"10.0.0.1"}])"));

  // A fixed IP and hostname; a failed write names the Ingress.
  p.IngressEndpoint = IngressEndpoint{.IP = "10.9.9.9", .Hostname = "lb"};
  ASSERT_TRUE(updateIngressStatus(p, ingress("done"), *client));
  EXPECT_EQ(puts(), 2u);
  k8s.SetList(Kind::Ingress, "a", {}, "1");
  // The name is not in the cache, so the call fails at the read and reaches no write.
  auto lost = client->UpdateIngressStatus("a", "nope", "1.1.1.1", "");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message().rfind("failed to get ingress a/nope: ", 0), 0u);
}

// An unwatched namespace takes the error branch of the Service lookup, not the "missing service"
// one, and the inner message is kept inside the outer. The Ingress is built by hand because the
// call fails before it would be looked up.
TEST(ClientTest, PublishedServiceOutsideTheWatchedNamespaces) {
  auto fake = FakeK8s::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  auto client = NewClient(**fake);
  ASSERT_TRUE(client->WatchAll(Namespaces{"a"}, base::Background()));
  Provider p;
  p.IngressEndpoint = IngressEndpoint{.PublishedService = "b/pub"};
  k8s::Ingress in;
  in.Meta.Namespace = "a";
  in.Meta.Name = "web";
  auto st = updateIngressStatus(p, in, *client);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "cannot get service b/pub, received error: failed to get service b/pub: namespace is "
            "not within watched namespaces");
}

}  // namespace
}  // namespace korvane::provider::kubernetes

namespace korvane::provider::kubernetes {
namespace {

// The first client never calls WatchAll, so its warning must come from construction. The second
// runs real requests with tracing on, which gives the search for tokens something to go through.
TEST(ClientTest, TheTokenIsNeverLoggedAndPlainHTTPToAFarServerWarns) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  auto far = newExternalClusterClient("http://10.1.2.3:8080", "far-token", "", true);
  ASSERT_TRUE(far) << far.error().Message();
  EXPECT_TRUE(logs.Has("credentials are sent in clear text to http://10.1.2.3:8080"));

  auto fake = FakeK8s::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  auto traced = newExternalClusterClient((*fake)->URL(), "s3cret", "", true);
  ASSERT_TRUE(traced) << traced.error().Message();
  ASSERT_TRUE((*traced)->WatchAll({}, base::Background()));
  // Without this check the loop below could pass merely because nothing had been traced.
  EXPECT_TRUE(logs.Has("/api/v1/services"));  // the trace is on
  EXPECT_FALSE(logs.Has("clear text to " + (*fake)->URL()));
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("far-token"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace korvane::provider::kubernetes
