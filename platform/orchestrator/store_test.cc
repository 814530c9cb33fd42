// The cluster store and its change feed against a real etcd member on loopback.
#include "platform/orchestrator/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/base/file.h"
#include "platform/orchestrator/maintenance.h"
#include "platform/orchestrator/seal.h"
#include "platform/orchestrator/status.h"
#include "test/etcd/etcd.h"
#include "test/orchestrator/testing.h"

namespace qvorch {
namespace {

using test::orchestrator::Names;
using test::orchestrator::Timeout;

using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(test::etcd::Options o, size_t maxTxnOps = 1024) {
    auto c = test::etcd::Cluster::Start(std::move(o));
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    auto client = clients::etcd::Client::New(cluster_->ClientConfig(0));
    ASSERT_OK(client);
    client_ = *client;
    dek_ = NewDEK();
    auto s = Store::New({.Client = client_, .DEK = dek_, .MaxTxnOps = maxTxnOps});
    ASSERT_OK(s);
    store_ = std::move(*s);
  }

  std::unique_ptr<test::etcd::Cluster> cluster_;
  std::shared_ptr<clients::etcd::Client> client_;
  std::string dek_;
  std::unique_ptr<Store> store_;
};

v1::Service MakeService(std::string name, std::map<std::string, std::string> labels = {}) {
  v1::Service s;
  s.mutable_spec()->mutable_annotations()->set_name(std::move(name));
  for (auto& [k, v] : labels) {
    (*s.mutable_spec()->mutable_annotations()->mutable_labels())[k] = v;
  }
  s.mutable_spec()->mutable_replicated()->set_replicas(1);
  return s;
}

v1::Config MakeConfig(std::string name, std::map<std::string, std::string> labels = {},
                      std::string data = "data") {
  v1::Config c;
  c.mutable_spec()->mutable_annotations()->set_name(std::move(name));
  for (auto& [k, v] : labels) {
    (*c.mutable_spec()->mutable_annotations()->mutable_labels())[k] = v;
  }
  c.mutable_spec()->set_data(std::move(data));
  return c;
}

v1::StoreOp CreateOp(v1::Object o) {
  v1::StoreOp op;
  op.set_action(v1::StoreOp::CREATE);
  *op.mutable_object() = std::move(o);
  return op;
}

v1::StoreOp UpdateOp(v1::Object o) {
  v1::StoreOp op;
  op.set_action(v1::StoreOp::UPDATE);
  *op.mutable_object() = std::move(o);
  return op;
}

v1::StoreOp DeleteOp(v1::Table t, std::string id, int64_t version = 0) {
  v1::StoreOp op;
  op.set_action(v1::StoreOp::DELETE);
  op.set_table(t);
  op.set_id(std::move(id));
  op.set_expected_version(version);
  return op;
}

TEST_F(StoreTest, VersionsGuardUpdatesAndDeletes) {
  auto ctx = Timeout(20s);
  auto created = store_->Create(ctx, MakeService("web"));
  ASSERT_OK(created);
  EXPECT_EQ(created->meta().id().size(), kIDLength);
  EXPECT_GT(created->meta().version(), 0);
  EXPECT_GT(created->meta().created_at().seconds(), 0);

  auto got = store_->Get<v1::Service>(ctx, created->meta().id());
  ASSERT_OK(got);
  EXPECT_EQ(got->meta().version(), created->meta().version());
  EXPECT_EQ(got->spec().annotations().name(), "web");

  v1::Service first = *got;
  first.mutable_spec()->mutable_replicated()->set_replicas(3);
  auto updated = store_->Update(ctx, first);
  ASSERT_OK(updated);
  EXPECT_GT(updated->meta().version(), got->meta().version());

  // A second update from the same read is out of sequence.
  v1::Service second = *got;
  second.mutable_spec()->mutable_replicated()->set_replicas(5);
  auto stale = store_->Update(ctx, second);
  ASSERT_FALSE(stale);
  EXPECT_EQ(CodeOf(stale.error()), Code::kFailedPrecondition);
  EXPECT_EQ(stale.error().Message(), "update out of sequence");

  struct Case {
    const char* name;
    base::Status st;
    Code want;
  };
  v1::Service unversioned = *got;
  unversioned.mutable_meta()->set_version(0);
  v1::Service absent = *got;
  absent.mutable_meta()->set_id("nosuchid");
  auto drop = [](const auto& r) -> base::Status {
    if (!r) {
      return r.error();
    }
    return base::Ok();
  };
  Case cases[] = {
      {"delete stale", store_->Delete(ctx, v1::SERVICES, got->meta().id(), got->meta().version()),
       Code::kFailedPrecondition},
      {"delete absent", store_->Delete(ctx, v1::SERVICES, "nosuchid"), Code::kNotFound},
      {"update absent", drop(store_->Update(ctx, absent)), Code::kNotFound},
      {"get absent", drop(store_->Get<v1::Service>(ctx, "nosuchid")), Code::kNotFound},
      {"update without version", drop(store_->Update(ctx, unversioned)), Code::kInvalidArgument},
      {"bad id", drop(store_->Get<v1::Node>(ctx, "Not/An/ID")), Code::kInvalidArgument},
      {"no name", drop(store_->Create(ctx, MakeService(""))), Code::kInvalidArgument},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st) << c.name;
    EXPECT_EQ(CodeOf(c.st.error()), c.want) << c.name << ": " << c.st.error().Message();
  }

  ASSERT_OK(store_->Delete(ctx, v1::SERVICES, updated->meta().id(), updated->meta().version()));
  auto gone = store_->Get<v1::Service>(ctx, updated->meta().id());
  ASSERT_FALSE(gone);
  EXPECT_EQ(CodeOf(gone.error()), Code::kNotFound);
}

TEST_F(StoreTest, NamesAreUnique) {
  auto ctx = Timeout(20s);
  auto a = store_->Create(ctx, MakeService("svc-a"));
  ASSERT_OK(a);
  auto twin = store_->Create(ctx, MakeService("svc-a"));
  ASSERT_FALSE(twin);
  EXPECT_EQ(CodeOf(twin.error()), Code::kAlreadyExists) << twin.error().Message();
  v1::Service sameID = MakeService("svc-other");
  sameID.mutable_meta()->set_id(a->meta().id());
  auto clash = store_->Create(ctx, sameID);
  ASSERT_FALSE(clash);
  EXPECT_EQ(CodeOf(clash.error()), Code::kAlreadyExists);
  // One name per kind: a config may share a service's name.
  ASSERT_OK(store_->Create(ctx, MakeConfig("svc-a")));

  // A rename frees the old name and takes the new one.
  auto b = store_->Create(ctx, MakeService("svc-b"));
  ASSERT_OK(b);
  v1::Service renamed = *a;
  renamed.mutable_spec()->mutable_annotations()->set_name("svc-c");
  auto r = store_->Update(ctx, renamed);
  ASSERT_OK(r);
  ASSERT_OK(store_->Create(ctx, MakeService("svc-a")));
  v1::Service onto = *r;
  onto.mutable_spec()->mutable_annotations()->set_name("svc-b");
  auto taken = store_->Update(ctx, onto);
  ASSERT_FALSE(taken);
  EXPECT_EQ(CodeOf(taken.error()), Code::kAlreadyExists);

  // A delete frees the name.
  ASSERT_OK(store_->Delete(ctx, v1::SERVICES, b->meta().id()));
  ASSERT_OK(store_->Create(ctx, MakeService("svc-b")));
  auto all = store_->ListServices(ctx);
  ASSERT_OK(all);
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"svc-a", "svc-b", "svc-c"}));
}

TEST_F(StoreTest, BatchIsAllOrNothing) {
  auto ctx = Timeout(20s);
  auto existing = store_->Create(ctx, MakeConfig("cfg-0"));
  ASSERT_OK(existing);
  ASSERT_OK(store_->Create(ctx, MakeConfig("cfg-x")));
  v1::Config stale = *existing;
  stale.mutable_meta()->set_version(existing->meta().version() - 1);

  v1::StoreBatch bad;
  *bad.add_ops() = CreateOp(Wrap(MakeConfig("cfg-1")));
  *bad.add_ops() = UpdateOp(Wrap(stale));
  *bad.add_ops() = CreateOp(Wrap(MakeConfig("cfg-x")));
  *bad.add_ops() = CreateOp(Wrap(MakeService("svc-1")));
  std::vector<std::optional<base::Error>> errs;
  auto r = store_->Commit(ctx, bad, &errs);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kFailedPrecondition);
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_FALSE(errs[0]);
  ASSERT_TRUE(errs[1]);
  EXPECT_EQ(CodeOf(*errs[1]), Code::kFailedPrecondition);
  ASSERT_TRUE(errs[2]);
  EXPECT_EQ(CodeOf(*errs[2]), Code::kAlreadyExists);
  EXPECT_FALSE(errs[3]);
  auto configs = store_->ListConfigs(ctx);
  ASSERT_OK(configs);
  EXPECT_EQ(Names(*configs), (std::vector<std::string>{"cfg-0", "cfg-x"}));
  auto services = store_->ListServices(ctx);
  ASSERT_OK(services);
  EXPECT_TRUE(services->empty());

  // The same batch, mended, applies as one revision.
  v1::StoreBatch good;
  *good.add_ops() = CreateOp(Wrap(MakeConfig("cfg-1")));
  *good.add_ops() = DeleteOp(v1::CONFIGS, existing->meta().id(), existing->meta().version());
  *good.add_ops() = CreateOp(Wrap(MakeConfig("cfg-0", {}, "new")));
  *good.add_ops() = CreateOp(Wrap(MakeService("svc-1")));
  auto ok = store_->Commit(ctx, good);
  ASSERT_FALSE(ok) << "a name freed and taken in one batch is refused";
  EXPECT_EQ(CodeOf(ok.error()), Code::kInvalidArgument);
  good.mutable_ops(2)
      ->mutable_object()
      ->mutable_config()
      ->mutable_spec()
      ->mutable_annotations()
      ->set_name("cfg-2");
  ok = store_->Commit(ctx, good);
  ASSERT_OK(ok);
  ASSERT_EQ(ok->Objects.size(), 4u);
  EXPECT_EQ(ok->Objects[0].config().meta().version(), ok->Revision);
  EXPECT_EQ(ok->Objects[3].service().meta().version(), ok->Revision);
  configs = store_->ListConfigs(ctx);
  ASSERT_OK(configs);
  EXPECT_EQ(Names(*configs), (std::vector<std::string>{"cfg-1", "cfg-2", "cfg-x"}));
  for (const auto& c : *configs) {
    if (c.spec().annotations().name() != "cfg-x") {
      EXPECT_EQ(c.meta().version(), ok->Revision);
    }
  }
}

// A write sent to a member that does not answer in time may still be applied: its outcome is
// unknown, which is not the same as a refusal. A read that times out says there is no leader.
TEST_F(StoreTest, AWriteThatTimesOutAfterItWasSentHasAnUnknownOutcome) {
  auto bounded = Store::New({.Client = client_, .DEK = dek_, .Timeout = 1s});
  ASSERT_OK(bounded);
  ASSERT_OK((*bounded)->ListServices(Timeout(10s)));  // connected
  cluster_->Pause(0);
  auto wrote = (*bounded)->Create(Timeout(10s), MakeService("maybe"));
  auto read = (*bounded)->ListServices(Timeout(10s));
  cluster_->Resume(0);
  ASSERT_FALSE(wrote);
  EXPECT_EQ(CodeOf(wrote.error()), Code::kUnavailable);
  EXPECT_EQ(wrote.error().Message(), kOutcomeUnknown);
  ASSERT_FALSE(read);
  EXPECT_EQ(CodeOf(read.error()), Code::kUnavailable);
  EXPECT_EQ(read.error().Message(), kNoLeader);
}

// A member that reached its quota refuses writes until the history is compacted, its pages
// given back and its alarm cleared; a pass of the maintenance does all three.
// Three members fill their quota; once the data is deleted, the leader's pass and every
// member's own upkeep give the space back on each of them, and the store takes writes again.
// The quota counts a member's file, so a member that keeps its full file raises the alarm again
// at the next write.
TEST(StoreLimits, TheMaintenanceClearsAFullDatabaseOnEveryMember) {
  constexpr int64_t kQuota = 16 << 20;
  auto c = test::etcd::Cluster::Start(
      {.Members = 3, .ExtraFlags = {base::Sprintf("--quota-backend-bytes=%d", kQuota)}});
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<std::shared_ptr<clients::etcd::Client>> members;
  for (size_t i = 0; i < 3; i++) {
    auto client = clients::etcd::Client::New((*c)->ClientConfig(i));
    ASSERT_OK(client);
    members.push_back(*client);
  }
  clients::etcd::Client& client = *members[0];
  auto ctx = Timeout(60s);
  const std::string value(1 << 20, 'v');
  bool full = false;
  for (int i = 0; i < 64 && !full; i++) {
    auto put = client.Put(ctx, {.Key = "/big/" + std::to_string(i % 4), .Value = value});
    full = !put;
  }
  ASSERT_TRUE(full) << "the quota was never reached";
  auto alarms = client.NoSpaceAlarms(ctx);
  ASSERT_OK(alarms);
  ASSERT_FALSE(alarms->empty());
  ASSERT_OK(client.DeleteRange(ctx, {.Key = "/big/", .RangeEnd = "/big0"}));

  // The leader's pass compacts and gives its own pages back; the others give theirs back under
  // the alarm, and the leader's next pass clears it.
  Maintenance leader{.QuotaBytes = kQuota};
  ASSERT_OK(leader.Pass(ctx, client));
  for (size_t i = 1; i < 3; i++) {
    Maintenance own{.QuotaBytes = kQuota};
    ASSERT_OK(own.Upkeep(ctx, *members[i]));
    EXPECT_TRUE(own.Alarmed());
  }
  ASSERT_OK(leader.Pass(ctx, client));
  for (size_t i = 0; i < 3; i++) {
    auto status = members[i]->Status(ctx);
    ASSERT_OK(status);
    EXPECT_LT(status->DbSize, kQuota / 2) << "member " << i;
  }
  // Half the quota again, and no alarm.
  for (int i = 0; i < 6; i++) {
    EXPECT_OK(client.Put(ctx, {.Key = "/after/" + std::to_string(i), .Value = value}));
  }
  alarms = client.NoSpaceAlarms(ctx);
  ASSERT_OK(alarms);
  EXPECT_TRUE(alarms->empty());
}

TEST(StoreLimits, OversizedBatchesAreRefusedBeforeTheyAreSent) {
  auto c = test::etcd::Cluster::Start({.ExtraFlags = {"--max-txn-ops=4"}});
  ASSERT_TRUE(c) << c.error().Message();
  auto client = clients::etcd::Client::New((*c)->ClientConfig(0));
  ASSERT_OK(client);
  auto s = Store::New({.Client = *client, .DEK = NewDEK(), .MaxTxnOps = 4});
  ASSERT_OK(s);
  auto ctx = Timeout(10s);
  v1::StoreBatch batch;
  for (int i = 0; i < 3; i++) {
    *batch.add_ops() = CreateOp(Wrap(MakeConfig(base::Sprintf("c%d", i))));
  }
  auto r = (*s)->Commit(ctx, batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kInvalidArgument) << r.error().Message();
  // Without the store's own check the member refuses it with the same code.
  auto unchecked = Store::New({.Client = *client, .DEK = NewDEK()});
  ASSERT_OK(unchecked);
  r = (*unchecked)->Commit(ctx, batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kInvalidArgument) << r.error().Message();
  batch.mutable_ops()->DeleteSubrange(2, 1);
  ASSERT_OK((*s)->Commit(ctx, batch));
}

TEST_F(StoreTest, Filters) {
  auto ctx = Timeout(30s);
  v1::StoreBatch batch;
  const std::pair<const char*, std::map<std::string, std::string>> configs[] = {
      {"abc-1", {{"provider", "p"}, {"kind", "backend"}}},
      {"abcd-1", {{"provider", "p"}}},
      {"abc-2", {{"provider", "q"}, {"kind", ""}}},
      {"xyz-1", {{"kind", "frontend"}}},
  };
  for (const auto& [name, labels] : configs) {
    *batch.add_ops() = CreateOp(Wrap(MakeConfig(name, labels)));
  }
  auto committed = store_->Commit(ctx, batch);
  ASSERT_OK(committed);
  const std::string abc1 = committed->Objects[0].config().meta().id();

  struct Case {
    const char* name;
    std::vector<std::string> ids, names, prefixes;
    std::map<std::string, std::string> labels;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"all", {}, {}, {}, {}, {"abc-1", "abc-2", "abcd-1", "xyz-1"}},
      {"prefix abc- is not abcd-", {}, {}, {"abc-"}, {}, {"abc-1", "abc-2"}},
      {"prefixes OR-ed", {}, {}, {"abcd-", "xyz"}, {}, {"abcd-1", "xyz-1"}},
      {"exact names", {}, {"abc-1", "nope"}, {}, {}, {"abc-1"}},
      {"labels AND-ed", {}, {}, {}, {{"provider", "p"}, {"kind", "backend"}}, {"abc-1"}},
      {"empty value means present", {}, {}, {}, {{"kind", ""}}, {"abc-1", "abc-2", "xyz-1"}},
      {"label value", {}, {}, {}, {{"provider", "q"}}, {"abc-2"}},
      {"prefix and labels", {}, {}, {"abc"}, {{"provider", "p"}}, {"abc-1", "abcd-1"}},
      {"ids", {abc1}, {}, {}, {}, {"abc-1"}},
      {"nothing", {}, {}, {"zzz"}, {}, {}},
  };
  for (const auto& c : cases) {
    v1::ConfigFilter f;
    for (const auto& v : c.ids) {
      f.add_ids(v);
    }
    for (const auto& v : c.names) {
      f.add_names(v);
    }
    for (const auto& v : c.prefixes) {
      f.add_name_prefixes(v);
    }
    for (const auto& [k, v] : c.labels) {
      (*f.mutable_labels())[k] = v;
    }
    auto got = store_->ListConfigs(ctx, f);
    ASSERT_OK(got);
    EXPECT_EQ(Names(*got), c.want) << c.name;
  }

  // Nodes: by role, and by name with the host name standing in for a missing one.
  v1::StoreBatch nodes;
  for (auto [id, name, host, role] :
       {std::tuple{"m1", "quorvessa-control-node", "cp1", v1::MANAGER},
        std::tuple{"w1", "", "dp1", v1::WORKER}, std::tuple{"w2", "", "dp2", v1::WORKER}}) {
    v1::Node n;
    n.mutable_meta()->set_id(id);
    n.mutable_spec()->mutable_annotations()->set_name(name);
    n.mutable_description()->set_hostname(host);
    n.set_role(role);
    *nodes.add_ops() = CreateOp(Wrap(n));
  }
  ASSERT_OK(store_->Commit(ctx, nodes));
  auto ids = [](const std::vector<v1::Node>& ns) {
    std::vector<std::string> out;
    for (const auto& n : ns) {
      out.push_back(n.meta().id());
    }
    return out;
  };
  v1::NodeFilter workers;
  workers.add_roles(v1::WORKER);
  auto w = store_->ListNodes(ctx, workers);
  ASSERT_OK(w);
  EXPECT_EQ(ids(*w), (std::vector<std::string>{"w1", "w2"}));
  v1::NodeFilter byName;
  byName.add_names("dp2");
  byName.add_names("quorvessa-control-node");
  auto named = store_->ListNodes(ctx, byName);
  ASSERT_OK(named);
  EXPECT_EQ(ids(*named), (std::vector<std::string>{"m1", "w2"}));

  // Tasks: by service, node, desired state, and made from the service's current template.
  auto svc = store_->Create(ctx, MakeService("svc"));
  ASSERT_OK(svc);
  v1::Service bumped = *svc;
  bumped.set_spec_version(2);
  ASSERT_OK(store_->Update(ctx, bumped));
  v1::StoreBatch tasks;
  struct T {
    const char* id;
    const char* service;
    const char* node;
    int64_t specVersion;
    v1::TaskState desired;
  };
  const T ts[] = {{"t1", svc->meta().id().c_str(), "w1", 2, v1::RUNNING},
                  {"t2", svc->meta().id().c_str(), "w2", 1, v1::SHUTDOWN},
                  {"t3", "othersvc", "w1", 0, v1::RUNNING}};
  for (const auto& t : ts) {
    v1::Task task;
    task.mutable_meta()->set_id(t.id);
    task.set_service_id(t.service);
    task.set_node_id(t.node);
    task.set_spec_version(t.specVersion);
    task.set_desired_state(t.desired);
    *tasks.add_ops() = CreateOp(Wrap(task));
  }
  ASSERT_OK(store_->Commit(ctx, tasks));
  auto taskIDs = [&](const v1::TaskFilter& f) {
    auto r = store_->ListTasks(ctx, f);
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<std::string> out;
    for (const auto& t : *r) {
      out.push_back(t.meta().id());
    }
    return out;
  };
  v1::TaskFilter f;
  EXPECT_EQ(taskIDs(f), (std::vector<std::string>{"t1", "t2", "t3"}));
  f.add_service_ids(svc->meta().id());
  EXPECT_EQ(taskIDs(f), (std::vector<std::string>{"t1", "t2"}));
  f.set_up_to_date(true);
  EXPECT_EQ(taskIDs(f), (std::vector<std::string>{"t1"}));
  v1::TaskFilter g;
  g.add_node_ids("w1");
  g.add_desired_states(v1::RUNNING);
  EXPECT_EQ(taskIDs(g), (std::vector<std::string>{"t1", "t3"}));
  g.set_up_to_date(true);  // t3's service does not exist
  EXPECT_EQ(taskIDs(g), (std::vector<std::string>{"t1"}));
}

// Every file below `dir` that holds `needle`.
std::vector<std::string> FilesHolding(const std::string& dir, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) {
      continue;
    }
    std::string data = base::ReadFile(e.path()).value_or("");
    if (data.find(needle) != std::string::npos) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// Every table's values are sealed: secrets, the cluster record's keys, and key material the
// control plane keeps in configs and service payloads are in neither the member's log, its
// database nor its snapshots. Only names and IDs are in the clear.
TEST_F(StoreTest, NoValueReachesTheDataDirectoryInTheClear) {
  Start({.ExtraFlags = {"--snapshot-count=20"}});
  auto ctx = Timeout(20s);
  const std::string secretData = "s3cr3t-payload-8d1f0c2b";
  const std::string caKey = "ca-private-key-77aa01";
  const std::string joinSecret = "join-secret-5e5e5e";
  const std::string accountKey = "-----BEGIN EC PRIVATE KEY-----acme-account-4f4f";
  const std::string providerKey = "provider-credential-9b9b9b";
  const std::string configName = "acme-account-config";
  v1::Secret s;
  s.mutable_spec()->mutable_annotations()->set_name("quorvessa-configuration-secret-1");
  s.mutable_spec()->set_data(secretData);
  auto created = store_->Create(ctx, s);
  ASSERT_OK(created);
  v1::Cluster cl;
  cl.set_name("default");
  cl.set_root_ca_key(caKey);
  cl.set_manager_secret(joinSecret);
  ASSERT_OK(store_->Create(ctx, cl));
  ASSERT_OK(store_->Create(ctx, MakeConfig(configName, {}, accountKey)));
  v1::Service svc = MakeService("proxy");
  auto* payload = svc.mutable_spec()->mutable_task()->mutable_runtime()->mutable_payload();
  payload->set_type_url("quorvessa/service");
  payload->set_value("tls:\n  key: " + providerKey);
  ASSERT_OK(store_->Create(ctx, svc));
  // The store reads them back in the clear.
  auto back = store_->Get<v1::Secret>(ctx, created->meta().id());
  ASSERT_OK(back);
  EXPECT_EQ(back->spec().data(), secretData);
  auto configs = store_->ListConfigs(ctx);
  ASSERT_OK(configs);
  ASSERT_EQ(configs->size(), 1u);
  EXPECT_EQ(configs->front().spec().data(), accountKey);
  // Enough writes for the member to take a snapshot.
  for (int i = 0; i < 30; i++) {
    ASSERT_OK(store_->Create(ctx, MakeService("filler-" + std::to_string(i))));
  }

  // Let etcd write its database file, then search every file of the member.
  std::this_thread::sleep_for(300ms);
  cluster_->Kill(0, SIGTERM);
  const std::string dir = cluster_->DataDir(0);
  bool snapshot = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    snapshot = snapshot || e.path().extension() == ".snap";
  }
  EXPECT_TRUE(snapshot) << "the member took no snapshot";
  EXPECT_FALSE(FilesHolding(dir, configName).empty()) << "the search finds what is in the clear";
  for (const auto& needle : {secretData, caKey, joinSecret, accountKey, providerKey}) {
    EXPECT_EQ(FilesHolding(dir, needle), std::vector<std::string>{}) << needle;
  }
}

// Collects feed items until `want` changes have come.
std::vector<Change> Collect(Feed& feed, size_t want) {
  std::vector<Change> out;
  while (out.size() < want) {
    auto item = feed.Next(Timeout(20s));
    EXPECT_TRUE(item) << item.error().Message();
    if (!item) {
      break;
    }
    EXPECT_FALSE(item->snapshot) << "an unexpected snapshot";
    out.push_back(std::move(item->change));
  }
  return out;
}

TEST_F(StoreTest, FeedDeliversEveryChangeInOrderAcrossAMemberRestart) {
  auto ctx = Timeout(60s);
  auto before = store_->Create(ctx, MakeConfig("pre"));
  ASSERT_OK(before);
  auto feed = store_->Subscribe(ctx);
  ASSERT_OK(feed);
  auto first = (*feed)->Next(ctx);
  ASSERT_OK(first);
  ASSERT_TRUE(first->snapshot);
  ASSERT_EQ(first->snapshot->Objects.size(), 1u);
  EXPECT_EQ(first->snapshot->Objects[0].config().spec().annotations().name(), "pre");

  auto svc = store_->Create(ctx, MakeService("svc"));
  ASSERT_OK(svc);
  v1::Service up = *svc;
  up.mutable_spec()->mutable_replicated()->set_replicas(4);
  ASSERT_OK(store_->Update(ctx, up));
  ASSERT_OK(store_->Delete(ctx, v1::CONFIGS, before->meta().id()));
  auto changes = Collect(**feed, 3);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].kind, Change::Kind::kCreate);
  EXPECT_EQ(changes[0].table, v1::SERVICES);
  EXPECT_FALSE(changes[0].before);
  ASSERT_TRUE(changes[0].after);
  EXPECT_EQ(changes[0].after->service().meta().version(), svc->meta().version());
  EXPECT_EQ(changes[1].kind, Change::Kind::kUpdate);
  ASSERT_TRUE(changes[1].before && changes[1].after);
  EXPECT_EQ(changes[1].before->service().spec().replicated().replicas(), 1);
  EXPECT_EQ(changes[1].after->service().spec().replicated().replicas(), 4);
  EXPECT_EQ(changes[2].kind, Change::Kind::kDelete);
  EXPECT_EQ(changes[2].id, before->meta().id());
  ASSERT_TRUE(changes[2].before);
  EXPECT_FALSE(changes[2].after);
  EXPECT_EQ(changes[2].before->config().spec().annotations().name(), "pre");

  // kill -9 of the member: writes after its restart all come, once each, in order.
  cluster_->Kill(0);
  ASSERT_TRUE(cluster_->Restart(0));
  v1::StoreBatch batch;
  for (int i = 0; i < 5; i++) {
    *batch.add_ops() = CreateOp(Wrap(MakeConfig(base::Sprintf("after-%d", i))));
  }
  auto committed = store_->Commit(ctx, batch);
  ASSERT_OK(committed);
  ASSERT_OK(store_->Create(ctx, MakeConfig("last")));
  auto more = Collect(**feed, 6);
  ASSERT_EQ(more.size(), 6u);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(more[i].revision, committed->Revision) << "one batch, one revision";
    EXPECT_EQ(more[i].after->config().spec().annotations().name(), base::Sprintf("after-%d", i));
  }
  EXPECT_EQ(more[5].after->config().spec().annotations().name(), "last");
  EXPECT_GT(more[5].revision, more[4].revision);
  (*feed)->Close();
}

TEST_F(StoreTest, FeedRelistsAfterCompaction) {
  auto ctx = Timeout(30s);
  auto a = store_->Create(ctx, MakeConfig("a"));
  ASSERT_OK(a);
  const int64_t seen = a->meta().version();
  ASSERT_OK(store_->Create(ctx, MakeConfig("b")));
  auto c = store_->Create(ctx, MakeConfig("c"));
  ASSERT_OK(c);
  ASSERT_OK(client_->Compact(ctx, c->meta().version()));

  // A subscriber that had seen up to `seen` cannot get the history after it any more.
  auto feed = store_->Subscribe(ctx, seen);
  ASSERT_OK(feed);
  auto item = (*feed)->Next(ctx);
  ASSERT_OK(item);
  ASSERT_TRUE(item->snapshot);
  EXPECT_EQ(item->snapshot->Revision, c->meta().version());
  EXPECT_EQ(item->snapshot->Objects.size(), 3u);
  ASSERT_OK(store_->Create(ctx, MakeConfig("d")));
  auto next = Collect(**feed, 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].after->config().spec().annotations().name(), "d");

  // One that resumes within the history gets the changes themselves.
  auto resumed = store_->Subscribe(ctx, c->meta().version());
  ASSERT_OK(resumed);
  auto d = Collect(**resumed, 1);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].after->config().spec().annotations().name(), "d");
}

}  // namespace
}  // namespace qvorch
