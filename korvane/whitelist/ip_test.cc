#include "korvane/whitelist/ip.h"

#include <gtest/gtest.h>

namespace korvane::whitelist {
namespace {

TEST(NewIP, BuildErrors) {
  struct Case {
    std::vector<std::string> entries;
    bool insecure;
    std::string err;  // empty: builds
  };
  // The message names the first entry that fails, and names it twice: once from NewIP and once
  // from ParseCIDR. An IPv6 zone and a leading zero in a dotted address are refused as well.
  const Case cases[] = {
      {{}, false, "no white list provided"},
      {{}, true, ""},
      {{"not an address"}, true, ""},  // with insecure the entries are not read
      {{"10.0.0.1", "10.0.0.256"},
       false,
       "parsing CIDR white list 10.0.0.256: invalid CIDR address: 10.0.0.256"},
      {{"10.0.0.0/33"},
       false,
       "parsing CIDR white list 10.0.0.0/33: invalid CIDR address: 10.0.0.0/33"},
      {{"::/129"}, false, "parsing CIDR white list ::/129: invalid CIDR address: ::/129"},
      {{"fe80::1%eth0"},
       false,
       "parsing CIDR white list fe80::1%eth0: invalid CIDR address: fe80::1%eth0"},
      {{"01.2.3.4"}, false, "parsing CIDR white list 01.2.3.4: invalid CIDR address: 01.2.3.4"},
      {{"10.0.0.0/8", "::1", "2001:db8::/32", "::ffff:192.0.2.0/120"}, false, ""},
  };
  for (const Case& c : cases) {
    auto ip = IP::NewIP(c.entries, c.insecure, false);
    if (c.err.empty()) {
      EXPECT_TRUE(ip) << ip.error().Message();
    } else {
      ASSERT_FALSE(ip);
      EXPECT_EQ(ip.error().Message(), c.err);
    }
  }
}

TEST(IP, ContainsAddressesAndRanges) {
  auto ip = IP::NewIP({"10.0.0.0/8", "192.168.1.1", "::1", "2001:db8::/32", "172.16.5.9/16",
                       "::ffff:203.0.113.0/120"},
                      false, false);
  ASSERT_TRUE(ip) << ip.error().Message();
  struct Case {
    std::string addr;
    bool want;
  };
  const Case cases[] = {
      {"10.1.2.3", true},
      {"11.0.0.1", false},
      {"192.168.1.1", true},
      {"192.168.1.2", false},
      {"::1", true},
      {"::2", false},
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
      // Host bits of a range entry do not matter.
      {"172.16.200.1", true},
      // IPv4 and its IPv4-mapped IPv6 form are one address, for addresses and ranges alike.
      {"::ffff:10.9.9.9", true},
      {"::ffff:192.168.1.1", true},
      {"::ffff:c0a8:101", true},
      {"203.0.113.77", true},
      {"203.0.114.1", false},
  };
  for (const Case& c : cases) {
    auto got = ip->contains(c.addr);
    ASSERT_TRUE(got) << c.addr;
    EXPECT_EQ(*got, c.want) << c.addr;
  }
  // A text that is no address is an error and not a plain "false", so callers can tell the two
  // apart.
  auto bad = ip->contains("unknown");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "unable to parse address: unknown: can't parse IP from address unknown");
}

// Adds each element of xff as a header value of its own, so a case can tell a comma list in one
// value from a repeated header.
http::Request From(std::string remote, std::vector<std::string> xff = {}) {
  http::Request r;
  r.RemoteAddr = std::move(remote);
  for (const std::string& v : xff) {
    r.Header.Add("X-Forwarded-For", v);
  }
  return r;
}

TEST(IP, IsAuthorized) {
  struct Case {
    std::string name;
    bool useXFF;
    http::Request req;
    std::string err;  // empty: authorized
  };
  const Case cases[] = {
      {"listed peer", false, From("10.0.0.5:1234"), ""},
      {"peer off the list", false, From("8.8.8.8:1234"),
       "\"8.8.8.8:1234\" matched none of the white list"},
      {"header ignored without the switch", false, From("8.8.8.8:1234", {"10.0.0.5"}),
       "\"8.8.8.8:1234\" matched none of the white list"},
      {"foreign entry first, listed second", true, From("8.8.8.8:1", {"1.1.1.1, 10.0.0.5"}), ""},
      {"listed entry in a later header value", true, From("8.8.8.8:1", {"1.1.1.1", "10.0.0.5"}),
       ""},
      {"entry with a port counts by its host", true, From("8.8.8.8:1", {"10.0.0.5:999"}), ""},
      {"IPv6 entry with a port", true, From("8.8.8.8:1", {"[::1]:80"}), ""},
      {"no entry listed, nor the peer", true, From("8.8.8.8:1", {" 1.1.1.1 ,2.2.2.2:5"}),
       "\"1.1.1.1, 2.2.2.2:5, 8.8.8.8:1\" matched none of the white list"},
      {"an entry that is no address rejects even a listed peer", true,
       From("10.0.0.5:1", {"unknown"}),
       "unable to parse address: unknown: can't parse IP from address unknown"},
      {"peer without port", false, From("10.0.0.5"), "address 10.0.0.5: missing port in address"},
  };
  for (const Case& c : cases) {
    // No trust list is passed, so with the switch on the forwarded entries of every peer count.
    auto ip = IP::NewIP({"10.0.0.0/8", "::1"}, false, c.useXFF);
    ASSERT_TRUE(ip);
    auto st = ip->IsAuthorized(c.req);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.err) << c.name;
    }
  }
}

TEST(IP, ForwardedEntriesCountOnlyFromTrustedPeers) {
  auto proxies = NewTrustedPeers(false, {"192.0.2.0/24"});
  ASSERT_TRUE(proxies) << proxies.error().Message();
  // The same empty list gives opposite results: nobody is trusted without insecure, everybody with
  // it, the latter expressed as null.
  auto nobody = NewTrustedPeers(false, {});
  auto everybody = NewTrustedPeers(true, {});
  ASSERT_TRUE(nobody && everybody);
  EXPECT_EQ(*everybody, nullptr);
  struct Case {
    TrustedPeers trusted;
    std::string peer;
    bool want;
  };
  const Case cases[] = {
      {*proxies, "192.0.2.10:4000", true},
      {*proxies, "198.51.100.1:4000", false},
      {*nobody, "192.0.2.10:4000", false},
      {*everybody, "198.51.100.1:4000", true},
  };
  for (const Case& c : cases) {
    auto ip = IP::NewIP({"10.0.0.0/8"}, false, true, c.trusted);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->IsAuthorized(From(c.peer, {"10.1.1.1"})).has_value(), c.want) << c.peer;
  }
  // An entry that does not parse fails the building of the trust list; it is not skipped.
  EXPECT_FALSE(NewTrustedPeers(false, {"bogus"}));
}

TEST(Address, PrintsTheShortestForm) {
  struct Case {
    std::string in, want;
  };
  // Of two zero runs of equal length the first is shortened, and a single zero group is written
  // out as 0. A mapped address prints in dotted decimal.
  const Case cases[] = {
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"2001:0db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"fe80::", "fe80::"},
  };
  for (const Case& c : cases) {
    auto a = parseIP(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->String(), c.want);
  }
  auto ip = IP::NewIP({"10.0.0.1", "10.0.0.0/8", "2001:db8::/32"}, false, true);
  ASSERT_TRUE(ip);
  // Addresses and ranges print in separate groups, each in the order of the entries.
  EXPECT_EQ(base::Sprintf("%v", *ip), "&{[10.0.0.1] [10.0.0.0/8 2001:db8::/32] false true}");
}

}  // namespace
}  // namespace korvane::whitelist
