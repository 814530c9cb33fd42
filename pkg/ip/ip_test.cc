/*
 * Checks address resolution and peer selection against loopback listeners, without interfaces of
 * its own. The cases compare exact result texts and error messages, so a change of wording in the
 * resolver code shows up here. Listener objects must stay alive while their ports are dialled,
 * since their destructor closes the socket.
 */
#include "pkg/ip/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "pkg/ip/ip_test_util.h"

namespace quorvessa::ip {
namespace {

using test::ip::ClosedPort;
using test::ip::Listener;

TEST(ResolveAddress, LiteralsNamesAndPorts) {
  struct Case {
    std::string in;
    std::string want;  // empty: an error
    std::string err;
  };
  // Inputs without a port come back with a trailing colon, because the empty port is still joined
  // on.
  const Case cases[] = {
      {"10.0.0.5:4242", "10.0.0.5:4242", ""},
      {"[fe80::1]:4242", "[fe80::1]:4242", ""},
      {"[::1]:80", "[::1]:80", ""},
      {"10.0.0.5", "10.0.0.5:", ""},
      {"::1", "[::1]:", ""},                 // an IPv6 literal without brackets does not split
      {"0.0.0.0:4242", "0.0.0.0:4242", ""},  // not a literal here, but the lookup gives itself
      {"localhost:4242", "localhost:4242", ""},
      {"", "", "ip address is empty"},
  };
  for (const auto& c : cases) {
    auto got = ResolveAddress(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(GetValidPeer, FirstReachablePeerInListOrder) {
  Listener a("127.0.0.1");
  Listener b("127.0.0.1");
  std::string closed = "127.0.0.1:" + std::to_string(ClosedPort("127.0.0.1"));
  std::string reachableA = "127.0.0.1:" + std::to_string(a.port);
  std::string reachableB = "127.0.0.1:" + std::to_string(b.port);

  // The empty peer fails to resolve and the closed one refuses; reachableB then wins over
  // reachableA by position alone.
  auto got = GetValidPeer({"", closed, reachableB, reachableA});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, reachableB);

  auto none = GetValidPeer({closed, ""});
  ASSERT_FALSE(none);
  // The blank before the bracket is the empty second peer, printed as nothing after the separator.
  EXPECT_EQ(none.error().Message(),
            "unable to find a reachable peer address within [" + closed + " ]");
}

TEST(GetValidPeer, EmptyListFailsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  // No peer means no lookup and no dial, hence the tight time limit below.
  auto got = GetValidPeer({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "unable to find a reachable peer address within []");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(checkPeer, RefusedAndAccepted) {
  Listener l("127.0.0.1");
  EXPECT_TRUE(internal::checkPeer("127.0.0.1:" + std::to_string(l.port)));
  auto refused = internal::checkPeer("127.0.0.1:" + std::to_string(ClosedPort("127.0.0.1")));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("connect"), std::string::npos)
      << refused.error().Message();
  // Fails at the split, before any lookup or connect.
  EXPECT_FALSE(internal::checkPeer("no-port"));
}

}  // namespace
}  // namespace quorvessa::ip
