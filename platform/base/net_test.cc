/*
 * Tests splitting, completing and joining of addresses, and the text forms of IPs and ports. Most
 * tests walk a table of inputs and expected texts. Two go further: one places addresses against an
 * inaccessible page to catch reads past their end, and one compares the IPv6 formatter with
 * inet_ntop over generated patterns of zero groups.
 */
#include "platform/base/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace base::net {
namespace {

TEST(SplitHostPort, FormsAndErrors) {
  struct Case {
    std::string in, host, port, err;
  };
  // The long rows need more than one block. In "a-rather-long-host.example.com:8080" the colon is
  // byte 30: bit 14 of the second block, which starts at 16.
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"example.com:", "example.com", "", ""},
      {":8080", "", "8080", ""},
      {"[fe80::1%eth0]:5", "fe80::1%eth0", "5", ""},
      {"10.0.0.1", "", "", "address 10.0.0.1: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
      {"[::1]:1:2", "", "", "address [::1]:1:2: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"a:b:80", "", "", "address a:b:80: too many colons in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"[::1]:80]", "", "", "address [::1]:80]: unexpected ']' in address"},
      {"[::1]]:80", "", "", "address [::1]]:80: missing port in address"},
      // Longer than sixteen bytes: the marks of several blocks add up.
      {"[2001:db8:85a3::8a2e:370:7334]:443", "2001:db8:85a3::8a2e:370:7334", "443", ""},
      {"a-rather-long-host.example.com:8080", "a-rather-long-host.example.com", "8080", ""},
      {"a-rather-long-host.example:com:8080", "", "",
       "address a-rather-long-host.example:com:8080: too many colons in address"},
      {"[2001:db8:85a3::8a2e]:443]", "", "",
       "address [2001:db8:85a3::8a2e]:443]: unexpected ']' in address"},
      {"[2001:db8:85a3::8a2e[]:443", "", "",
       "address [2001:db8:85a3::8a2e[]:443: unexpected '[' in address"},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.in);
    // Both functions rest on the same split, so they must agree on every row, failing ones
    // included.
    EXPECT_EQ(TrySplitHostPort(c.in).has_value(), got.has_value()) << c.in;
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    // The message is built only if the assertion fails, so error() is not asked of a successful
    // result.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->first, c.host) << c.in;
    EXPECT_EQ(got->second, c.port) << c.in;
  }
}

// The bytes after an address are never read as part of it: neither colons and brackets that
// follow it in memory, nor a page that is not mapped right after its last byte.
TEST(SplitHostPort, ReadsNothingPastTheAddress) {
  const long page = ::sysconf(_SC_PAGESIZE);
  void* mem = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  // The second page loses all access, so touching even one byte at `end` ends the test with a
  // fault.
  ASSERT_EQ(::mprotect(static_cast<char*>(mem) + page, page, PROT_NONE), 0);
  char* end = static_cast<char*>(mem) + page;
  struct Case {
    std::string_view in, host, port;
  };
  for (const Case& c : {Case{"a:1", "a", "1"}, Case{"[::1]:80", "::1", "80"},
                        Case{"host.example:8080", "host.example", "8080"}}) {
    // Each address is placed so that its last byte is the last one of the readable page. "a:1"
    // starts three bytes before `end`, where a plain sixteen-byte load would run thirteen bytes
    // into the closed page. "host.example:8080" has seventeen bytes, so its second block holds a
    // single byte.
    std::memcpy(end - c.in.size(), c.in.data(), c.in.size());
    auto got = SplitHostPort(std::string_view(end - c.in.size(), c.in.size()));
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->first, c.host);
    EXPECT_EQ(got->second, c.port);
  }
  // Marks right after the address, within the page.
  char buf[32];
  // The view covers bytes 0 to 6; a ']' and then colons follow it. If the mask let them through,
  // the last colon would no longer be the one at byte 5, just after the bracket, and the split
  // would fail.
  std::memset(buf, ':', sizeof buf);
  std::memcpy(buf, "[::1]:8", 7);
  buf[7] = ']';
  auto got = SplitHostPort(std::string_view(buf, 7));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->first, "::1");
  EXPECT_EQ(got->second, "8");
  ::munmap(mem, 2 * page);
}

TEST(SplitHostPortOr, CompletesWhatDoesNotSplit) {
  struct Case {
    std::string_view in, host, port;
  };
  // Rows that do not split fall into two groups. A leading '[' with a ']' somewhere gives the text
  // between them, so "[::1]x" loses its tail; anything else, such as "[::1:80", comes back whole
  // as the host. In both the port is the default, even where the text seems to hold one.
  const Case cases[] = {
      {"example.com:8080", "example.com", "8080"},
      {"example.com", "example.com", "80"},
      {"example.com:", "example.com", "80"},
      {"[::1]:443", "::1", "443"},
      {"[::1]:", "::1", "80"},
      {"[::1]", "::1", "80"},
      {"[fe80::1%eth0]:5", "fe80::1%eth0", "5"},
      {"::1", "::1", "80"},
      {"fe80::1%eth0", "fe80::1%eth0", "80"},
      {"a:b:c", "a:b:c", "80"},
      {"", "", "80"},
      {":8080", "", "8080"},
      {"[]:1", "", "1"},
      {"[::1]x", "::1", "80"},
      {"[::1:80", "[::1:80", "80"},
  };
  for (const Case& c : cases) {
    const auto [host, port] = SplitHostPortOr(c.in, "80");
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
  // An empty default is passed through as it is, so a caller can still get an empty port.
  EXPECT_EQ(SplitHostPortOr("example.com", "").second, "");
}

TEST(JoinHostPort, BracketsOnlyHostsWithColons) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%lo0", "80"), "[fe80::1%lo0]:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  // An empty host gets no brackets, and the result is a form SplitHostPort accepts.
  EXPECT_EQ(JoinHostPort("", "8080"), ":8080");
}

// Parses the text to network-order bytes and formats them again, choosing the family by the
// presence of a colon.
std::string IPText(std::string_view text) {
  uint8_t b[16];
  bool v6 = text.find(':') != std::string_view::npos;
  EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, std::string(text).c_str(), b), 1) << text;
  char out[kMaxIPText];
  // The formatters write no terminating zero, so the string takes its length from their return
  // value. The call fills `out` before the string's constructor reads it.
  return std::string(out, v6 ? FormatIPv6(b, out) : FormatIPv4(b, out));
}

TEST(FormatIP, ShortestFormsAsGoPrintsThem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.99.100", "10.0.99.100"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},                 // the longest run
      {"1:0:0:1:0:0:1:1", "1::1:0:0:1:1"},               // the first of equal runs
      {"fe80::abcd:ef01", "fe80::abcd:ef01"},
      {"::ffff:192.0.2.7", "::ffff:c000:207"},  // IPv4 text is the caller's choice
      {"::192.0.2.7", "::c000:207"},
      {"0:0:0:0:0:fffe:c000:207", "::fffe:c000:207"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(IPText(in), want) << in;
  }
  // Every pattern of zero groups, with groups of every width, against inet_ntop itself (but
  // for the addresses whose last 32 bits it writes dotted: ::/96 and ::ffff:0:0/96).
  const unsigned kWords[] = {0x1, 0xab, 0xf0d, 0xffff};
  // Bit i of `zeros` clears group i, and `w` shifts which width each remaining group gets. With
  // zeros = 6 and w = 0, groups 1 and 2 are zero and the text is "1::ffff:1:ab:f0d:ffff".
  for (unsigned zeros = 0; zeros < 256; zeros++) {
    for (unsigned w = 0; w < 4; w++) {
      uint8_t b[16];
      for (int i = 0; i < 8; i++) {
        unsigned v = (zeros >> i & 1) != 0 ? 0 : kWords[(w + i) % 4];
        b[2 * i] = static_cast<uint8_t>(v >> 8);
        b[2 * i + 1] = static_cast<uint8_t>(v);
      }
      // Six low bits set mean that the first 96 bits are zero. Five mean that group 5 is not zero,
      // and it is 0xffff only when w is 2, as (2 + 5) % 4 picks the last word.
      if ((zeros & 0x3f) == 0x3f || ((zeros & 0x3f) == 0x1f && kWords[(w + 5) % 4] == 0xffff)) {
        continue;
      }
      char want[INET6_ADDRSTRLEN];
      ASSERT_NE(inet_ntop(AF_INET6, b, want, sizeof want), nullptr);
      char out[kMaxIPText];
      EXPECT_EQ(std::string(out, FormatIPv6(b, out)), want) << zeros << " " << w;
    }
  }
  // Five bytes hold the longest port, 65535, with no room for a terminator; the returned length
  // bounds the string.
  char port[5];
  EXPECT_EQ(std::string(port, FormatPort(0, port)), "0");
  EXPECT_EQ(std::string(port, FormatPort(65535, port)), "65535");
}

}  // namespace
}  // namespace base::net
