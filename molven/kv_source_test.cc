/*
 * Checks the key-value source against an in-memory store, so no server is needed. The storing
 * tests write a filled record, then look at the raw keys or load them into a second record and
 * compare. The loading tests go the other way: StoreWith puts hand-written keys in a fresh store,
 * LoadKeys loads them under the prefix "p", and the record or the error text is compared with the
 * expected one. Stores are not shared between tests, so the order of the tests does not matter.
 */
#include "molven/kv_source.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "molven/sample_test.h"
#include "platform/clients/kv/memory/memory.h"

namespace sample {

struct Clash {
  std::string Name;
  std::string NAME;
  bool operator==(const Clash&) const = default;
};
REFLECT(Clash, "sample.Clash", REFLECT_FIELD(Name), REFLECT_FIELD(NAME));

}  // namespace sample

namespace molven {
namespace {

using namespace std::chrono_literals;
using sample::Filled;
using sample::Root;

// Inflates in one call, so the result must fit in the 1024 bytes set aside; longer data would not
// reach Z_STREAM_END and the check would fail. The window argument 31 is 15, the largest window,
// plus 16, which makes zlib expect a gzip header.
std::string Gunzipped(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
  std::string out(1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes inflated; total_out is a count, so zero bytes in the data
  // survive.
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

clients::kv::StorePtr StoreWith(const std::map<std::string, std::string>& keys) {
  auto store = clients::kv::memory::New();
  for (const auto& [key, value] : keys) {
    EXPECT_TRUE(store->Put(key, value));
  }
  return store;
}

base::Status LoadKeys(const std::map<std::string, std::string>& keys, Root& into) {
  return KvSource(StoreWith(keys), "p").LoadConfig(reflect::ValueOf(into));
}

TEST(StoreConfig, WritesSortedKeysWithDirectoryMarkers) {
  auto store = clients::kv::memory::New();
  KvSource source(store, "p");
  Root r = Filled();
  ASSERT_TRUE(source.StoreConfig(reflect::ValueOf(r)));

  // The store's versions give the order of the writes; a directory marker is an empty key
  // ending in "/".
  auto pairs = store->List("p");
  ASSERT_TRUE(pairs);
  // Sorting by version turns the listing into the order of the writes, so the comparison below
  // also proves that keys are written in byte order.
  std::ranges::sort(*pairs, {}, &clients::kv::KVPair::LastIndex);
  std::vector<std::string> keys;
  for (const auto& pair : *pairs) {
    // Both conditions are needed: p/docker/filename has an empty value too, but without the final
    // "/" it is an ordinary empty text.
    bool dir = pair.Key.ends_with("/") && pair.Value.empty();
    keys.push_back(pair.Key +
                   (dir ? " (dir)" : "=" + (pair.Key == "p/key" ? "<gzip>" : pair.Value)));
  }
  // A marker such as p/docker/ sorts before the keys inside it, so a directory is written before
  // its content. The dot in the label a.b does not start a new level.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "p/big=18446744073709551615",
                      "p/debug=true",
                      "p/defaultentrypoints/0=http",
                      "p/defaultentrypoints/1=https",
                      "p/docker/ (dir)",
                      "p/docker/endpoint=tcp://d",
                      "p/docker/filename=",
                      "p/docker/refreshinterval=1.5s",
                      "p/docker/tls/ (dir)",
                      "p/docker/tls/ca=ca",
                      "p/docker/tls/insecure=true",
                      "p/docker/watch=false",
                      "p/gracetimeout=1m30s",
                      "p/key=<gzip>",
                      "p/labels/a.b=x",
                      "p/loglevel=INFO",
                      "p/maxidle=-3",
                      "p/meta/owner=ops",
                      "p/named/n/url=http://n",
                      "p/named/n/weight=3",
                      "p/ratio=0.25",
                      "p/servers/0/url=http://s1",
                      "p/servers/0/weight=1",
                      "p/servers/1/url=http://s2",
                      "p/servers/1/weight=2",
                  }));
  auto zipped = store->Get("p/key");
  ASSERT_TRUE(zipped);
  // The length is given because the data starts with a zero byte, at which a plain literal would
  // end.
  EXPECT_EQ(Gunzipped(zipped->Value), std::string("\x00\x01\x02\xff", 4));
}

TEST(StoreConfig, RoundTripsThroughLoadConfig) {
  auto store = clients::kv::memory::New();
  KvSource source(store, "/korvane");
  Root r = Filled();
  ASSERT_TRUE(source.StoreConfig(reflect::ValueOf(r)));
  Root back;
  auto status = source.LoadConfig(reflect::ValueOf(back));
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(back, r);
}

// A store that refuses a write is met on etcd's v2 API (kv_source_etcd_test.cc).
TEST(StoreConfig, TwoFieldsWithOneKey) {
  // Two fields whose names differ only in case have one key.
  sample::Clash clash;
  // Both fields are empty, so the error comes from the shared key alone and not from differing
  // values.
  auto twice = KvSource(clients::kv::memory::New(), "p").StoreConfig(reflect::ValueOf(clash));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "key already exists: p/name");
}

// Each case loads into a default Root and compares the whole record, so a key that also changed
// some other field would fail its case.
TEST(LoadConfig, KeysIntoRecord) {
  auto docker = [](auto&& fill) {
    sample::Docker d;
    fill(d);
    return std::optional<sample::Docker>(d);
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> keys;
    std::function<void(Root&)> want;
  };
  const Case cases[] = {
      {"list with a gap",
       {{"p/defaultentrypoints/0", "http"}, {"p/defaultentrypoints/2", "https"}},
       [](Root& r) {
         // Indexes 0 and 2 become elements 0 and 1.
         r.DefaultEntryPoints = {"http", "https"};
       }},
      {"list in index order",
       {{"p/defaultentrypoints/10", "b"}, {"p/defaultentrypoints/9", "a"}},
       [](Root& r) {
         // Indexes compare as numbers: 9 comes before 10, though "10" sorts first as text.
         r.DefaultEntryPoints = {"a", "b"};
       }},
      {"a key inside creates the section",
       {{"p/docker/endpoint", "tcp://x"}},
       [&](Root& r) { r.Docker = docker([](sample::Docker& d) { d.Endpoint = "tcp://x"; }); }},
      {"keys ignore case",
       {{"p/DOCKER/Endpoint/", "tcp://x"}, {"p/LogLevel", "DEBUG"}},
       [&](Root& r) {
         // The key ends in "/" but has a value, so it counts as the endpoint and not as a
         // directory marker.
         r.Docker = docker([](sample::Docker& d) { d.Endpoint = "tcp://x"; });
         r.LogLevel = "DEBUG";
       }},
      {"a bare integer duration is seconds, a text a duration text",
       {{"p/gracetimeout", "10"}, {"p/docker/refreshinterval", "1m"}},
       [&](Root& r) {
         r.GraceTimeOut = 10s;
         r.Docker = docker([](sample::Docker& d) { d.RefreshInterval = 1min; });
       }},
      {"weak numbers and booleans",
       {{"p/debug", "1"}, {"p/maxidle", "0x10"}, {"p/big", "7"}, {"p/ratio", "1e-3"}},
       [](Root& r) {
         r.Debug = true;
         r.MaxIdle = 16;
         r.Big = 7;
         r.Ratio = 0.001;
       }},
      {"empty texts are zero values", {{"p/debug", ""}, {"p/maxidle", ""}}, [](Root&) {}},
      {"an embedded record without squash is a level",
       {{"p/meta/owner", "ops"}},
       [](Root& r) { r.Owner = "ops"; }},
      {"maps and lists of records",
       {{"p/labels/k", "v"}, {"p/named/a/url", "u"}, {"p/servers/0/weight", "2"}},
       [](Root& r) {
         r.Labels["k"] = "v";
         r.Named["a"] = {"u", 0};
         r.Servers = {{"", 2}};
       }},
      {"a byte list as base64 with line breaks",
       {{"p/key", "AAEC\n/w=="}},
       [](Root& r) {
         // AAEC decodes to 0, 1, 2 and /w== to 255; the line break between them is skipped.
         r.Key = reflect::Bytes(std::vector<uint8_t>{0, 1, 2, 255});
       }},
      {"keys outside the prefix and directory markers",
       {{"p/docker/", ""}, {"q/debug", "true"}},
       [](Root&) {}},
  };
  for (const auto& c : cases) {
    Root got;
    auto status = LoadKeys(c.keys, got);
    ASSERT_TRUE(status) << c.name << ": " << status.error().Message();
    Root want;
    c.want(want);
    EXPECT_EQ(got, want) << c.name << ": " << base::Sprintf("%+v", got);
  }

  // Fields without a key keep their values.
  KvSource source(clients::kv::memory::New(), "p");
  // The store is empty, so nothing is found under the prefix; that counts as no keys and not as an
  // error.
  Root kept = Filled();
  ASSERT_TRUE(source.LoadConfig(reflect::ValueOf(kept)));
  EXPECT_EQ(kept, Filled());
}

TEST(LoadConfig, Errors) {
  struct Case {
    std::map<std::string, std::string> keys;
    std::string want;
  };
  // The messages name fields relative to the prefix: docker, not p/docker. 4294967296 is 2^32, too
  // big for an int32. The bytes 1f 8b open gzip data, so that value is not taken as base64; its
  // literal is split because the b of "broken" would be read as a further hex digit.
  const Case cases[] = {
      {{{"p/docker", "x"}, {"p/docker/endpoint", "y"}},
       "child is both a data item and dir: docker"},
      {{{"p/defaultentrypoints/x", "a"}}, "strconv.Atoi: parsing \"x\": invalid syntax"},
      {{{"p/gracetimeout", "1.5"}},
       "error unmarshaling 1.5: time: missing unit in duration \"1.5\""},
      {{{"p/gracetimeout/x", "1"}},
       "error unmarshaling gracetimeout: a directory of keys where a value is expected"},
      {{{"p/debug", "yes"}},
       "kv: invalid value \"yes\" for field \"debug\" of type bool: strconv.ParseBool: parsing "
       "\"yes\": invalid syntax"},
      {{{"p/maxidle", "4294967296"}},
       "kv: invalid value \"4294967296\" for field \"maxidle\" of type int32: value out of range"},
      {{{"p/defaultentrypoints", "a,b"}}, "input data is not a map : \"a,b\""},
      {{{"p/docker", "x"}},
       "kv: cannot decode a value into field \"docker\" of type sample.Docker"},
      {{{"p/key",
         "\x1f\x8b"
         "broken"}},
       "gzip: invalid data"},
  };
  for (const auto& c : cases) {
    Root got;
    auto status = LoadKeys(c.keys, got);
    ASSERT_FALSE(status) << c.want;
    EXPECT_EQ(status.error().Message(), c.want);
  }

  // An error of the store other than a missing key.
  auto closed = StoreWith({{"p/debug", "true"}});
  // Closing makes the store fail with an error of its own, which the load must pass on rather than
  // treat as an empty prefix.
  closed->Close();
  Root got;
  auto status = KvSource(closed, "p").LoadConfig(reflect::ValueOf(got));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "key-value store closed");
}

TEST(LoadConfig, StoredByteListsAreBoundedWhenInflated) {
  auto store = clients::kv::memory::New();
  KvSource source(store, "p");
  Root big;
  // 17 << 20 is 17825792 bytes, 1 MiB above the limit of 16777216. The bound applies on loading,
  // so storing the record still succeeds.
  big.Key = reflect::Bytes(std::vector<uint8_t>(17 << 20, 'a'));
  ASSERT_TRUE(source.StoreConfig(reflect::ValueOf(big)));
  Root back;
  auto status = source.LoadConfig(reflect::ValueOf(back));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "gzip: data inflates beyond 16777216 bytes");
}

TEST(ListRecursive, CollectsTheLeavesBelowAKey) {
  KvSource source(StoreWith({{"p/a", "1"}, {"p/b/c", "2"}, {"p/b/d/e", "3"}, {"q", "4"}}), "p");
  std::map<std::string, std::string> got;
  ASSERT_TRUE(source.ListRecursive("p", got));
  EXPECT_EQ(got,
            (std::map<std::string, std::string>{{"p/a", "1"}, {"p/b/c", "2"}, {"p/b/d/e", "3"}}));
  std::map<std::string, std::string> none;
  // A missing key gives success and an empty map, not a not-found error.
  ASSERT_TRUE(source.ListRecursive("nothing", none));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace molven
