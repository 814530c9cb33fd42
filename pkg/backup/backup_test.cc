// The hand-off between backup tasks and waiting requests, and the archive a task builds from
// what was delivered to it. The whole road on a cluster is in test/cluster/backup_test.cc.
#include "pkg/backup/backup.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/acme/acme.h"
#include "pkg/action/action.h"
#include "pkg/archive/archivereader/archivereader.h"
#include "platform/testing/testing.h"

namespace quorvessa::backup {
namespace {

using namespace std::chrono_literals;
namespace archivereader = archive::archivereader;

TEST(Handoff, EachRequestTakesOnlyTheDeliveryOfItsService) {
  auto h = std::make_shared<Handoff>();
  // The stale service's task delivers while only the newer request waits: it gets nothing
  // from it and times out, and the stale task gives up when its context ends.
  auto [staleCtx, cancelStale] = base::WithCancel(base::Background());
  std::thread stale([&, ctx = staleCtx] { h->Deliver(ctx, "old", std::string("old archive")); });
  auto waited = h->Wait("new", 200ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "backup timed out");
  cancelStale();
  stale.join();

  // Whichever side comes first, the request of a service gets that service's result.
  std::thread task([&] { h->Deliver(base::Background(), "s1", base::NewError("no archiver")); });
  auto got = h->Wait("s1", 60s);
  task.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no archiver");

  std::string archive;
  std::thread request([&] { archive = h->Wait("s2", 60s).value_or("timed out"); });
  h->Deliver(base::Background(), "s2", std::string("the archive"));
  request.join();
  EXPECT_EQ(archive, "the archive");
}

struct FakeAccounts final : action::acmeAccountManager {
  base::Result<acme::Account> Current() override { return acme::ErrNoAccountSelected; }
  base::Result<std::vector<acme::Account>> List(const acme::AccountFilter&) override {
    return std::vector<acme::Account>();
  }
};

v1::ResourceReference Ref(const std::string& id, v1::ResourceReference::Type type) {
  v1::ResourceReference r;
  r.set_id(id);
  r.set_type(type);
  return r;
}

TEST(Controller, BuildsFromTheDeliveredSecretsOnly) {
  qvorch::exec::DependencyManager<v1::Secret> secrets;
  auto add = [&](const std::string& id, const std::string& name, std::string data) {
    v1::Secret s;
    s.mutable_meta()->set_id(id);
    s.mutable_spec()->mutable_annotations()->set_name(name);
    s.mutable_spec()->set_data(std::move(data));
    secrets.Add(std::move(s));
  };
  add("cfg", "quorvessa-configuration-secret-1", "{}");
  add("other", "something-else-1", "ignored");
  v1::Task task;
  task.set_service_id("svc");
  task.mutable_spec()->mutable_runtime()->set_kind(std::string(kTaskKind));
  task.mutable_spec()->mutable_runtime()->mutable_payload()->set_value("tar");
  for (auto ref :
       {Ref("cfg", v1::ResourceReference::SECRET), Ref("missing", v1::ResourceReference::SECRET),
        Ref("other", v1::ResourceReference::SECRET), Ref("cfg", v1::ResourceReference::CONFIG)}) {
    *task.mutable_spec()->add_resources() = ref;
  }
  Controller c(task, secrets, std::make_shared<Handoff>(), std::make_shared<FakeAccounts>());
  auto archive = c.build();
  ASSERT_OK(archive);
  auto r = archivereader::New(*archive, "tar");
  ASSERT_OK(r);
  std::vector<std::string> names;
  for (auto e = (*r)->ReadNext(); e; e = (*r)->ReadNext()) {
    names.push_back(e->first);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"version", "config.json"}));

  task.mutable_spec()->mutable_runtime()->mutable_payload()->set_value("tgz");
  Controller unknown(task, secrets, std::make_shared<Handoff>(), std::make_shared<FakeAccounts>());
  auto failed = unknown.build();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "unable to create archiver: unknown archive type \"tgz\"");
}

}  // namespace
}  // namespace quorvessa::backup
