/*
 * Runs the caches and the REST client against a fake API server and checks what they hold, what
 * they tell their handlers and which requests they send. Most tests set the fake's list, start an
 * Informer and wait for its first sync; those that push events first wait for a connected watcher.
 * The caches work on their own threads, so the tests poll for a state instead of expecting it at
 * once, and lock the records they share with callbacks.
 */
#include "platform/clients/kubernetes/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "test/fakek8s/fake_k8s.h"

namespace kubernetes {
namespace {

using test::fakek8s::FakeK8s;
using test::fakek8s::Object;

std::shared_ptr<RESTClient> NewREST(const std::string& url, const std::string& token,
                                    std::function<void(const base::Error&)> onBad = {}) {
  apiclient::Options opts;
  opts.Endpoints = {url};
  opts.Auth.BearerToken = token;
  auto api = apiclient::Client::New(opts);
  EXPECT_TRUE(api);
  return std::make_shared<RESTClient>(*api, std::move(onBad));
}

// Joins namespace, name and version, as in "a/s1@5", so one comparison shows both which objects
// are cached and how fresh they are.
std::vector<std::string> Names(const Informer& inf) {
  std::vector<std::string> out;
  for (const auto& o : inf.List()) {
    out.push_back(MetaOf(o).Namespace + "/" + MetaOf(o).Name + "@" + MetaOf(o).ResourceVersion);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Waits until `cond` holds.
template <class F>
void WaitUntil(F cond) {
  while (!cond()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Locks because the informer calls it from its own threads while the test reads.
// kubernetes::Object is written out since plain Object here means the fake's.
struct Recorder : EventHandler {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string what, const kubernetes::Object& o) {
    std::lock_guard lock(mu);
    events.push_back(what + " " + MetaOf(o).Name);
  }
  void OnAdd(const kubernetes::Object& o) override { Add("add", o); }
  void OnUpdate(const kubernetes::Object&, const kubernetes::Object& o) override {
    Add("update", o);
  }
  void OnDelete(const kubernetes::Object& o) override { Add("delete", o); }
  size_t Size() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

// Retries come after 20, 40 and 80 ms, then every 100 ms, so the tests of failures and dropped
// streams end quickly.
constexpr Backoff kFast{std::chrono::milliseconds(20), std::chrono::milliseconds(100)};

TEST(InformerTest, ListsThenFollowsTheWatchWithTheToken) {
  auto fake = FakeK8s::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  auto& k8s = **fake;
  k8s.SetList(Kind::Service, "a", {Object("a", "s1", "5"), Object("a", "s2", "6")}, "6");
  // A zero resync period keeps repeated updates out, so the exact list of events can be compared
  // below.
  Informer inf(NewREST(k8s.URL(), "s3cret"), Kind::Service, "a", base::Duration(0), kFast);
  auto rec = std::make_shared<Recorder>();
  inf.AddEventHandler(rec);
  inf.Start(base::Background());
  ASSERT_TRUE(inf.WaitForSync(base::Background()));
  EXPECT_EQ(Names(inf), (std::vector<std::string>{"a/s1@5", "a/s2@6"}));
  // Events are pushed only once the watch is connected, so that they travel over the stream
  // instead of falling between list and watch.
  k8s.WaitForWatchers(Kind::Service, "a", 1);
  k8s.Push(Kind::Service, "a", "MODIFIED", Object("a", "s1", "7"));
  k8s.Push(Kind::Service, "a", "DELETED", Object("a", "s2", "8"));
  k8s.Push(Kind::Service, "a", "ADDED", Object("a", "s3", "9"));
  k8s.Push(Kind::Service, "a", "BOOKMARK", R"({"metadata":{"resourceVersion":"10"}})");
  // Two adds from the list and three changes from the watch make five; the BOOKMARK reaches no
  // handler.
  WaitUntil([&] { return rec->Size() == 5; });
  EXPECT_EQ(rec->events,
            (std::vector<std::string>{"add s1", "add s2", "update s1", "delete s2", "add s3"}));
  // Apply changes the cache before it calls the handlers, so after the fifth event the cache is up
  // to date.
  EXPECT_EQ(Names(inf), (std::vector<std::string>{"a/s1@7", "a/s3@9"}));
  auto got = inf.Get("a", "s3");
  ASSERT_TRUE(got);
  EXPECT_EQ(MetaOf(*got).ResourceVersion, "9");
  auto missing = inf.Get("a", "s2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));

  // Every request carried the token; the watch started from the list's version.
  auto requests = k8s.API().Requests();
  ASSERT_GE(requests.size(), 2u);
  for (const auto& line : requests) {
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["headers"]["Authorization"], "Bearer s3cret") << line;
  }
  auto watch = nlohmann::json::parse(requests[1]);
  EXPECT_EQ(watch["path"], "/api/v1/namespaces/a/services");
  EXPECT_EQ(watch["query"]["watch"], "true");
  EXPECT_EQ(watch["query"]["resourceVersion"], "6");
}

TEST(InformerTest, GoneRelistsAndADroppedStreamResumesWithoutOne) {
  auto fake = FakeK8s::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  auto& k8s = **fake;
  k8s.SetList(Kind::Endpoints, "", {Object("a", "e1", "3")}, "3");
  Informer inf(NewREST(k8s.URL(), "s3cret"), Kind::Endpoints, "", base::Duration(0), kFast);
  inf.Start(base::Background());
  ASSERT_TRUE(inf.WaitForSync(base::Background()));
  k8s.WaitForWatchers(Kind::Endpoints, "", 1);

  // A dropped stream watches again from the last version seen, without a list.
  k8s.Push(Kind::Endpoints, "", "ADDED", Object("b", "e2", "4"));
  WaitUntil([&] { return inf.List().size() == 2; });
  k8s.End(Kind::Endpoints, "");
  // The list, the first watch and the second watch make three requests.
  WaitUntil([&] { return k8s.API().Requests().size() == 3; });
  auto rewatch = nlohmann::json::parse(k8s.API().Requests()[2]);
  EXPECT_EQ(rewatch["query"]["watch"], "true");
  EXPECT_EQ(rewatch["query"]["resourceVersion"], "4");
  EXPECT_EQ(inf.Lists(), 1u);

  // An expired version lists again; the cache ends equal to the server's objects.
  k8s.WaitForWatchers(Kind::Endpoints, "", 1);
  // The new list has to be in place before the expiry is pushed, since the cache lists again as
  // soon as it hears of it.
  k8s.SetList(Kind::Endpoints, "", {Object("b", "e2", "11"), Object("c", "e3", "12")}, "12");
  k8s.PushGone(Kind::Endpoints, "");
  WaitUntil([&] { return inf.Lists() == 2; });
  // Lists() goes up before the cache is replaced, so the contents need a wait of their own. The
  // old cache held two objects as well, so the first name tells them apart: a/e1@3 before, b/e2@11
  // after.
  WaitUntil([&] { return Names(inf).size() == 2 && Names(inf)[0] == "b/e2@11"; });
  EXPECT_EQ(Names(inf), (std::vector<std::string>{"b/e2@11", "c/e3@12"}));
  WaitUntil([&] {
    auto last = nlohmann::json::parse(k8s.API().Requests().back());
    return last["query"].value("resourceVersion", "") == "12";
  });
}

TEST(InformerTest, ObjectsThatDoNotDecodeAreLeftOut) {
  auto fake = FakeK8s::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  auto& k8s = **fake;
  k8s.SetList(Kind::Service, "",
              {Object("a", "good", "1"), Object("a", "bad", "2", "{}", R"("spec":{"ports":7})")},
              "2");
  // Declared before the informer, so they outlive the thread that reports into them.
  std::mutex mu;
  std::vector<std::string> bad;
  Informer inf(NewREST(k8s.URL(), "s3cret",
                       [&](const base::Error& e) {
                         std::lock_guard lock(mu);
                         bad.push_back(e.Message());
                       }),
               Kind::Service, "", base::Duration(0), kFast);
  inf.Start(base::Background());
  ASSERT_TRUE(inf.WaitForSync(base::Background()));
  k8s.WaitForWatchers(Kind::Service, "", 1);
  k8s.Push(Kind::Service, "", "ADDED", Object("b", "worse", "3", R"({"x":1})"));
  k8s.Push(Kind::Service, "", "ADDED", Object("b", "fine", "4"));
  // One thread handles the events in order, so once b/fine is cached the report of b/worse is
  // already in `bad`.
  WaitUntil([&] { return inf.List().size() == 2; });
  EXPECT_EQ(Names(inf), (std::vector<std::string>{"a/good@1", "b/fine@4"}));
  std::lock_guard lock(mu);
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_NE(bad[0].find("Service a/bad"), std::string::npos) << bad[0];
  EXPECT_NE(bad[1].find("Service b/worse"), std::string::npos) << bad[1];
}

TEST(InformerTest, AServerDownAtStartIsWaitedForAndStopEndsTheWait) {
  // A free port: taken by a fake that is stopped at once.
  std::string addr;
  {
    auto probe = test::fakeapi::FakeAPI::Start(R"({"routes":[]})");
    ASSERT_TRUE(probe);
    addr = (*probe)->Addr();
  }
  auto rest = NewREST("http://" + addr, "s3cret");
  {
    Informer inf(rest, Kind::Secret, "", base::Duration(0), kFast);
    auto [stop, cancel] = base::WithCancel(base::Background());
    inf.Start(stop);
    // Ends `stop` about 100 ms into the wait, with no server there to complete a list, so only the
    // cancellation can wake WaitForSync.
    std::thread closer([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel();
    });
    EXPECT_FALSE(inf.WaitForSync(stop));
    closer.join();
  }
  Informer inf(rest, Kind::Secret, "", base::Duration(0), kFast);
  inf.Start(base::Background());
  // With waits of 20 and 40 ms this leaves time for lists to fail against the closed port; the
  // same informer must later sync without being started again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(inf.HasSynced());
  test::fakek8s::Options opts;
  opts.Listen = addr;
  auto fake = FakeK8s::Start(opts);
  ASSERT_TRUE(fake) << fake.error().Message();
  (*fake)->SetList(Kind::Secret, "", {Object("a", "t", "1")}, "1");
  EXPECT_TRUE(inf.WaitForSync(base::Background()));
}

TEST(InformerTest, ResyncHandsEveryObjectAgain) {
  auto fake = FakeK8s::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  (*fake)->SetList(Kind::Service, "a", {Object("a", "s1", "1")}, "1");
  Informer inf(NewREST((*fake)->URL(), "s3cret"), Kind::Service, "a", std::chrono::milliseconds(20),
               kFast);
  auto rec = std::make_shared<Recorder>();
  inf.AddEventHandler(rec);
  inf.Start(base::Background());
  WaitUntil([&] { return rec->Size() >= 3; });
  // The resync thread may still be recording. The guard is declared after the informer and so is
  // released first; otherwise the informer's destructor would join a thread blocked on this mutex.
  std::lock_guard lock(rec->mu);
  EXPECT_EQ(rec->events[0], "add s1");
  EXPECT_EQ(rec->events[1], "update s1");
}

TEST(RESTClientTest, StatusUpdateAndAPIErrors) {
  test::fakek8s::Options opts;
  opts.StatusTargets = {{"a", "web"}};
  auto fake = FakeK8s::Start(opts);
  ASSERT_TRUE(fake) << fake.error().Message();
  auto rest = NewREST((*fake)->URL(), "s3cret");
  Ingress in;
  in.Meta.Namespace = "a";
  in.Meta.Name = "web";
  in.Status.Ingress = {{"10.0.0.1", "lb.example"}};
  ASSERT_TRUE(rest->UpdateIngressStatus(base::Background(), in));
  auto put = nlohmann::json::parse((*fake)->API().Requests().back());
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["path"], "/apis/extensions/v1beta1/namespaces/a/ingresses/web/status");
  // The recorded body is itself a string of JSON, so it is parsed a second time.
  EXPECT_EQ(
      nlohmann::json::parse(put["body"].get<std::string>())["status"]["loadBalancer"]["ingress"],
      nlohmann::json::parse(R"([{"ip":"10.0.0.1","hostname":"lb.example"}])"));
  // The fake was given only a/web as a status target, so this name brings back a 404, whose code
  // must reach the caller.
  in.Meta.Name = "other";
  auto st = rest->UpdateIngressStatus(base::Background(), in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), 404);

  auto wrongToken = NewREST((*fake)->URL(), "nope");
  EXPECT_FALSE(wrongToken->List(base::Background(), Kind::Service, ""));
}

}  // namespace
}  // namespace kubernetes
