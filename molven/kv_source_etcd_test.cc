// The key-value source on a real etcd, through both of its APIs. The command line opens its
// store from the static configuration's etcd section: on the v2 API ("etcd"), the default,
// unless the section sets UseAPIV3 ("etcdv3").
#include <gtest/gtest.h>

#include "molven/kv_source.h"
#include "molven/precedence_test.h"
#include "molven/sample_test.h"
#include "platform/clients/etcdv2/etcdv2.h"
#include "platform/clients/etcdv3/etcdv3.h"
#include "platform/clients/kv/store.h"
#include "test/etcd/etcd.h"

namespace sample {

// Every shape of Root but the byte list, which etcd's v2 API cannot carry.
struct Texts : Meta {
  Duration GraceTimeOut;
  bool Debug = false;
  int32_t MaxIdle = 0;
  uint64_t Big = 0;
  double Ratio = 0;
  reflect::List<std::string> DefaultEntryPoints;
  reflect::Map<std::string> Labels;
  reflect::List<Server> Servers;
  reflect::Map<Server> Named;
  std::optional<sample::Docker> Docker;
  bool operator==(const Texts&) const = default;
};
REFLECT(Texts, "sample.Texts", REFLECT_EMBED(Meta), REFLECT_FIELD(GraceTimeOut),
        REFLECT_FIELD(Debug), REFLECT_FIELD(MaxIdle), REFLECT_FIELD(Big), REFLECT_FIELD(Ratio),
        REFLECT_FIELD(DefaultEntryPoints), REFLECT_FIELD(Labels), REFLECT_FIELD(Servers),
        REFLECT_FIELD(Named), REFLECT_FIELD(Docker));

}  // namespace sample

namespace molven {
namespace {

using namespace std::chrono_literals;

// A store through the back-end `backend` on the member that every test of the process shares,
// closed at the end of the test.
class Opened {
 public:
  explicit Opened(std::string_view backend) {
    clients::etcdv2::Register();
    clients::etcdv3::Register();
    auto member = test::etcd::SharedMember();
    if (!member) {
      error = member.error().Message();
      return;
    }
    auto s = clients::kv::NewStore(backend, {(*member)->ClientURL(0)},
                                   clients::kv::Config{.ConnectionTimeout = 10s});
    if (!s) {
      error = s.error().Message();
      return;
    }
    store = *s;
  }
  ~Opened() {
    if (store) {
      store->Close();
    }
  }
  clients::kv::StorePtr store;
  std::string error;
};

class OnEtcd : public testing::TestWithParam<std::string_view> {};

INSTANTIATE_TEST_SUITE_P(Apis, OnEtcd, testing::Values(clients::kv::ETCD, clients::kv::ETCDV3),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(OnEtcd, LaterSourcesOverrideEarlierOnes) {
  Opened etcd(GetParam());
  ASSERT_EQ(etcd.error, "");
  RunPrecedenceTable([&] { return etcd.store; }, "/korvane/precedence");
}

TEST_P(OnEtcd, StoredRecordLoadsBack) {
  Opened etcd(GetParam());
  ASSERT_EQ(etcd.error, "");
  sample::Root filled = sample::Filled();
  sample::Texts texts;
  texts.Owner = filled.Owner;
  texts.GraceTimeOut = filled.GraceTimeOut;
  texts.Debug = filled.Debug;
  texts.MaxIdle = filled.MaxIdle;
  texts.Big = filled.Big;
  texts.Ratio = filled.Ratio;
  texts.DefaultEntryPoints = filled.DefaultEntryPoints;
  texts.Labels = filled.Labels;
  texts.Servers = filled.Servers;
  texts.Named = filled.Named;
  texts.Docker = filled.Docker;

  KvSource source(etcd.store, "/korvane/roundtrip");
  ASSERT_TRUE(source.StoreConfig(reflect::ValueOf(texts)));
  // Durations are stored as their text, which loads back as the same duration.
  auto grace = etcd.store->Get("/korvane/roundtrip/gracetimeout");
  ASSERT_TRUE(grace) << grace.error().Message();
  EXPECT_EQ(grace->Value, "1m30s");
  sample::Texts back;
  auto loaded = source.LoadConfig(reflect::ValueOf(back));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(back, texts) << base::Sprintf("%+v", back);

  // Storing it again over the first copy changes nothing.
  ASSERT_TRUE(source.StoreConfig(reflect::ValueOf(texts)));
  sample::Texts again;
  ASSERT_TRUE(source.LoadConfig(reflect::ValueOf(again)));
  EXPECT_EQ(again, texts);
}

// Byte lists are stored as gzip data: the v3 API carries them.
TEST(OnEtcdV3, StoredByteListsLoadBack) {
  Opened etcd(clients::kv::ETCDV3);
  ASSERT_EQ(etcd.error, "");
  KvSource source(etcd.store, "/korvane/bytes");
  sample::Root filled = sample::Filled();
  ASSERT_TRUE(source.StoreConfig(reflect::ValueOf(filled)));
  sample::Root back;
  auto loaded = source.LoadConfig(reflect::ValueOf(back));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(back, filled) << base::Sprintf("%+v", back);
}

// The v2 API carries only text: the store refuses the gzip data, the keys written before it
// stay and none after it is written.
TEST(OnEtcdV2, RefusedWriteStopsTheStoreKeepingWhatWasWritten) {
  Opened etcd(clients::kv::ETCD);
  ASSERT_EQ(etcd.error, "");
  KvSource source(etcd.store, "/korvane/refused");
  sample::Root filled = sample::Filled();
  auto stored = source.StoreConfig(reflect::ValueOf(filled));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Message(),
            "etcd: the value of \"/korvane/refused/key\" is not UTF-8 text, which the v2 API "
            "cannot carry");
  auto before = etcd.store->Get("/korvane/refused/gracetimeout");
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->Value, "1m30s");
  EXPECT_TRUE(etcd.store->Get("/korvane/refused/key").error().Is(&clients::kv::kKeyNotFound));
  EXPECT_TRUE(
      etcd.store->Get("/korvane/refused/labels/a.b").error().Is(&clients::kv::kKeyNotFound));
}

}  // namespace
}  // namespace molven
