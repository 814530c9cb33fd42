/*
 * Checks how sections of the static configuration turn into running providers, from the registry
 * through construction and start to closing. Some cases build real providers from TOML text, while
 * those that need a chosen outcome add fakes with fixed results. Starts and their failures are
 * followed through the captured log, because the aggregator's Provide reports success even when
 * one of its providers fails.
 */
#include "korvane/configuration/provider_aggregator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "korvane/configuration/providers.h"
#include "korvane/provider/docker/provider.h"
#include "korvane/provider/kv/store_provider.h"
#include "korvane/safe/pool.h"
#include "platform/reflect/reflect.h"
#include "platform/reflect/toml.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::configuration {
namespace {

using test::tlsfixture::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads the text into a default configuration. A parse error fails the test without stopping it;
// the message is evaluated only in that case, so error() is not called on success.
GlobalConfiguration FromTOML(std::string_view toml) {
  GlobalConfiguration c;
  auto st = reflect::UnmarshalTOML(toml, c);
  EXPECT_TRUE(st) << st.error().Message();
  return c;
}

// Picks the start lines in the order they were logged, leaving out whatever else the providers
// write, such as errors from their retries.
std::vector<std::string> StartLines(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.Lines()) {
    if (l.starts_with("info: Starting provider ")) {
      out.push_back(l);
    }
  }
  return out;
}

// Waits (bounded) until the captured log holds `text`.
bool EventuallyLogged(const LogCapture& logs, const std::string& text) {
  // At most 500 pauses of 10 ms, so about five seconds before giving up.
  for (int i = 0; i < 500 && !logs.Has(text); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Looks once more, so that text which arrived during the last pause still counts.
  return logs.Has(text);
}

// A provider whose Init and Provide return the statuses given to the constructor. Its Provide
// returns at once and touches neither channel nor pool, so an aggregator of fakes finishes without
// the pool being stopped.
class FakeProvider final : public provider::Provider {
 public:
  FakeProvider(std::string name, base::Status init, base::Status provide)
      : name_(std::move(name)), init_(std::move(init)), provide_(std::move(provide)) {}
  base::Status Init(const types::Constraints& constraints) override {
    constraints_ = constraints;
    return init_;
  }
  base::Status Provide(base::Chan<types::ConfigMessage>, safe::Pool&) override { return provide_; }
  std::string TypeName() const override { return name_; }
  types::Constraints constraints_;

 private:
  std::string name_;
  base::Status init_;
  base::Status provide_;
};

// A registered section that names no field of the configuration, or a field of another record,
// would never start: the aggregator skips what it cannot find.
TEST(Providers, EachRegisteredSectionIsAnOptionalFieldOfItsRecordInStartOrder) {
  GlobalConfiguration c;
  const auto configuration = reflect::ValueOf(c);
  std::vector<std::string> sections;
  for (const auto& entry : Providers().Entries()) {
    sections.push_back(entry.section);
    auto field = configuration.FieldByName(entry.section);
    ASSERT_TRUE(field) << entry.section;
    ASSERT_EQ(field->GetKind(), reflect::Kind::kOptional) << entry.section;
    // The optional is empty in a default configuration, so the record's type is read from the
    // field's type description and not from a value.
    EXPECT_EQ(*field->Type().elem->cpp, *entry.settings) << entry.section;
  }
  // The aggregator walks the registry from front to back, so moving a registration changes the
  // start order and fails here.
  EXPECT_THAT(sections, ElementsAre("Docker", "Marathon", "File", "Rest", "Consul", "ConsulCatalog",
                                    "Etcd", "Zookeeper", "Boltdb", "Kubernetes", "Mesos", "Eureka",
                                    "ECS", "Rancher", "DynamoDB", "ServiceFabric"));
}

TEST(NewProviderAggregator, FixedOrderWhateverTheSourceOrder) {
  // The sections are written as file, zookeeper, docker, rest and come out as docker, file, rest,
  // zookeeper.
  auto aggregator = NewProviderAggregator(FromTOML(R"(
constraints = ["tag==api"]
[file]
directory = "/etc/dyn"
[zookeeper]
endpoint = "127.0.0.1:2181"
[docker]
endpoint = "unix:///var/run/docker.sock"
[rest]
entryPoint = "korvane"
)"));
  std::vector<std::string> types;
  for (const auto& p : aggregator->Providers()) {
    types.push_back(p->TypeName());
  }
  EXPECT_THAT(types,
              ElementsAre("*docker.Provider", "*file.Provider", "*rest.Provider", "*zk.Provider"));
  // The global constraints follow each template-driven provider's own.
  auto* docker =
      dynamic_cast<SectionProvider<provider::docker::Provider>*>(aggregator->Providers()[0].get());
  ASSERT_NE(docker, nullptr);
  // The docker section sets no constraints of its own, so the single one is the global "tag==api",
  // handed over through Init.
  ASSERT_EQ(docker->settings().Constraints.size(), 1u);
}

TEST(ProviderAggregator, StartLinesMaskCredentialsAndComeInListOrder) {
  auto& logs = LogCapture::Start();
  auto aggregator = NewProviderAggregator(FromTOML(R"(
[etcd]
endpoint = "127.0.0.1:1"
username = "ops"
password = "s3cret"
[docker]
endpoint = "tcp://127.0.0.1:9"
)"));
  auto pool = safe::NewPool(base::Background());
  base::Chan<types::ConfigMessage> ch(100);
  // Both providers retry their stores until the pool stops, and the aggregator's Provide waits
  // for them: it runs on a thread of its own, as the server runs it in a routine.
  std::thread provide([&] { EXPECT_TRUE(aggregator->Provide(ch, *pool)); });
  // Start lines are logged one after another by the thread that runs Provide, so once etcd's is
  // there, docker's is too.
  EXPECT_TRUE(EventuallyLogged(logs, "Starting provider *etcd.Provider"));
  // Cleanup must come before the join: it ends the retries that Provide is waiting for, and
  // joining first would block for good.
  pool->Cleanup();
  provide.join();
  auto lines = StartLines(logs);
  ASSERT_EQ(lines.size(), 2u);
  // Docker comes first although etcd is written first in the source.
  EXPECT_THAT(lines[0], HasSubstr("Starting provider *docker.Provider {"));
  EXPECT_THAT(lines[0], HasSubstr("\"Endpoint\":\"tcp://127.0.0.1:9\""));
  EXPECT_THAT(lines[1], HasSubstr("Starting provider *etcd.Provider {"));
  EXPECT_THAT(lines[1], HasSubstr("\"Endpoint\":\"127.0.0.1:1\""));
  EXPECT_THAT(lines[1], HasSubstr("\"Username\":\"ops\""));
  // Only the password is replaced; the endpoint and user name stay readable.
  EXPECT_THAT(lines[1], HasSubstr("\"Password\":\"xxxx\""));
  EXPECT_THAT(lines[1], Not(HasSubstr("s3cret")));
}

TEST(ProviderAggregator, AddProviderKeepsOutAFailingInit) {
  ProviderAggregator aggregator;
  auto bad =
      std::make_shared<FakeProvider>("*bad.Provider", base::Errorf("no endpoint"), base::Ok());
  // The aggregator passes the error of Init through unchanged and appends only after success, so
  // the list is still empty below.
  auto st = aggregator.AddProvider(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no endpoint");
  EXPECT_TRUE(aggregator.Providers().empty());
  ASSERT_TRUE(aggregator.AddProvider(
      std::make_shared<FakeProvider>("*good.Provider", base::Ok(), base::Ok())));
  EXPECT_EQ(aggregator.Providers().size(), 1u);
}

TEST(ProviderAggregator, AFailedStartNamesItsOwnProviderAndSparesTheOthers) {
  auto& logs = LogCapture::Start();
  ProviderAggregator aggregator;
  ASSERT_TRUE(aggregator.AddProvider(std::make_shared<FakeProvider>(
      "*first.Provider", base::Ok(), base::Errorf("cannot reach the store"))));
  ASSERT_TRUE(aggregator.AddProvider(
      std::make_shared<FakeProvider>("*second.Provider", base::Ok(), base::Ok())));
  auto pool = safe::NewPool(base::Background());
  // The result is ok although the first provider fails; that failure shows only in the log.
  ASSERT_TRUE(aggregator.Provide(base::Chan<types::ConfigMessage>(100), *pool));
  EXPECT_TRUE(EventuallyLogged(
      logs, "error: Error starting provider *first.Provider: cannot reach the store"));
  // Provide has waited for both routines by now, so a line for the second provider could not turn
  // up later.
  EXPECT_FALSE(logs.Has("Error starting provider *second.Provider"));
  pool->Cleanup();
}

TEST(ProviderAggregator, EmptyProvidesSilently) {
  auto& logs = LogCapture::Start();
  auto aggregator = NewProviderAggregator(GlobalConfiguration());
  auto pool = safe::NewPool(base::Background());
  // With no section present there is nothing to wait for, and Provide returns at once without a
  // start line.
  EXPECT_TRUE(aggregator->Provide(base::Chan<types::ConfigMessage>(100), *pool));
  EXPECT_TRUE(logs.Lines().empty());
  pool->Cleanup();
}

TEST(ProviderAggregator, CloseClosesTheStoresOfTheKeyValueProvidersOnly) {
  auto aggregator = NewProviderAggregator(FromTOML(R"(
[file]
directory = "/etc/dyn"
[boltdb]
endpoint = "/nonexistent/korvane.db"
)"));
  ASSERT_EQ(aggregator->Providers().size(), 2u);
  // The registry puts File before Boltdb, so the store provider is at index 1. The file provider
  // holds no store, and Close passes over it.
  auto* boltdb = dynamic_cast<provider::kv::StoreProvider<provider::boltdb::Provider>*>(
      aggregator->Providers()[1].get());
  ASSERT_NE(boltdb, nullptr);
  const auto& store = boltdb->settings().kvClient;
  ASSERT_NE(store, nullptr);
  auto before = store->Get("korvane/alias");
  ASSERT_FALSE(before);
  // The database path does not exist, so Get fails before Close as well. What tells the two states
  // apart is the kind of error: ErrStoreClosed may appear only after Close.
  EXPECT_FALSE(before.error().Is(clients::kv::ErrStoreClosed)) << before.error().Message();

  aggregator->Close();
  auto after = store->Get("korvane/alias");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(clients::kv::ErrStoreClosed)) << after.error().Message();
}

}  // namespace
}  // namespace korvane::configuration
