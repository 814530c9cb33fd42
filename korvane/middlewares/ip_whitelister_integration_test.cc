/*
 * Checks the white-list middleware over real connections from the loopback address: which
 * combinations of list, forwarded entries and trusted peers let a request through, what a
 * rejection logs, and which lists the factory refuses.
 */
#include <gtest/gtest.h>

#include "korvane/middlewares/front_test_util.h"
#include "korvane/middlewares/ip_whitelister.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::middlewares {
namespace {

using testing::AddRoute;
using testing::ForwardTo;
using testing::Front;

// Requests come from 127.0.0.1; the white list and the headers decide what reaches the backend.
TEST(IPWhiteLister, OnlySourcesOnTheListReachTheBackend) {
  auto proxies = whitelist::NewTrustedPeers(false, {"192.0.2.0/24"});
  ASSERT_TRUE(proxies);
  struct Case {
    std::string name;
    std::vector<std::string> ranges;
    bool useXFF;
    whitelist::TrustedPeers trusted;
    std::vector<std::string> xff;
    bool pass;
  };
  const Case cases[] = {
      {"peer in a range", {"10.0.0.0/8", "127.0.0.0/8"}, false, nullptr, {}, true},
      {"peer as a single address", {"127.0.0.1"}, false, nullptr, {}, true},
      {"entry in IPv4-mapped form", {"::ffff:127.0.0.1"}, false, nullptr, {}, true},
      {"range in IPv4-mapped form", {"::ffff:127.0.0.0/104"}, false, nullptr, {}, true},
      {"peer off the list", {"10.0.0.0/8"}, false, nullptr, {}, false},
      {"forwarded entries ignored without the switch",
       {"10.0.0.0/8"},
       false,
       nullptr,
       {"10.1.1.1"},
       false},
      {"listed forwarded entry after a foreign one",
       {"10.0.0.0/8"},
       true,
       nullptr,
       {"198.51.100.7, 10.1.1.1"},
       true},
      {"forwarded entry with a port", {"10.0.0.0/8"}, true, nullptr, {"10.1.1.1:4000"}, true},
      {"forwarded entry from a peer the entry point does not trust",
       {"10.0.0.0/8"},
       true,
       *proxies,
       {"10.1.1.1"},
       false},
      {"a forwarded entry that is no address rejects a listed peer",
       {"127.0.0.1"},
       true,
       nullptr,
       {"unknown"},
       false},
  };
  for (const Case& c : cases) {
    // A fresh backend per row, so the request counts below belong to that row alone.
    httptest::SimpleBackend backend(200, "from backend");
    auto wl = NewIPWhiteLister(c.ranges, c.useXFF, c.trusted);
    ASSERT_TRUE(wl) << wl.error().Message();
    auto router = mux::NewRouter();
    AddRoute(*router, "PathPrefix:/", testing::Bind(*wl, ForwardTo(backend.server.Addr())));
    Front front(router);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const std::string& v : c.xff) {
      // Each string becomes a header line of its own; a comma-separated list inside one stays on
      // that line.
      headers.emplace_back("X-Forwarded-For", v);
    }
    auto a = testing::Get(front.URL("/x"), headers);
    if (c.pass) {
      EXPECT_EQ(a.Status, 200) << c.name;
      EXPECT_EQ(a.Body, "from backend") << c.name;
      EXPECT_EQ(backend.Requests().size(), 1u) << c.name;
    } else {
      EXPECT_EQ(a.Status, 403) << c.name;
      EXPECT_EQ(a.Body, "Forbidden") << c.name;
      EXPECT_TRUE(backend.Requests().empty()) << c.name;
    }
  }
}

TEST(IPWhiteLister, RejectionIsLoggedWithCredentialsMasked) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  auto wl = NewIPWhiteLister({"10.0.0.0/8"}, false);
  ASSERT_TRUE(wl);
  EXPECT_TRUE(logs.Has("debug: configured IP white list: [10.0.0.0/8]"));
  // The next handler would answer 404, so a 403 can come only from the white list.
  Front front(testing::Bind(*wl, http::NotFoundHandler()));
  auto a = testing::Get(front.URL("/"), {{"Authorization", "Basic c2VjcmV0"}, {"Cookie", "s=1"}});
  EXPECT_EQ(a.Status, 403);
  bool found = false;
  for (const std::string& line : logs.Lines()) {
    if (line.find("rejecting") == std::string::npos) {
      continue;
    }
    // Without this flag the loop would also succeed when no rejection was logged at all.
    found = true;
    EXPECT_NE(line.find("matched none of the white list"), std::string::npos) << line;
    EXPECT_NE(line.find("Authorization:[xxxxx]"), std::string::npos) << line;
    EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
    EXPECT_EQ(line.find("s=1"), std::string::npos) << line;
  }
  EXPECT_TRUE(found);
  // The level is shared by the whole process, so it is put back to info for later tests.
  korvane::log::SetLevel(korvane::log::Level::kInfo);
}

TEST(NewIPWhiteLister, RefusesMissingAndBadEntries) {
  auto none = NewIPWhiteLister({}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no white list provided");
  // The first entry is valid; the second fails because 256 does not fit in an octet. The message
  // gives the whole list first, then the entry at fault.
  auto bad = NewIPWhiteLister({"10.0.0.0/8", "10.0.0.256"}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "parsing CIDR whitelist [10.0.0.0/8 10.0.0.256]: parsing CIDR white list 10.0.0.256: "
            "invalid CIDR address: 10.0.0.256");
}

}  // namespace
}  // namespace korvane::middlewares
