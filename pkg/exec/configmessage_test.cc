// The delivery tasks and the current configuration: parts read from the executor's channel as
// the node's reader would, configs and secrets put into its dependency managers as the layer's
// agent does.
#include "pkg/exec/configmessage.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/api/core/testing.h"
#include "pkg/exec/dynamic_config.h"
#include "pkg/exec/executor.h"

namespace quorvessa::exec {
namespace {

using namespace std::chrono_literals;
using core::testing::LogLines;
using core::testing::TestMessage;
using korvane::types::Configuration;

using Part = std::shared_ptr<const ChunkedElementsPart>;

// gtest builds a fresh fixture for each test, so the worker, its dependency managers and its
// channel start empty. The log lines live in a shared object instead, which is why SetUp clears
// them.
class Delivery : public ::testing::Test {
 protected:
  void SetUp() override { LogLines::Get().Clear(); }

  // A task of `kind` referencing, in order, configs ("c") and secrets ("s") holding `data`.
  v1::Task TaskWith(const std::string& kind,
                    const std::vector<std::pair<char, std::string>>& refs) {
    v1::Task t;
    t.mutable_spec()->mutable_runtime()->set_kind(kind);
    for (const auto& [type, data] : refs) {
      // The counter runs on across calls within one test, so a test that builds several tasks in a
      // loop never reuses the id of an object it added earlier.
      std::string id = "obj" + std::to_string(next_++);
      auto* r = t.mutable_spec()->add_resources();
      r->set_id(id);
      if (type == 'c') {
        r->set_type(v1::ResourceReference::CONFIG);
        v1::Config c;
        // The object carries the same id as the reference, which is what ties the two together
        // when the controller resolves its task.
        c.mutable_meta()->set_id(id);
        c.mutable_spec()->set_data(data);
        worker.Configs().Add(c);
      } else {
        r->set_type(v1::ResourceReference::SECRET);
        v1::Secret s;
        s.mutable_meta()->set_id(id);
        s.mutable_spec()->set_data(data);
        worker.Secrets().Add(s);
      }
    }
    return t;
  }

  // Builds the controller the worker chooses for the task's kind. A failure is recorded with its
  // message and gives null.
  std::unique_ptr<qvorch::exec::Controller> ControllerOf(const v1::Task& task) {
    auto c = worker.Controller(task);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // Runs Start while a reader takes `n` parts.
  std::vector<Part> StartAndRead(qvorch::exec::Controller& c, size_t n) {
    std::vector<Part> parts;
    // Start does not return until its parts are taken, so the reader has to run beside it. The 10
    // s limit turns a part that never comes into a short list, which the caller's size check
    // reports, instead of a hung test. The list needs no lock because it is read only after the
    // join.
    std::thread reader([&] {
      for (size_t i = 0; i < n; i++) {
        auto p = worker.configChanFromCluster.RecvFor(10s);
        if (!p) {
          return;
        }
        parts.push_back(*p);
      }
    });
    EXPECT_TRUE(c.Start(base::Background()));
    reader.join();
    return parts;
  }

  // The stored form of one chunk, as a config or secret carries it. The dereference relies on the
  // marshalling succeeding.
  std::string Element(const distribution::ChunkedElement& e) {
    return *distribution::MarshalChunkedElement(e);
  }

  WorkerExecutor worker;
  int next_ = 0;
};

// Follows one delivery task through its life: Wait before Start fails, Start hands over the part,
// and Wait then blocks until the context ends. The references name the chunks as 1, 0, 2, and the
// part must hold them in that same order, so sorting by chunk number would fail here.
TEST_F(Delivery, PartInReferenceOrder) {
  auto msg = TestMessage("file", {"a"}, {"b"}, 1);
  auto elements = *distribution::ConfigChunker{100, 1}.Chunk(msg);
  ASSERT_EQ(elements.size(), 3u);
  auto task = TaskWith(
      std::string(distribution::kConfigMessageTaskKind),
      {{'c', Element(elements[1])}, {'c', Element(elements[0])}, {'s', Element(elements[2])}});
  auto c = ControllerOf(task);
  // Wait depends on what Start sets up, so calling it first must give an error rather than block.
  auto w = c->Wait(base::Background());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "controller is not initialized");
  // The task has no labels, so the part's creation time falls back to the current time and its
  // number of parts to 1. A time taken before Start is therefore a lower bound for CreatedAt.
  const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  auto parts = StartAndRead(*c, 1);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]->Chunks, (std::vector{elements[1], elements[0], elements[2]}));
  EXPECT_EQ(parts[0]->NbParts, 1);
  EXPECT_GE(parts[0]->CreatedAt, before);

  // Wait now blocks until the task is to stop.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Wait occupies the test's own thread, so the cancel has to come from another. Checking the
  // context after Wait returns proves the blocking: a Wait that returned at once would find the
  // context still running, as the cancel comes 20 ms later.
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(c->Wait(ctx));
  EXPECT_TRUE(ctx.Ended());
  stopper.join();
}

// With no references there is no chunk to read a provider name from, so it comes from the service
// name: what follows "quorvessa-cfgmsg-service-", here "consul_catalog" with its underscore kept.
// The part then holds a single chunk numbered 0 with no configuration in it.
TEST_F(Delivery, EmptyConfigurationNamesTheProvider) {
  auto task = TaskWith(std::string(distribution::kConfigMessageTaskKind), {});
  task.mutable_service_annotations()->set_name("quorvessa-cfgmsg-service-consul_catalog");
  // The temporary controller lives until the end of this full expression, which covers the whole
  // of StartAndRead. The parts are shared pointers and outlive it.
  auto parts = StartAndRead(*ControllerOf(task), 1);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]->Chunks,
            (std::vector{distribution::ChunkedElement{0, "", "consul_catalog", "", {}}}));
}

// One bad reference spoils the whole delivery. In the second case the config is readable and the
// secret is not, yet nothing may be handed over. The last two cases add a reference whose id is in
// neither dependency manager, and the expected message depends on whether it is a config or a
// secret.
TEST_F(Delivery, UnreadableReferencesHandOverNothing) {
  auto element =
      Element(distribution::ConfigChunker{100, 1}.Chunk(TestMessage("f", {"a"}, {}, 0))->front());
  struct Case {
    std::vector<std::pair<char, std::string>> refs;
    std::string missing;  // a reference not delivered to the node: "c" or "s"
    std::string logged;
  };
  for (const Case& c : {
           Case{{{'c', "[1,2]"}}, "", "Unable to unmarshal chunked element: "},
           Case{{{'c', element}, {'s', ""}}, "", "Unable to unmarshal chunked element: "},
           Case{{{'c', element}},
                "c",
                "Unable to process backends and frontends from the received configuration: "},
           Case{{{'c', element}},
                "s",
                "Unable to process TLS certificates from the received configuration: "},
       }) {
    // The first two cases expect the same text, so without this the second would count two lines
    // instead of one.
    LogLines::Get().Clear();
    auto task = TaskWith(std::string(distribution::kConfigMessageTaskKind), c.refs);
    if (!c.missing.empty()) {
      auto* r = task.mutable_spec()->add_resources();
      r->set_id("never-delivered");
      r->set_type(c.missing == "c" ? v1::ResourceReference::CONFIG : v1::ResourceReference::SECRET);
    }
    // No reader: a hand-over would block, so Start returning shows nothing was handed over.
    EXPECT_TRUE(ControllerOf(task)->Start(base::Background()));
    // Start reports success even though nothing was delivered, so the log line is what tells the
    // failure apart from a normal run.
    EXPECT_EQ(LogLines::Get().With(c.logged).size(), 1u) << c.logged;
  }
}

// Calls initConfigMessage directly, without Start, so nothing passes through the channel and no
// reader is needed. A label that cannot be parsed falls back to its default with a warning. The
// whole text must be a number: "123abc" is refused, not read as 123.
TEST_F(Delivery, HeaderLabels) {
  struct Case {
    std::map<std::string, std::string> labels;
    std::optional<int64_t> createdAt;  // none: the current time
    int64_t nbParts;
    std::string warning;
  };
  for (const Case& c : {
           Case{{{"created-at", "1700000000000000000"}, {"number-of-parts", "3"}},
                1700000000000000000,
                3,
                ""},
           Case{{{"number-of-parts", "two"}},
                std::nullopt,
                1,
                "Unable to parse number of parts \"two\", value will be initialized to 1: "},
           Case{{{"created-at", "123abc"}},
                std::nullopt,
                1,
                "Unable to parse creation date \"123abc\", value will be initialized to Now(): "},
       }) {
    LogLines::Get().Clear();
    v1::Task task;
    task.mutable_annotations()->mutable_labels()->insert(c.labels.begin(), c.labels.end());
    ConfigurationMessageController controller(task, worker.configChanFromCluster, worker.Configs(),
                                              worker.Secrets());
    auto part = controller.initConfigMessage();
    EXPECT_EQ(part.NbParts, c.nbParts);
    if (c.createdAt) {
      EXPECT_EQ(part.CreatedAt, *c.createdAt);
    } else {
      // The clock counts nanoseconds since 1970 and is already past this value, so a result taken
      // from the digits 123 would fail here.
      EXPECT_GT(part.CreatedAt, 1700000000000000000);
    }
    if (!c.warning.empty()) {
      EXPECT_EQ(LogLines::Get().With(c.warning).size(), 1u) << c.warning;
    }
  }
}

// Nobody reads, so Start can end only through the cancel, and it must still report success. The
// cancel may come before or after Start reaches the hand-over; both orders have to give the same
// result.
TEST_F(Delivery, NoReaderUntilStopped) {
  auto task = TaskWith(std::string(distribution::kConfigMessageTaskKind), {});
  task.mutable_service_annotations()->set_name("quorvessa-cfgmsg-service-file");
  auto c = ControllerOf(task);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread starter([&, ctx = ctx] { EXPECT_TRUE(c->Start(ctx)); });
  cancel();
  starter.join();
  // The part is dropped on a stop, not left behind for a later reader.
  EXPECT_FALSE(worker.configChanFromCluster.RecvFor(50ms).has_value());
}

// The payload tells which providers are enabled, and each remaining one gets a part with an empty
// configuration. Of 17 providers, the first payload enables Docker and ACME, which leaves 15;
// Consul is null there and counts as disabled. A payload that does not parse, or is null, enables
// none, so all 17 are emptied.
TEST_F(Delivery, CleanerEmptiesDisabledProviders) {
  struct Case {
    std::string payload;
    size_t parts;
  };
  for (const Case& c : {Case{R"({"Docker":{},"ACME":{"Email":"a@b.c"},"Consul":null})", 15},
                        Case{"not json", 17}, Case{"null", 17}}) {
    v1::Task task;
    task.mutable_spec()->mutable_runtime()->set_kind("quorvessa-config-message-cleaner-task");
    task.mutable_spec()->mutable_runtime()->mutable_payload()->set_value(c.payload);
    auto controller = ControllerOf(task);
    auto parts = StartAndRead(*controller, c.parts);
    ASSERT_EQ(parts.size(), c.parts) << c.payload;
    // The reader stopped at the expected count, so one more short read is needed to show that no
    // extra part follows.
    EXPECT_FALSE(worker.configChanFromCluster.RecvFor(20ms).has_value());
    std::set<std::string> names;
    for (const auto& p : parts) {
      ASSERT_EQ(p->Chunks.size(), 1u);
      EXPECT_EQ(p->Chunks[0].ChunkNumber, 1);
      EXPECT_EQ(p->NbParts, 1);
      names.insert(p->Chunks[0].ProviderName);
    }
    // As many distinct names as parts means that no provider was emptied twice.
    EXPECT_EQ(names.size(), c.parts);
    EXPECT_TRUE(names.contains("file"));
    EXPECT_EQ(names.contains("docker"), c.parts == 17);
    EXPECT_EQ(names.contains("ACME"), c.parts == 17);
    // The context here never ends, so this returns only because the cleaner's Wait does not block,
    // unlike that of a delivery task.
    EXPECT_TRUE(controller->Wait(base::Background()));
  }
}

// Traces the holder through its updates: docker is stored, file is added, then the empty docker
// configuration removes docker and leaves file alone. A configuration with only TLS counts as
// non-empty. Emptying docker again and passing null for an unknown provider must change nothing.
TEST(DynamicConfig, HolderKeepsLastNonEmptyConfiguration) {
  // The client factory succeeds with a null client. That is enough here, since the test uses only
  // the manager's holder, lock and channel.
  ManagerExecutor manager(
      "/nonexistent.sock",
      [](const std::string&) -> base::Result<std::shared_ptr<core::ClusterClient>> {
        return std::shared_ptr<core::ClusterClient>();
      });
  DynamicConfigController c(manager.currentConfiguration, manager.currentConfigurationLock,
                            manager.configChanFromCluster);
  auto docker = TestMessage("docker", {"a", "b"}, {}, 0);
  auto tlsOnly = TestMessage("file", {}, {}, 1);
  auto empty = TestMessage("docker", {}, {}, 0);

  c.updateConfiguration("docker", docker.Configuration);
  auto before = manager.currentConfiguration.Get();
  c.updateConfiguration("file", tlsOnly.Configuration);
  c.updateConfiguration("docker", empty.Configuration);
  auto after = manager.currentConfiguration.Get();
  c.updateConfiguration("docker", empty.Configuration);
  c.updateConfiguration("absent", nullptr);
  // A reader keeps the map it took.
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ(*before->at("docker"), *docker.Configuration);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(*after->at("file"), *tlsOnly.Configuration);
  EXPECT_EQ(*manager.currentConfiguration.Get(), *after);
}

// Runs the task twice on one manager, with a new controller each time, to show that the stored
// configuration belongs to the manager and not to the controller.
TEST(DynamicConfig, WaitAppliesPartsUntilStopped) {
  ManagerExecutor manager(
      "/nonexistent.sock",
      [](const std::string&) -> base::Result<std::shared_ptr<core::ClusterClient>> {
        return std::shared_ptr<core::ClusterClient>();
      });
  auto holderHas = [&](const std::string& name) {
    auto m = manager.currentConfiguration.Get();
    return m->contains(name);
  };
  for (int run = 0; run < 2; run++) {
    auto controller = manager.Controller([] {
      v1::Task t;
      t.mutable_spec()->mutable_runtime()->set_kind("quorvessa-dynamic-config-task");
      return t;
    }());
    ASSERT_TRUE(controller);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Wait is the receiving side of the channel, so it must run on its own thread for the
    // hand-over below to complete.
    std::thread waiter([&, ctx = ctx] { EXPECT_TRUE((*controller)->Wait(ctx)); });
    auto msg = TestMessage(run == 0 ? "docker" : "file", {"web"}, {}, 0);
    auto part = std::make_shared<ChunkedElementsPart>();
    part->Chunks = *distribution::ConfigChunker{100, 1}.Chunk(msg);
    part->CreatedAt = run;
    ASSERT_TRUE(HandOver(manager.configChanFromCluster, part, base::Background()));
    // The part is applied on the waiter's thread some time after the hand-over, so the test polls,
    // for at most 500 times 10 ms, or 5 s.
    for (int i = 0; i < 500 && !holderHas(msg.ProviderName); i++) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(holderHas(msg.ProviderName));
    cancel();
    waiter.join();
  }
  // The restarted task kept what the first run stored.
  EXPECT_TRUE(holderHas("docker"));
}

}  // namespace
}  // namespace quorvessa::exec
