// The actions over stand-ins of the facade and the ACME managers.
#include "pkg/action/action.h"

#include <gtest/gtest.h>

#include "platform/reflect/json.h"
#include "platform/testing/testing.h"
#include "test/tlsfixture/log_capture.h"

namespace quorvessa::action {
namespace {

// Records the order of calls and what they carried, so tests can check both the sequence and the
// payloads. The returned IDs are fixed strings that Deploy only tests for success.
struct FakeDeployer final : deployer {
  base::Result<std::string> CreateServerService(std::string payload) override {
    calls.push_back("server");
    serverPayload = std::move(payload);
    return std::string("srv");
  }
  base::Result<std::string> CreateConfigMessageCleanerService(std::string payload) override {
    calls.push_back("cleaner");
    cleanerPayload = std::move(payload);
    return std::string("cln");
  }
  base::Result<std::string> CreateBackendProviderService(
      std::string, std::vector<v1::ResourceReference> refs) override {
    calls.push_back("provider");
    references = std::move(refs);
    return std::string("prv");
  }
  base::Status SaveDeployedConfiguration(const types::QuorvessaConfiguration* c) override {
    calls.push_back("save");
    // Keeps a copy taken at the time of the call, even when the save is told to fail, so tests can
    // compare it with the caller's record.
    saved = *c;
    if (failSave) {
      return base::NewError("store down");
    }
    return base::Ok();
  }
  std::vector<std::string> calls;
  std::string serverPayload, cleanerPayload;
  std::vector<v1::ResourceReference> references;
  types::QuorvessaConfiguration saved;
  bool failSave = false;
};

// Plays both ACME interfaces over one account list, so the selected account and its references
// stay consistent.
struct FakeAccounts final : acmeAccountManager, acmeCertificateManager {
  base::Result<acme::Account> Current() override {
    // An empty name stands for no selection and yields the sentinel error that the actions test
    // for. A name that matches no account yields an ordinary error instead, which they treat as a
    // real failure.
    if (current.empty()) {
      return acme::ErrNoAccountSelected;
    }
    for (const auto& a : accounts) {
      if (a.Name == current) {
        return a;
      }
    }
    return base::NewError("gone");
  }
  // Ignores the filter and returns the accounts in the order they were added, which the tests rely
  // on when they index the result.
  base::Result<std::vector<acme::Account>> List(const acme::AccountFilter&) override {
    return accounts;
  }
  base::Result<std::vector<v1::ResourceReference>> ReferencesForAccount(
      const std::string& name) override {
    std::vector<v1::ResourceReference> refs;
    v1::ResourceReference r;
    // Building the ID from the name lets a test prove which account was asked for: "main" gives
    // "cert-of-main".
    r.set_id("cert-of-" + name);
    r.set_type(v1::ResourceReference::SECRET);
    refs.push_back(r);
    return refs;
  }
  void Add(const std::string& name) {
    acme::Account a;
    a.Name = name;
    a.Email = name + "@example.test";
    accounts.push_back(a);
  }
  std::vector<acme::Account> accounts;
  std::string current;
};

struct Fixture {
  std::shared_ptr<FakeDeployer> d = std::make_shared<FakeDeployer>();
  std::shared_ptr<FakeAccounts> a = std::make_shared<FakeAccounts>();
  // The same fake is passed twice, once for each ACME interface.
  Deploy deploy{d, a, a};
};

// Fills only the server half, so whatever a test later finds in the provider half was put there by
// the deploy.
types::QuorvessaConfiguration WithACME() {
  types::QuorvessaConfiguration c;
  // Creates the map entry and fills its optional, which must hold a value before the next line
  // writes through it.
  c.ServerConfiguration::EntryPoints["http"].emplace();
  c.ServerConfiguration::EntryPoints["http"]->Address = ":80";
  c.ServerConfiguration::DefaultEntryPoints =
      korvane::configuration::DefaultEntryPoints(std::vector<std::string>{"http"});
  c.ServerConfiguration::ACME.emplace();
  // Both deprecated options start at the placeholder, so a warning appears only if a test changes
  // one of them.
  c.ServerConfiguration::ACME->CAServer = std::string(kUnusedOptionPlaceholder);
  c.ServerConfiguration::ACME->Email = std::string(kUnusedOptionPlaceholder);
  return c;
}

// Covers the two messages for a missing selection: one when no account exists, one that lists the
// accounts to choose from.
TEST(Deploy, ACMEWithoutACurrentAccountCreatesNothing) {
  struct Case {
    std::vector<std::string> accounts;
    std::string error;
  };
  for (const Case& c : {
           Case{{},
                "no ACME account configured, please create one with the `acme-add-account` "
                "command"},
           Case{{"one", "two"},
                "no ACME account selected, please select one of the following account with the "
                "`acme-use-account` command:\n  - one\n  - two\nor create a new account with the "
                "`acme-add-account` command and select it with the `acme-use-account` command"},
       }) {
    // A fresh fixture for each case keeps accounts and recorded calls from carrying over.
    Fixture f;
    for (const auto& name : c.accounts) {
      f.a->Add(name);
    }
    auto config = WithACME();
    auto st = f.deploy.Do(config);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    // An empty call list shows that the account check runs before the first service is created.
    EXPECT_TRUE(f.d->calls.empty());
  }
}

TEST(Deploy, StepsCopiesAndReferences) {
  Fixture f;
  f.a->Add("main");
  f.a->current = "main";
  // Capture starts before the deploy so that its log lines are there to search.
  auto& logs = test::tlsfixture::LogCapture::Start();
  auto config = WithACME();
  ASSERT_OK(f.deploy.Do(config));
  // The sequence is part of the contract: the save comes last, after the three services have been
  // accepted.
  EXPECT_EQ(f.d->calls, (std::vector<std::string>{"server", "cleaner", "provider", "save"}));
  EXPECT_FALSE(logs.Has("is being ignored")) << "both options at the placeholder";
  // The provider half got the server half's sections, in the record and in the stored copy.
  for (const types::QuorvessaConfiguration* c : {&config, &f.d->saved}) {
    ASSERT_TRUE(c->ACMEConfig.has_value());
    ASSERT_TRUE(c->EntryPointsConfig.contains("http"));
    EXPECT_EQ(c->EntryPointsConfig.at("http")->Address, ":80");
    EXPECT_EQ(std::vector<std::string>(c->DefaultEntryPointsConfig.begin(),
                                       c->DefaultEntryPointsConfig.end()),
              std::vector<std::string>{"http"});
  }
  ASSERT_EQ(f.d->references.size(), 1u);
  EXPECT_EQ(f.d->references[0].id(), "cert-of-main");
}

// Runs two deploys on one fixture: the first has no ACME section, the second has one overridden
// option. The save fails both times.
TEST(Deploy, WithoutACMEAndWithWarningsAndAFailedSave) {
  Fixture f;
  f.a->Add("main");
  f.a->current = "main";
  f.d->failSave = true;
  auto& logs = test::tlsfixture::LogCapture::Start();
  types::QuorvessaConfiguration plain;
  ASSERT_OK(f.deploy.Do(plain)) << "a failed save is only logged";
  EXPECT_TRUE(logs.Has("Unable to store the configuration: store down"));
  ASSERT_EQ(f.d->references.size(), 1u) << "references without an ACME section too";
  EXPECT_FALSE(plain.ACMEConfig.has_value());

  auto config = WithACME();
  // Only the CA server leaves the placeholder, so its warning must appear while the mail warning
  // must not.
  config.ServerConfiguration::ACME->CAServer = "https://ca.example/dir";
  ASSERT_OK(f.deploy.Do(config));
  EXPECT_TRUE(
      logs.Has("Option \"--acme.caserver\" has been set to \"https://ca.example/dir\", "
               "but is being ignored, CA server set in the current ACME account will be "
               "used instead."));
  EXPECT_FALSE(logs.Has("--acme.mail"));
}

// Leaves description, status, manager status and creation time unset, so a test adds just the
// parts it wants to see displayed.
v1::Node NodeRecord(const std::string& id, const std::string& name, v1::NodeRole role) {
  v1::Node n;
  n.mutable_meta()->set_id(id);
  n.mutable_spec()->mutable_annotations()->set_name(name);
  n.mutable_spec()->set_desired_role(role);
  return n;
}

TEST(ListNodes, BootstrapNodeAndDisplayFields) {
  std::vector<v1::Node> nodes = {
      NodeRecord("b", std::string(core::kBootstrapNodeName), v1::MANAGER)};
  // The lambda captures the vector by reference, so the node pushed further down is seen by the
  // next call on the same list.
  ListNodes list{[&] { return base::Result<std::vector<v1::Node>>(nodes); }};
  auto alone = list.Do();
  ASSERT_OK(alone);
  ASSERT_EQ(alone->size(), 1u) << "the bootstrap node alone is listed";
  // The record has the manager role but no manager status, which gives "N/A" and no leader mark.
  EXPECT_EQ(alone->front().RaftReachability, "N/A");
  EXPECT_FALSE(alone->front().IsLeader);
  EXPECT_EQ(alone->front().CreatedAt, "");

  v1::Node m = NodeRecord("m", std::string(core::kControlNodeName), v1::MANAGER);
  m.mutable_description()->set_hostname("m1.test");
  m.mutable_status()->set_state(v1::NodeStatus::READY);
  m.mutable_status()->set_addr("127.0.0.1");
  m.mutable_manager_status()->set_leader(true);
  m.mutable_manager_status()->set_reachability(v1::ManagerStatus::REACHABLE);
  m.mutable_meta()->mutable_created_at()->set_seconds(1573000000);
  m.mutable_meta()->mutable_created_at()->set_nanos(500000000);
  nodes.push_back(m);
  auto two = list.Do();
  ASSERT_OK(two);
  // With a second record present, the bootstrap node drops out and only "m" remains.
  ASSERT_EQ(two->size(), 1u);
  // Membership and availability were not set on the record, so "PENDING" and "ACTIVE" are the
  // names of the enums' default values. Comparing whole structs also catches a field that was
  // filled wrongly but not listed singly.
  Node want{.ID = "m",
            .Name = "m1.test",
            .Membership = "PENDING",
            .Status = "READY",
            .Availability = "ACTIVE",
            .Role = "CONTROL NODE",
            .IP = "127.0.0.1",
            .RaftReachability = "REACHABLE",
            .CreatedAt = "2019-11-06T00:26:40.5Z",
            .IsLeader = true};
  EXPECT_EQ(two->front(), want);
}

TEST(ListACMEAccounts, MarksTheCurrentOne) {
  auto a = std::make_shared<FakeAccounts>();
  a->Add("one");
  a->Add("two");
  ListACMEAccounts list{a};
  // With nothing selected the listing must still succeed, with no account marked.
  auto none = list.Do();
  ASSERT_OK(none);
  for (const auto& acc : *none) {
    EXPECT_FALSE(acc.Current);
  }
  // Selecting the second account shows that the mark follows the selection and not the position in
  // the list.
  a->current = "two";
  auto marked = list.Do();
  ASSERT_OK(marked);
  EXPECT_FALSE((*marked)[0].Current);
  EXPECT_TRUE((*marked)[1].Current);
}

}  // namespace
}  // namespace quorvessa::action
