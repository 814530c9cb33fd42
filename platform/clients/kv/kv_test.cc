/*
 * Tests what the back-ends have in common and needs no running store: the registry of
 * constructors, the spelling of keys and the error identities. The back-end registered here is a
 * stub whose constructor records its arguments and fails, so no store is ever opened.
 */
#include <gtest/gtest.h>

#include "platform/base/strings.h"
#include "platform/clients/kv/keys.h"
#include "platform/clients/kv/store.h"

namespace clients::kv {
namespace {

TEST(KV, OpensOnlyRegisteredBackEndsWithTheirEndpointsAndSettings) {
  auto unknown = NewStore("no-such-store", {"a:1"}, {});
  ASSERT_FALSE(unknown);
  // The name is expected in quotes because NewStore formats it with %q.
  EXPECT_TRUE(base::strings::Contains(unknown.error().Message(), "\"no-such-store\""))
      << unknown.error().Message();

  std::vector<std::string> seenEndpoints;
  Config seenConfig;
  // The lambda holds references to locals of this test while the registry outlives it; the second
  // AddStore under the same name drops it before the test ends.
  AddStore("recording",
           [&](const std::vector<std::string>& endpoints,
               const Config& config) -> base::Result<StorePtr> {
             seenEndpoints = endpoints;
             seenConfig = config;
             return base::NewError("recorded");
           });
  auto r = NewStore("recording", {"h1:1", "h2:2"}, Config{.Bucket = "korvane"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "recorded");
  EXPECT_EQ(seenEndpoints, (std::vector<std::string>{"h1:1", "h2:2"}));
  EXPECT_EQ(seenConfig.Bucket, "korvane");
  // No time-out was set, so Timeout() falls back to the 30 second default.
  EXPECT_EQ(seenConfig.Timeout(), kDefaultConnectionTimeout);

  // Registering the name again replaces the constructor.
  AddStore("recording",
           [](const std::vector<std::string>&, const Config&) -> base::Result<StorePtr> {
             return base::NewError("replaced");
           });
  EXPECT_EQ(NewStore("recording", {}, {}).error().Message(), "replaced");
}

TEST(KV, KeysBelowADirectoryKeepTheCallersSpelling) {
  struct Case {
    std::string_view directory, relative, want;
  };
  // All trailing slashes of the directory fold into one, and only a directory that began with "/"
  // keeps a leading one when nothing else is left.
  const Case cases[] = {
      {"/a", "b/c", "/a/b/c"}, {"/a/", "b", "/a/b"}, {"a", "b", "a/b"},
      {"a//", "b", "a/b"},     {"", "b", "b"},       {"/", "b", "/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyBelow(c.directory, c.relative), c.want) << c.directory << " + " << c.relative;
  }
  EXPECT_EQ(TrimSlashes("//a/b//"), "a/b");
}

TEST(KV, TheErrorsCallersTellApartHaveIdentitiesOfTheirOwn) {
  const base::Error* errors[] = {&ErrKeyNotFound, &ErrCallNotSupported, &ErrKeyModified,
                                 &ErrKeyExists, &ErrStoreClosed};
  // Compares all 25 ordered pairs; only the five that pair an error with itself may match.
  for (const base::Error* a : errors) {
    for (const base::Error* b : errors) {
      EXPECT_EQ(a->Is(*b), a == b) << a->Message() << " / " << b->Message();
    }
  }
  EXPECT_EQ(ErrKeyNotFound.Message(), "Key not found in store");
  // The fallback is true, so an error passed through instead of a plain false would fail here.
  EXPECT_FALSE(ExistsFrom(ErrKeyNotFound).value_or(true));
  EXPECT_FALSE(ExistsFrom(ErrKeyModified).has_value());
}

}  // namespace
}  // namespace clients::kv
