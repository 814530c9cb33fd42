// A bootstrapped manager with its one-member etcd and its control socket, called through the
// client library: every operation the system's cluster client makes, with its filters and
// error codes; the checks of what is written; secrets kept out of the answers; node removal
// and demotion; and what the server does with the path of its socket.
#include "platform/orchestrator/control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "platform/orchestrator/control_client.h"
#include "platform/orchestrator/join.h"
#include "platform/orchestrator/manager.h"
#include "platform/orchestrator/status.h"
#include "test/orchestrator/testing.h"
#include "test/orchestrator/testnode.h"

namespace qvorch {
namespace {

using test::orchestrator::Names;
using test::orchestrator::Timeout;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Fixture that stacks four things, each needing the one before: a bootstrapped manager in a fresh
// directory, a control server on that manager's socket, a client connected to the socket, and a
// copy of the cluster object. Tests make their calls through client_ and go to manager_->store()
// directly where they play another writer or look behind the answers.
class QvorchControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal. Socket paths are built under this directory and must fit in the short
    // sun_path field of a Unix socket address, which a brief prefix leaves room for.
    char tmpl[] = "/tmp/qv-control-XXXXXX";
    dir_ = mkdtemp(tmpl);
    NodeOptions o = test::orchestrator::InProcessManager(dir_, "m1");
    auto m = Manager::Bootstrap(Timeout(60s), o);
    ASSERT_OK(m);
    manager_ = std::move(*m);
    socket_ = dir_ + "/m1.sock";
    // The server is given a reference to the manager, not ownership, so manager_ has to outlive
    // server_. TearDown keeps that order.
    auto server = ControlServer::Start(*manager_, {.SocketPath = socket_});
    ASSERT_OK(server);
    server_ = std::move(*server);
    auto client = NewOrchestratorClient(socket_);
    ASSERT_OK(client);
    client_ = *client;
    auto cluster = manager_->Cluster(Timeout(10s));
    ASSERT_OK(cluster);
    // A copy taken once, here. The join tokens and the root certificate are read from it later,
    // but changes made during a test, such as the list of removed nodes, do not show up in it; a
    // test that needs those calls manager_->Cluster again.
    cluster_ = *cluster;
  }

  // Releases in the reverse order of SetUp: the client, then the server that uses the manager,
  // then the manager. The directory goes last because the socket and the nodes' state live in it.
  // The error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    client_.reset();
    server_.reset();
    manager_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A worker that joined with the worker token.
  Joined Worker(const std::string& name) {
    // Joins over the manager's advertised address like a real node. The name decides both the
    // state directory, dir_/w1 for "w1", and the hostname, "w1.test", so it must differ between
    // workers of one test; the drainNode case checks that hostname.
    JoinOptions j;
    j.Node.StateDir = dir_ + "/" + name;
    j.Node.Hostname = name + ".test";
    j.JoinAddr = manager_->AdvertiseAddr();
    j.Token = cluster_.join_tokens().worker();
    auto joined = JoinCluster(Timeout(30s), std::move(j));
    // EXPECT and not ASSERT, since a fatal gtest assertion needs a function that returns void.
    EXPECT_OK(joined);
    return std::move(*joined);
  }

  // What the leader's liveness would write: the node's state.
  void SetState(const std::string& id, v1::NodeStatus::State state) {
    // Reads the node and writes it back through the store, past the control socket, so none of the
    // server's checks on a node spec take part. A failed ASSERT leaves this helper only; the
    // calling test carries on with the failure recorded.
    auto n = manager_->store().Get<v1::Node>(Timeout(10s), id);
    ASSERT_OK(n);
    n->mutable_status()->set_state(state);
    ASSERT_OK(manager_->store().Update(Timeout(10s), *n));
  }

  // What the reconciler would write: a task of the service on the node.
  v1::Task Task(const v1::Service& s, const std::string& node, int64_t specVersion) {
    // Puts the task straight into the store, since the tests expect no tasks beyond those they
    // make here. The spec version is the caller's choice: the service's own version makes a task
    // that is up to date, one less makes an outdated one.
    v1::Task t;
    t.set_service_id(s.meta().id());
    t.set_node_id(node);
    t.set_slot(1);
    t.set_spec_version(specVersion);
    *t.mutable_spec() = s.spec().task();
    t.set_desired_state(v1::RUNNING);
    auto created = manager_->store().Create(Timeout(10s), t);
    EXPECT_OK(created);
    // The stored object is returned, not the local t, because callers need the ID it got on
    // creation.
    return *created;
  }

  std::string dir_;
  std::string socket_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<ControlServer> server_;
  std::shared_ptr<ControlClient> client_;
  v1::Cluster cluster_;
};

v1::Annotations Annotated(const std::string& name, std::map<std::string, std::string> labels) {
  v1::Annotations a;
  a.set_name(name);
  for (auto& [k, v] : labels) {
    (*a.mutable_labels())[k] = v;
  }
  return a;
}

// The default content, "data", is what the getConfigByID case expects to read back. Cases that
// care about content or size pass their own.
v1::ConfigSpec ConfigSpec(const std::string& name, std::map<std::string, std::string> labels,
                          std::string data = "data") {
  v1::ConfigSpec s;
  *s.mutable_annotations() = Annotated(name, std::move(labels));
  s.set_data(std::move(data));
  return s;
}

// The content is fixed so that the createSecret case can compare the stored secret with it while
// the answer to the client carries none.
v1::SecretSpec SecretSpec(const std::string& name, std::map<std::string, std::string> labels) {
  v1::SecretSpec s;
  *s.mutable_annotations() = Annotated(name, std::move(labels));
  s.set_data("secret-data");
  return s;
}

// Builds a spec the server accepts, with one label that repeats the name. Tests start from it and
// spoil or change one thing, so a refusal can be put down to that thing alone. References are
// attached as given, without a check here; it is the server that looks them up.
v1::ServiceSpec ServiceSpec(
    const std::string& name, bool global,
    std::vector<std::pair<v1::ResourceReference::Type, std::string>> refs = {}) {
  v1::ServiceSpec s;
  *s.mutable_annotations() = Annotated(name, {{"service-name", name}});
  if (global) {
    // Touching the empty global message is enough to select it as the mode. Without this call the
    // spec would have no mode at all, which the server refuses, as RefusesBadSpecs shows.
    s.mutable_global();
  } else {
    s.mutable_replicated()->set_replicas(1);
  }
  s.mutable_task()->mutable_runtime()->set_kind("sleep");
  s.mutable_task()->mutable_runtime()->mutable_payload()->set_type_url("quorvessa");
  s.mutable_task()->mutable_runtime()->mutable_payload()->set_value("{}");
  // A constraint with a known key and an operator. RefusesBadSpecs adds malformed ones next to it,
  // so there one bad entry is enough to refuse a spec that also holds a good one.
  s.mutable_task()->mutable_placement()->add_constraints("node.role==worker");
  s.mutable_task()->mutable_restart()->set_condition(v1::RestartPolicy::ANY);
  for (auto& [type, id] : refs) {
    auto* r = s.mutable_task()->add_resources();
    r->set_type(type);
    r->set_id(id);
  }
  return s;
}

// Works for any stored type with a meta().id() and keeps the order of the input. Callers compare
// with UnorderedElementsAre when several objects come back, so they do not depend on the order of
// a listing.
template <class T>
std::vector<std::string> IDs(const std::vector<T>& objs) {
  std::vector<std::string> out;
  for (const auto& o : objs) {
    out.push_back(o.meta().id());
  }
  return out;
}

// Drops the value and keeps the outcome, so that calls with different result types fit the one
// base::Status signature of the case tables.
template <class T>
base::Status StatusOf(const base::Result<T>& r) {
  if (!r) {
    return r.error();
  }
  return base::Ok();
}

// Every operation of the system's cluster client, by its slot, as the calls it makes: the
// filters it lists with, and the codes it acts on. The cases run in order, on one cluster.
TEST_F(QvorchControl, TheClusterClientsOperations) {
  ControlClient& c = *client_;
  Joined w1 = Worker("w1");
  Joined w2 = Worker("w2");
  const std::string w1ID = w1.State.node_id();
  const std::string w2ID = w2.State.node_id();
  const std::map<std::string, std::string> kv = {{"k", "v"}};
  // Names as the client makes them: the annotation, a dash and a time.
  auto abc100 = c.CreateConfig(ConfigSpec("abc-100", kv));
  // The configs differ so that each part of a filter has something to exclude. Prefix "abc-"
  // leaves out abcd-300 because of the dash, and label k=v leaves out abc-200, so both together
  // find just abc-100.
  auto abc200 = c.CreateConfig(ConfigSpec("abc-200", {{"k", "other"}}));
  auto abcd300 = c.CreateConfig(ConfigSpec("abcd-300", kv));
  // Both secrets carry k=v, so only the prefix can tell them apart: "abc" finds both, "abc-" finds
  // abc-1 alone.
  auto sAbc = c.CreateSecret(SecretSpec("abc-1", kv));
  auto sAbcd = c.CreateSecret(SecretSpec("abcd-2", kv));
  for (const auto* r : {&abc100, &abc200, &abcd300}) {
    ASSERT_OK(*r);
  }
  ASSERT_OK(sAbc);
  ASSERT_OK(sAbcd);
  auto server = c.CreateService(ServiceSpec("quorvessa-server-service", true));
  auto msg1 = c.CreateService(ServiceSpec("quorvessa-cfgmsg-service-1", true));
  auto msg2 = c.CreateService(ServiceSpec("quorvessa-cfgmsg-service-2", true));
  ASSERT_OK(server);
  ASSERT_OK(msg1);
  ASSERT_OK(msg2);
  // Three tasks for the listing cases: two of the server service, at its spec version and at one
  // less, and one of another service. Slot 21 expects all three, slot 22 the first two, and just
  // the first once it asks for tasks that are up to date.
  v1::Task current = Task(*server, w1ID, server->spec_version());
  v1::Task outdated = Task(*server, w2ID, server->spec_version() - 1);
  v1::Task other = Task(*msg1, w1ID, msg1->spec_version());

  // Filled in while the table runs and captured by reference, so order matters: slots 19 and 33
  // use the ID that slot 1 stores here, and slot 30 the one from slot 4.
  std::string global;      // the service slot 1 makes
  std::string replicated;  // slot 4's
  using Type = v1::ResourceReference;
  // One row of the table. A run returns early with the error of a step that fails, otherwise with
  // the status of its final call, and the loop compares the code of that status with want. Checks
  // on the content of an answer are made inside run.
  struct Case {
    int slot;
    std::string op;
    std::function<base::Status()> run;  // the status of its last call
    Code want = Code::kOK;
  };
  const Case cases[] = {
      {0, "createConfig",
       [&] {
         // Passes its own content so that the answer can be told from the default. The name cfg-1
         // stays taken, and the next case is refused for reusing it even though its labels differ.
         auto r = c.CreateConfig(ConfigSpec("cfg-1", kv, "payload"));
         if (r) {
           EXPECT_OK(ValidateID(r->meta().id()));
           EXPECT_EQ(r->spec().data(), "payload");
           EXPECT_GT(r->meta().created_at().seconds(), 0);
         }
         return StatusOf(r);
       }},
      {0, "createConfig: the name is taken",
       [&] { return StatusOf(c.CreateConfig(ConfigSpec("cfg-1", {}))); }, Code::kAlreadyExists},
      {1, "createGlobalService",
       [&] {
         // This service refers to config abc-100 and secret abc-1, so from here on both are in
         // use. Later cases remove them all the same.
         auto r = c.CreateService(
             ServiceSpec("global", true,
                         {{Type::CONFIG, abc100->meta().id()}, {Type::SECRET, sAbc->meta().id()}}));
         if (r) {
           global = r->meta().id();
           EXPECT_TRUE(r->spec().has_global());
           EXPECT_EQ(r->spec_version(), 1);
         }
         return StatusOf(r);
       }},
      {1, "createGlobalService: a missing reference",
       [&] {
         return StatusOf(
             c.CreateService(ServiceSpec("dangling", true, {{Type::CONFIG, "nosuchid"}})));
       },
       Code::kNotFound},
      {2, "createOrUpdateConfig",
       [&]() -> base::Status {
         // Replaces by removing and creating again under a new name. The prefix and the label must
         // both match, which leaves abc-100 as the single hit.
         v1::ConfigFilter f;
         f.add_name_prefixes("abc-");
         (*f.mutable_labels())["k"] = "v";
         auto found = c.ListConfigs(f);
         if (!found) {
           return found.error();
         }
         EXPECT_THAT(Names(*found), ElementsAre("abc-100"));
         // Removal succeeds although the service from slot 1 still refers to this config. From
         // here on abc-100 is gone and abc-101 takes its place in the listings of slots 15 and 25.
         if (auto st = c.RemoveConfig(found->front().meta().id()); !st) {
           return st;
         }
         return StatusOf(c.CreateConfig(ConfigSpec("abc-101", kv)));
       }},
      {3, "createOrUpdateSecret",
       [&]() -> base::Status {
         // No dash: the prefix abc also finds abcd's secret, as the client expects.
         v1::SecretFilter f;
         f.add_name_prefixes("abc");
         (*f.mutable_labels())["k"] = "v";
         auto found = c.ListSecrets(f);
         if (!found) {
           return found.error();
         }
         EXPECT_THAT(Names(*found), UnorderedElementsAre("abc-1", "abcd-2"));
         // Swaps abcd-2 for abcd-3, which is why slots 11, 18 and 29 see abc-1 and abcd-3 as the
         // secrets with these prefixes.
         if (auto st = c.RemoveSecret(sAbcd->meta().id()); !st) {
           return st;
         }
         return StatusOf(c.CreateSecret(SecretSpec("abcd-3", kv)));
       }},
      {4, "createReplicatedService",
       [&] {
         auto r = c.CreateService(ServiceSpec("replicated", false));
         if (r) {
           replicated = r->meta().id();
           EXPECT_EQ(r->spec().replicated().replicas(), 1);
         }
         return StatusOf(r);
       }},
      {5, "createSecret: no data comes back",
       [&] {
         auto r = c.CreateSecret(SecretSpec("sec-1", {}));
         if (r) {
           EXPECT_EQ(r->spec().data(), "");
           // Reads past the control socket to show that the content was stored and is merely left
           // out of the answer.
           auto stored = manager_->store().Get<v1::Secret>(Timeout(10s), r->meta().id());
           EXPECT_EQ(stored->spec().data(), "secret-data");
         }
         return StatusOf(r);
       }},
      {6, "drainNode",
       [&]() -> base::Status {
         auto n = c.GetNode(w1ID);
         if (!n) {
           return n.error();
         }
         v1::NodeSpec spec = n->spec();
         spec.set_availability(v1::NodeSpec::DRAIN);
         // An update sends the whole spec together with the version it was read at. The hostname
         // belongs to the description, outside the spec, so it must come back unchanged. The DRAIN
         // set here is looked at again in slot 34.
         auto r = c.UpdateNode(w1ID, n->meta().version(), spec);
         if (r) {
           EXPECT_EQ(r->spec().availability(), v1::NodeSpec::DRAIN);
           EXPECT_EQ(r->description().hostname(), "w1.test");
         }
         return StatusOf(r);
       }},
      {6, "drainNode: at a version read before",
       [&]() -> base::Status {
         auto n = c.GetNode(w2ID);
         if (!n) {
           return n.error();
         }
         // Writes the spec back unchanged, and that alone makes the version in n outdated: the
         // second call with the same version is refused. A write counts even if it alters nothing.
         if (auto moved = c.UpdateNode(w2ID, n->meta().version(), n->spec()); !moved) {
           return moved.error();
         }
         auto r = c.UpdateNode(w2ID, n->meta().version(), n->spec());
         if (!r) {
           EXPECT_EQ(StatusMessage(r.error()), kOutOfSequence);
         }
         return StatusOf(r);
       },
       Code::kFailedPrecondition},
      {7, "getCluster: the tokens, no secret",
       [&]() -> base::Status {
         auto list = c.ListClusters();
         if (!list) {
           return list.error();
         }
         EXPECT_EQ(list->size(), 1u);
         auto r = c.GetCluster(list->front().meta().id());
         if (r) {
           EXPECT_EQ(r->join_tokens().worker(), cluster_.join_tokens().worker());
           EXPECT_EQ(r->join_tokens().manager(), cluster_.join_tokens().manager());
           EXPECT_EQ(r->root_ca_cert(), cluster_.root_ca_cert());
           // Both ways to read a cluster are checked, the single get and the listing, since either
           // could let a key out. The join tokens above are meant to be there; these four fields
           // must come back empty.
           for (const auto& cl : {*r, list->front()}) {
             EXPECT_EQ(cl.root_ca_key(), "");
             EXPECT_EQ(cl.worker_secret(), "");
             EXPECT_EQ(cl.manager_secret(), "");
             EXPECT_EQ(cl.unlock_key(), "");
           }
         }
         return StatusOf(r);
       }},
      {7, "getCluster: another ID", [&] { return StatusOf(c.GetCluster("nosuchid")); },
       Code::kNotFound},
      {8, "getConfig",
       [&]() -> base::Status {
         // Same prefix as in slot 2 but the other label value, so abc-200 is found and abc-101 is
         // not.
         v1::ConfigFilter f;
         f.add_name_prefixes("abc-");
         (*f.mutable_labels())["k"] = "other";
         auto r = c.ListConfigs(f);
         if (r) {
           EXPECT_THAT(Names(*r), ElementsAre("abc-200"));
         }
         return StatusOf(r);
       }},
      {9, "getConfigByID",
       [&] {
         auto r = c.GetConfig(abc200->meta().id());
         if (r) {
           EXPECT_EQ(r->spec().data(), "data");
           EXPECT_EQ(r->spec().annotations().labels().at("k"), "other");
         }
         return StatusOf(r);
       }},
      {9, "getConfigByID: absent", [&] { return StatusOf(c.GetConfig("nosuchid")); },
       Code::kNotFound},
      {10, "getNodeByID",
       [&] {
         // The manager looks itself up. As the single manager of the cluster it has to be the
         // leader and reachable.
         auto r = c.GetNode(manager_->NodeID());
         if (r) {
           EXPECT_EQ(r->role(), v1::MANAGER);
           EXPECT_TRUE(r->manager_status().leader());
           EXPECT_EQ(r->manager_status().reachability(), v1::ManagerStatus::REACHABLE);
           EXPECT_EQ(r->status().addr(), "127.0.0.1");
         }
         return StatusOf(r);
       }},
      {10, "getNodeByID: absent", [&] { return StatusOf(c.GetNode("nosuchid")); }, Code::kNotFound},
      {11, "getSecret",
       [&] {
         v1::SecretFilter f;
         f.add_name_prefixes("abc-");
         (*f.mutable_labels())["k"] = "v";
         auto r = c.ListSecrets(f);
         if (r) {
           EXPECT_THAT(Names(*r), ElementsAre("abc-1"));
           // Listings leave the content out just as the answer to a create does.
           EXPECT_EQ(r->front().spec().data(), "");
         }
         return StatusOf(r);
       }},
      {12, "getService",
       [&] {
         v1::ServiceFilter f;
         f.add_names("quorvessa-server-service");
         auto r = c.ListServices(f);
         if (r) {
           EXPECT_THAT(IDs(*r), ElementsAre(server->meta().id()));
         }
         return StatusOf(r);
       }},
      {13, "getServiceIDAndVersion",
       [&] {
         v1::ServiceFilter f;
         f.add_names("quorvessa-server");  // a prefix only: no service
         auto none = c.ListServices(f);
         EXPECT_TRUE(none && none->empty());
         // set_names(0, ...) overwrites the first entry. Adding a second name would leave the old
         // one in the filter as well.
         f.set_names(0, "replicated");
         auto r = c.ListServices(f);
         if (r) {
           EXPECT_EQ(r->size(), 1u);
           EXPECT_GT(r->front().meta().version(), 0);
         }
         return StatusOf(r);
       }},
      {14, "getUnlockKey: none without auto-lock",
       [&] {
         // No auto-lock is a normal state: the call succeeds with an empty key and does not fail
         // with an error code.
         auto r = c.GetUnlockKey();
         if (r) {
           EXPECT_EQ(*r, "");
         }
         return StatusOf(r);
       }},
      {15, "listAnnotatedConfigs",
       [&] {
         // Several prefixes are alternatives, while the label must hold in addition. So abc-101
         // and abcd-300 match, abc-200 fails on its label and cfg-1 on its name.
         v1::ConfigFilter f;
         f.add_name_prefixes("abc-");
         f.add_name_prefixes("abcd-");
         (*f.mutable_labels())["k"] = "v";
         auto r = c.ListConfigs(f);
         if (r) {
           EXPECT_THAT(Names(*r), UnorderedElementsAre("abc-101", "abcd-300"));
         }
         return StatusOf(r);
       }},
      {16, "listConfigs",
       [&] {
         v1::ConfigFilter f;
         f.add_name_prefixes("abcd-");
         auto r = c.ListConfigs(f);
         if (r) {
           EXPECT_THAT(Names(*r), ElementsAre("abcd-300"));
         }
         return StatusOf(r);
       }},
      {17, "listNodes",
       [&] {
         // Has to run before slot 26, which removes the second worker.
         v1::NodeFilter f;
         f.add_roles(v1::WORKER);
         auto workers = c.ListNodes(f);
         EXPECT_TRUE(workers);
         if (workers) {
           EXPECT_THAT(IDs(*workers), UnorderedElementsAre(w1ID, w2ID));
         }
         f.set_roles(0, v1::MANAGER);
         auto r = c.ListNodes(f);
         if (r) {
           EXPECT_THAT(IDs(*r), ElementsAre(manager_->NodeID()));
         }
         return StatusOf(r);
       }},
      {18, "listSecrets",
       [&] {
         v1::SecretFilter f;
         f.add_name_prefixes("abcd");
         auto r = c.ListSecrets(f);
         if (r) {
           EXPECT_THAT(Names(*r), ElementsAre("abcd-3"));
         }
         return StatusOf(r);
       }},
      {19, "listServices",
       [&] {
         v1::ServiceFilter f;
         f.add_names("global");
         auto r = c.ListServices(f);
         if (r) {
           EXPECT_THAT(IDs(*r), ElementsAre(global));
         }
         return StatusOf(r);
       }},
      {20, "listServicesByPrefix",
       [&] {
         v1::ServiceFilter f;
         f.add_name_prefixes("quorvessa-cfgmsg-service-");
         auto r = c.ListServices(f);
         if (r) {
           EXPECT_THAT(IDs(*r), UnorderedElementsAre(msg1->meta().id(), msg2->meta().id()));
         }
         return StatusOf(r);
       }},
      {21, "listTasks",
       [&] {
         // An empty filter matches everything. The exact match also shows that the services
         // created so far have brought no tasks of their own.
         auto r = c.ListTasks({});
         if (r) {
           EXPECT_THAT(IDs(*r), UnorderedElementsAre(current.meta().id(), outdated.meta().id(),
                                                     other.meta().id()));
         }
         return StatusOf(r);
       }},
      {22, "listTasksByServiceID",
       [&] {
         // Must come before slot 33, which raises the spec version of this service from 1 to 2
         // while its tasks stay at 1 and 0.
         v1::TaskFilter f;
         f.add_service_ids(server->meta().id());
         auto all = c.ListTasks(f);
         EXPECT_TRUE(all && all->size() == 2u);
         f.set_up_to_date(true);
         auto r = c.ListTasks(f);
         if (r) {
           EXPECT_THAT(IDs(*r), ElementsAre(current.meta().id()));
         }
         return StatusOf(r);
       }},
      {23, "removeConfig: one still referenced",
       [&]() -> base::Status {
         if (auto st = c.RemoveConfig(abc100->meta().id()); !st) {
           return st;
         }
         return StatusOf(c.GetConfig(abc100->meta().id()));
       },
       Code::kNotFound},
      {24, "removeConfigByID: absent", [&] { return c.RemoveConfig("nosuchid"); }, Code::kNotFound},
      {24, "removeConfigByID: no ID", [&] { return c.RemoveConfig(""); }, Code::kInvalidArgument},
      {25, "removeConfigs",
       [&]() -> base::Status {
         // Two configs are left under this prefix: abc-200 from the start and abc-101 from slot 2.
         // No label is given, so the differing values of k do not matter.
         v1::ConfigFilter f;
         f.add_name_prefixes("abc-");
         auto found = c.ListConfigs(f);
         if (!found) {
           return found.error();
         }
         EXPECT_EQ(found->size(), 2u);
         for (const auto& cfg : *found) {
           if (auto st = c.RemoveConfig(cfg.meta().id()); !st) {
             return st;
           }
         }
         auto left = c.ListConfigs(f);
         EXPECT_TRUE(left && left->empty());
         return StatusOf(left);
       }},
      {26, "removeNodes: a manager is demoted first",
       [&]() -> base::Status {
         // The node asked to become a worker is the only manager of the cluster, so the update is
         // refused although the version is current. NodeRemovalAndDemotion checks the message that
         // goes with it.
         auto n = c.GetNode(manager_->NodeID());
         if (!n) {
           return n.error();
         }
         v1::NodeSpec spec = n->spec();
         spec.set_desired_role(v1::WORKER);
         spec.set_availability(v1::NodeSpec::DRAIN);
         return StatusOf(c.UpdateNode(manager_->NodeID(), n->meta().version(), spec));
       },
       Code::kFailedPrecondition},
      {26, "removeNodes: a worker, with force",
       [&]() -> base::Status {
         // The later node case, slot 34, uses the first worker, so the second can go for good
         // here. The expected code is that of the lookup after the removal.
         if (auto st = c.RemoveNode(w2ID, true); !st) {
           return st;
         }
         return StatusOf(c.GetNode(w2ID));
       },
       Code::kNotFound},
      {26, "removeNodes: absent", [&] { return c.RemoveNode("nosuchid", true); }, Code::kNotFound},
      {27, "removeSecret",
       [&]() -> base::Status {
         // Finds sec-1 from slot 5 alone, as the other secrets start with "abc".
         v1::SecretFilter f;
         f.add_name_prefixes("sec");
         auto found = c.ListSecrets(f);
         if (!found) {
           return found.error();
         }
         EXPECT_EQ(found->size(), 1u);
         return c.RemoveSecret(found->front().meta().id());
       }},
      {28, "removeSecretByID: absent", [&] { return c.RemoveSecret("nosuchid"); }, Code::kNotFound},
      {29, "removeSecrets: one still referenced",
       [&]() -> base::Status {
         // The two hits are abc-1, which the service from slot 1 refers to, and abcd-3. Both
         // removals must succeed, so a reference does not hold a secret back.
         v1::SecretFilter f;
         f.add_name_prefixes("abc");
         auto found = c.ListSecrets(f);
         if (!found) {
           return found.error();
         }
         EXPECT_EQ(found->size(), 2u);
         for (const auto& s : *found) {
           if (auto st = c.RemoveSecret(s.meta().id()); !st) {
             return st;
           }
         }
         return base::Ok();
       }},
      {30, "removeServiceByID",
       [&]() -> base::Status {
         if (auto st = c.RemoveService(replicated); !st) {
           return st;
         }
         // Removing the same ID again is answered NotFound and not OK, so a caller that repeats a
         // removal has to expect that code.
         return c.RemoveService(replicated);
       },
       Code::kNotFound},
      {31, "removeServices",
       [&]() -> base::Status {
         // Comes after slot 20, which still needs both of these services in the listing.
         v1::ServiceFilter f;
         f.add_name_prefixes("quorvessa-cfgmsg-service-");
         auto found = c.ListServices(f);
         if (!found) {
           return found.error();
         }
         for (const auto& s : *found) {
           if (auto st = c.RemoveService(s.meta().id()); !st) {
             return st;
           }
         }
         auto left = c.ListServices(f);
         EXPECT_TRUE(left && left->empty());
         return StatusOf(left);
       }},
      {32, "removeTaskByID",
       [&]() -> base::Status {
         if (auto st = c.RemoveTask(other.meta().id()); !st) {
           return st;
         }
         return c.RemoveTask(other.meta().id());
       },
       Code::kNotFound},
      {33, "updateGlobalService: a new template",
       [&]() -> base::Status {
         auto s = c.GetService(server->meta().id());
         if (!s) {
           return s.error();
         }
         v1::ServiceSpec spec = s->spec();
         // The payload is part of the task template, so this is a change that tasks must be rolled
         // over to: the spec version goes from 1 to 2, and the object's version rises too.
         spec.mutable_task()->mutable_runtime()->mutable_payload()->set_value(R"({"v":2})");
         auto r = c.UpdateService(s->meta().id(), s->meta().version(), spec);
         if (r) {
           EXPECT_EQ(r->spec_version(), s->spec_version() + 1);
           EXPECT_GT(r->meta().version(), s->meta().version());
         }
         return StatusOf(r);
       }},
      {33, "updateGlobalService: at a version read before",
       [&] { return StatusOf(c.UpdateService(global, 1, ServiceSpec("global", true))); },
       Code::kFailedPrecondition},
      {33, "updateGlobalService: the mode cannot change",
       [&]() -> base::Status {
         // The version is read just before, so the refusal comes from the change of mode and not
         // from an outdated version.
         auto s = c.GetService(global);
         if (!s) {
           return s.error();
         }
         return StatusOf(
             c.UpdateService(global, s->meta().version(), ServiceSpec("global", false)));
       },
       Code::kInvalidArgument},
      {34, "updateNodeByID: the annotations replaced",
       [&]() -> base::Status {
         auto n = c.GetNode(w1ID);
         if (!n) {
           return n.error();
         }
         // Starts from the spec as stored, because an update replaces all of it. DRAIN from slot 6
         // survives since it is carried along in this copy, whereas the annotations are exchanged
         // whole and end up with one label.
         v1::NodeSpec spec = n->spec();
         *spec.mutable_annotations() = Annotated("quorvessa-data-node", {{"a", "b"}});
         auto r = c.UpdateNode(w1ID, n->meta().version(), spec);
         if (r) {
           EXPECT_EQ(r->spec().annotations().name(), "quorvessa-data-node");
           EXPECT_EQ(r->spec().annotations().labels_size(), 1);
           EXPECT_EQ(r->spec().availability(), v1::NodeSpec::DRAIN);
           EXPECT_EQ(r->role(), v1::WORKER);
         }
         return StatusOf(r);
       }},
      {35, "updateReplicatedService: the same template",
       [&]() -> base::Status {
         // Makes a service of its own, since the replicated one was removed in slot 30. A new
         // label leaves the task template alone, so the spec version must not move.
         auto created = c.CreateService(ServiceSpec("replicated-again", false));
         if (!created) {
           return created.error();
         }
         v1::ServiceSpec spec = created->spec();
         (*spec.mutable_annotations()->mutable_labels())["extra"] = "label";
         auto r = c.UpdateService(created->meta().id(), created->meta().version(), spec);
         if (r) {
           EXPECT_EQ(r->spec_version(), created->spec_version()) << "no roll-out";
           EXPECT_EQ(r->spec().annotations().labels().at("extra"), "label");
         }
         return StatusOf(r);
       }},
  };
  std::set<int> slots;
  // This c hides the client of the same name. The lambdas captured the client when the table was
  // built, so they are not affected.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.slot) + " " + c.op);
    base::Status st = c.run();
    EXPECT_EQ(st ? Code::kOK : CodeOf(st.error()), c.want)
        << (st ? std::string("no error") : st.error().Message());
    // Collects the distinct slot numbers. Slots with several cases count once, and 0 to 35 make
    // 36, so a slot dropped from the table fails the check below.
    slots.insert(c.slot);
  }
  EXPECT_EQ(slots.size(), 36u);
}

// What a create or an update is refused for, and with which code.
TEST_F(QvorchControl, RefusesBadSpecs) {
  auto cfg = client_->CreateConfig(ConfigSpec("cfg", {}));
  ASSERT_OK(cfg);
  // A fresh spec on every call, so what one case changes cannot leak into the next.
  auto valid = [] { return ServiceSpec("svc", false); };
  struct Case {
    std::string name;
    // Changes one thing in an otherwise valid spec. It is applied twice, to a create and to an
    // update, and both must give the same code.
    std::function<void(v1::ServiceSpec&)> change;
    Code want;
  };
  const Case cases[] = {
      {"valid", [](v1::ServiceSpec&) {}, Code::kOK},
      {"no name", [](v1::ServiceSpec& s) { s.mutable_annotations()->clear_name(); },
       Code::kInvalidArgument},
      {"a control character", [](v1::ServiceSpec& s) { s.mutable_annotations()->set_name("a\nb"); },
       Code::kInvalidArgument},
      {"no mode", [](v1::ServiceSpec& s) { s.clear_mode(); }, Code::kInvalidArgument},
      {"zero replicas", [](v1::ServiceSpec& s) { s.mutable_replicated()->set_replicas(0); },
       Code::kOK},
      {"negative replicas", [](v1::ServiceSpec& s) { s.mutable_replicated()->set_replicas(-1); },
       Code::kInvalidArgument},
      {"a constraint on an unknown key",
       [](v1::ServiceSpec& s) {
         s.mutable_task()->mutable_placement()->add_constraints("node.x==y");
       },
       Code::kInvalidArgument},
      {"a constraint without operator",
       [](v1::ServiceSpec& s) {
         s.mutable_task()->mutable_placement()->add_constraints("node.id");
       },
       Code::kInvalidArgument},
      {"a negative restart delay",
       [](v1::ServiceSpec& s) { s.mutable_task()->mutable_restart()->set_delay_ns(-1); },
       Code::kInvalidArgument},
      {"a reference without type",
       [&](v1::ServiceSpec& s) { s.mutable_task()->add_resources()->set_id(cfg->meta().id()); },
       Code::kInvalidArgument},
      {"a reference to a config",
       [&](v1::ServiceSpec& s) {
         // This case and the next give the same ID and differ in the type alone. Since one is
         // accepted and the other is NotFound, a reference is looked up by type and ID together.
         auto* r = s.mutable_task()->add_resources();
         r->set_id(cfg->meta().id());
         r->set_type(v1::ResourceReference::CONFIG);
       },
       Code::kOK},
      {"a config's ID as a secret",
       [&](v1::ServiceSpec& s) {
         auto* r = s.mutable_task()->add_resources();
         r->set_id(cfg->meta().id());
         r->set_type(v1::ResourceReference::SECRET);
       },
       Code::kNotFound},
  };
  auto updated = client_->CreateService(ServiceSpec("upd", false));
  ASSERT_OK(updated);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::ServiceSpec spec = valid();
    // A number per case, svc-0, svc-1 and so on, keeps the accepted specs from colliding as
    // AlreadyExists. The name is set before the change runs; the other way round it would undo the
    // cases that clear or spoil the name.
    spec.mutable_annotations()->set_name("svc-" + std::to_string(n++));
    c.change(spec);
    auto created = client_->CreateService(spec);
    EXPECT_EQ(created ? Code::kOK : CodeOf(created.error()), c.want)
        << (created ? "" : created.error().Message());
    // An update is checked as a create is.
    spec = valid();
    spec.mutable_annotations()->set_name("upd");
    c.change(spec);
    auto r = client_->UpdateService(updated->meta().id(), updated->meta().version(), spec);
    EXPECT_EQ(r ? Code::kOK : CodeOf(r.error()), c.want) << (r ? "" : r.error().Message());
    if (r) {
      // Keeps the version of the last accepted update. Otherwise the next case would be refused as
      // out of sequence instead of for its own reason. A refused update leaves the old value in
      // use.
      updated = r;
    }
  }

  // One size of content tried under one name, for a config and a secret alike. The limit itself is
  // still accepted and one byte more is refused; the last row has a valid size, so its refusal is
  // due to the missing name.
  struct Data {
    std::string name;
    size_t size;
    Code want;
  };
  const Data data[] = {
      {"big", kMaxDataBytes, Code::kOK},
      {"bigger", kMaxDataBytes + 1, Code::kInvalidArgument},
      {"", 1, Code::kInvalidArgument},
  };
  for (const auto& d : data) {
    SCOPED_TRACE(d.name + " " + std::to_string(d.size));
    auto config = client_->CreateConfig(ConfigSpec(d.name, {}, std::string(d.size, 'c')));
    EXPECT_EQ(config ? Code::kOK : CodeOf(config.error()), d.want);
    // The secret takes the same name as the config created just before. Both succeed for "big", so
    // names are unique per type and not across types.
    v1::SecretSpec ss = SecretSpec(d.name, {});
    ss.set_data(std::string(d.size, 's'));
    auto secret = client_->CreateSecret(ss);
    EXPECT_EQ(secret ? Code::kOK : CodeOf(secret.error()), d.want);
  }
  // A listing larger than gRPC's default limit of 4 MiB.
  v1::ConfigFilter f;
  f.add_names("big");
  auto big = client_->ListConfigs(f);
  ASSERT_OK(big);
  ASSERT_EQ(big->size(), 1u);
  EXPECT_EQ(big->front().spec().data().size(), kMaxDataBytes);
}

// A spec update is checked against its own spec version: what the leader writes in between
// (liveness, update status) does not put it out of sequence, a spec written since does. A new
// template's update status says UPDATING from the same write on.
TEST_F(QvorchControl, SpecUpdatesAreOutOfSequenceOnlyAfterASpecWrite) {
  // Generic, because it takes the results of node and of service updates.
  auto code = [](const auto& r) { return r ? Code::kOK : CodeOf(r.error()); };
  const std::string w1 = Worker("w1").State.node_id();
  auto node = client_->GetNode(w1);
  ASSERT_OK(node);
  SetState(w1, v1::NodeStatus::DOWN);
  v1::NodeSpec spec = node->spec();
  (*spec.mutable_annotations()->mutable_labels())["zone"] = "a";
  // The version is from before the liveness write above, yet the update is accepted because no
  // spec was written in between. The same call repeated is refused, since this one has now written
  // a spec.
  auto updated = client_->UpdateNode(w1, node->meta().version(), spec);
  ASSERT_OK(updated);
  EXPECT_EQ(updated->spec().annotations().labels().at("zone"), "a");
  EXPECT_EQ(code(client_->UpdateNode(w1, node->meta().version(), spec)), Code::kFailedPrecondition);
  SetState(w1, v1::NodeStatus::READY);
  // The same rule once more, starting from the version this test's own update returned: a state
  // change after it does no harm.
  EXPECT_OK(client_->UpdateNode(w1, updated->meta().version(), spec));

  auto svc = client_->CreateService(ServiceSpec("svc", false));
  ASSERT_OK(svc);
  // The reconciler finished the first roll-out meanwhile.
  auto stored = manager_->store().Get<v1::Service>(Timeout(10s), svc->meta().id());
  ASSERT_OK(stored);
  // Leaves a finished roll-out of spec version 1 in the store, so that the update below has an old
  // status to replace. The write also comes after svc was read, as the state change did for the
  // node.
  stored->mutable_update_status()->set_state(v1::UpdateStatus::COMPLETED);
  stored->mutable_update_status()->set_spec_version(1);
  ASSERT_OK(manager_->store().Update(Timeout(10s), *stored));
  v1::ServiceSpec next = svc->spec();
  next.mutable_task()->mutable_runtime()->mutable_payload()->set_value("{\"v\":2}");
  // Still uses the version from the creation. The new payload makes spec version 2, and the answer
  // must already say UPDATING for 2 in place of COMPLETED for 1, so a reader never takes the old
  // completion for the new template.
  auto rolled = client_->UpdateService(svc->meta().id(), svc->meta().version(), next);
  ASSERT_OK(rolled);
  EXPECT_EQ(rolled->spec_version(), 2);
  EXPECT_EQ(rolled->update_status().state(), v1::UpdateStatus::UPDATING);
  EXPECT_EQ(rolled->update_status().spec_version(), 2);
  EXPECT_EQ(code(client_->UpdateService(svc->meta().id(), svc->meta().version(), next)),
            Code::kFailedPrecondition);
  // Labels alone are no new template: the update status stays.
  next.mutable_annotations()->mutable_labels()->insert({"team", "edge"});
  // The payload in next is the one already rolled out, so the template is equal and the spec
  // version stays at 2.
  auto relabelled = client_->UpdateService(svc->meta().id(), rolled->meta().version(), next);
  ASSERT_OK(relabelled);
  EXPECT_EQ(relabelled->spec_version(), 2);
}

// Goes from what is refused to what is allowed: first the calls that must leave the nodes as they
// are, then the removal of both workers, and at the end what a removed worker's certificate is
// still good for.
TEST_F(QvorchControl, NodeRemovalAndDemotion) {
  Joined w1 = Worker("w1");
  Joined w2 = Worker("w2");
  const std::string w1ID = w1.State.node_id();
  const std::string w2ID = w2.State.node_id();
  const std::string self = manager_->NodeID();
  auto svc = client_->CreateService(ServiceSpec("svc", true));
  ASSERT_OK(svc);
  v1::Task onW1 = Task(*svc, w1ID, 1);
  v1::Task onW2 = Task(*svc, w2ID, 1);
  // Marks the first worker alone as ready. That makes its removal without force a refusal, while
  // the second, never set ready, can go without force.
  SetState(w1ID, v1::NodeStatus::READY);

  // Specs and versions are read once for all the cases below. That works because those cases are
  // refused and so write nothing that would make the versions outdated.
  auto self_ = client_->GetNode(self);
  ASSERT_OK(self_);
  v1::NodeSpec demote = self_->spec();
  demote.set_desired_role(v1::WORKER);
  auto w2Node = client_->GetNode(w2ID);
  ASSERT_OK(w2Node);
  v1::NodeSpec promote = w2Node->spec();
  promote.set_desired_role(v1::MANAGER);
  struct Case {
    std::string name;
    std::function<base::Status()> run;
    Code want;
    std::string message;
  };
  const Case refused[] = {
      {"a ready worker without force", [&] { return client_->RemoveNode(w1ID, false); },
       Code::kFailedPrecondition,
       "node " + w1ID + " is ready: only a node that is down is removed without force"},
      {"the last manager, demoted",
       [&] { return StatusOf(client_->UpdateNode(self, self_->meta().version(), demote)); },
       Code::kFailedPrecondition, "node " + self + " is the last manager of the cluster"},
      {"the last manager, with force", [&] { return client_->RemoveNode(self, true); },
       Code::kFailedPrecondition, "node " + self + " is the last manager of the cluster"},
      {"a worker, promoted",
       [&] { return StatusOf(client_->UpdateNode(w2ID, w2Node->meta().version(), promote)); },
       Code::kFailedPrecondition,
       "node " + w2ID + " is a worker: managers join with the manager token"},
      {"an unknown role",
       [&] {
         v1::NodeSpec bad = w2Node->spec();
         // The cast puts a number into the field that the server has no role for. The rest of the
         // spec is as stored, so the role is the one thing at fault.
         bad.set_desired_role(static_cast<v1::NodeRole>(7));
         return StatusOf(client_->UpdateNode(w2ID, w2Node->meta().version(), bad));
       },
       Code::kInvalidArgument, "the node spec holds an unknown role, membership or availability"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    base::Status st = c.run();
    // Has to be fatal, because the lines below read the error, which is there only if the call
    // failed.
    ASSERT_FALSE(st);
    EXPECT_EQ(CodeOf(st.error()), c.want);
    EXPECT_EQ(StatusMessage(st.error()), c.message);
  }
  // A manager that is down is still a voter: it is demoted first.
  SetState(self, v1::NodeStatus::DOWN);
  // With the node down, the rule about ready nodes cannot be what refuses this, so the answer must
  // be the one about managers. Force does not help here either, as the case above showed.
  auto voter = client_->RemoveNode(self, false);
  ASSERT_FALSE(voter);
  EXPECT_EQ(StatusMessage(voter.error()),
            "node " + self + " is a manager: demote it first, or remove it with force");
  // Puts the state back, so the removals below run with a manager that is ready.
  SetState(self, v1::NodeStatus::READY);

  // A worker that is down goes without force; its tasks stay for the reconciler to move.
  ASSERT_OK(client_->RemoveNode(w2ID, false));
  EXPECT_OK(client_->GetTask(onW2.meta().id()));
  // With force, a ready worker goes with its tasks.
  ASSERT_OK(client_->RemoveNode(w1ID, true));
  // The counterpart of the task on the other worker, which was still found after its node went
  // without force.
  auto task = client_->GetTask(onW1.meta().id());
  ASSERT_FALSE(task);
  EXPECT_EQ(CodeOf(task.error()), Code::kNotFound);
  // Read afresh, since cluster_ dates from SetUp, before the removals. Both IDs must be listed,
  // with force or without.
  auto cluster = manager_->Cluster(Timeout(10s));
  ASSERT_OK(cluster);
  EXPECT_THAT(cluster->removed_nodes(), UnorderedElementsAre(w1ID, w2ID));
  v1::NodeFilter all;
  auto nodes = client_->ListNodes(all);
  ASSERT_OK(nodes);
  EXPECT_THAT(IDs(*nodes), ElementsAre(self));

  // The removed worker's certificate is refused from now on (once the manager has seen the
  // list), on every call.
  const std::string want = "node " + w1ID + " was removed from the cluster";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::pair<int, std::string> got;
  // Asks to renew with the certificate the worker got when it joined, until the refusal carries
  // the expected message or ten seconds are over. The sleep sits behind both tests, so it is
  // skipped once either ends the loop; the comma expression makes it yield true.
  do {
    got = test::orchestrator::CallJoin(manager_->AdvertiseAddr(), cluster_.root_ca_cert(),
                                       &w1.Credentials,
                                       test::orchestrator::JoinCall::kRenewCertificate);
  } while (got.second != want && std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::sleep_for(50ms), true));
  EXPECT_EQ(got.first, static_cast<int>(Code::kPermissionDenied));
  EXPECT_EQ(got.second, want);
}

// A manager whose etcd member does not answer has no quorum: its calls end UNAVAILABLE
// within the store's time-out, and work again once the member is back.
TEST_F(QvorchControl, WithoutQuorumCallsAreUnavailable) {
  pid_t member = manager_->member().Pid();
  // Guards the kill below: a process ID of 0 would signal the test's own process group, and -1
  // every process it may signal.
  ASSERT_GT(member, 0);
  // SIGSTOP freezes the process without closing its connections. The store is thus left waiting
  // for an answer instead of being told at once that the member is gone, which is what puts its
  // time-out to the test.
  ASSERT_EQ(kill(member, SIGSTOP), 0);
  auto started = std::chrono::steady_clock::now();
  auto services = client_->ListServices({});
  auto took = std::chrono::steady_clock::now() - started;
  // Wakes the member before anything about the answer is asserted. If the assertion came first, a
  // failure would leave the member frozen while TearDown shuts the manager down.
  ASSERT_EQ(kill(member, SIGCONT), 0);
  ASSERT_FALSE(services);
  EXPECT_EQ(services.error().Message(),
            "rpc error: code = Unavailable desc = the cluster has no leader");
  EXPECT_LT(took, 10s);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Recovery takes a moment, so the call is repeated for up to 20 seconds. The check after the
  // loop makes one more call, so that a cluster that stays away is reported with its error.
  while (!client_->ListServices({}) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_OK(client_->ListServices({}));
}

// The server takes a path only from a server that is gone; nothing else there is touched.
TEST_F(QvorchControl, TakesOnlyAStaleSocketsPath) {
  namespace fs = std::filesystem;
  struct stat st {};
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. The socket is for its owner alone,
  // whereas the CA file beside it may be read by everyone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(ControlCAPath(socket_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  const std::string file = dir_ + "/file.sock";
  test::orchestrator::WriteSecret(file, "keep");
  const std::string folder = dir_ + "/folder.sock";
  fs::create_directory(folder);
  // Content inside the folder would show a server that cleared the path recursively, which a check
  // on an empty folder might miss.
  test::orchestrator::WriteSecret(folder + "/inside", "keep");
  // A socket whose server ended without removing it.
  const std::string stale = dir_ + "/stale.sock";
  ASSERT_TRUE(test::orchestrator::LeaveStaleSocket(stale));
  // A path to start a second server on, and how that ends. The error is compared whole, so a live
  // socket and something that is no socket must be told apart.
  struct Case {
    std::string path;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {socket_, false, "control socket " + socket_ + ": another process serves it"},
      {file, false, "control socket " + file + ": the path holds something that is not a socket"},
      {folder, false,
       "control socket " + folder + ": the path holds something that is not a socket"},
      {stale, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts another server on the same manager while the fixture's own is running. Its socket
    // path is the first case, so that one stands for a path with a live server behind it.
    auto server = ControlServer::Start(*manager_, {.SocketPath = c.path});
    if (!c.ok) {
      ASSERT_FALSE(server);
      EXPECT_EQ(server.error().Message(), c.error);
      continue;
    }
    ASSERT_OK(server);
    auto client = NewOrchestratorClient(c.path);
    ASSERT_OK(client);
    EXPECT_OK((*client)->GetNode(manager_->NodeID()));
    (*server)->Stop(1s);
    // Stop must take the socket away, so that a server that ended in order leaves no stale path
    // behind.
    EXPECT_FALSE(fs::exists(c.path));
  }
  // A refused start must leave what it found as it was, so both contents are read back after all
  // the attempts.
  EXPECT_EQ(test::orchestrator::ReadText(file), "keep");
  EXPECT_EQ(test::orchestrator::ReadText(folder + "/inside"), "keep");
  // The first server still serves.
  EXPECT_OK(client_->GetNode(manager_->NodeID()));

  // Connecting is part of creating the client: with no socket there, the creation itself fails and
  // names the path, before a first call is made.
  auto none = NewOrchestratorClient(dir_ + "/none.sock");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(),
              HasSubstr("unable to get connection on socket \"" + dir_ + "/none.sock\""));
}

}  // namespace
}  // namespace qvorch
