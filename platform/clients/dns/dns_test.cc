/*
 * Checks the DNS client from its parts to whole exchanges: packing and unpacking messages,
 * comparing names, asking a FakeDNSServer on the loopback address, and reading resolv.conf text.
 * The exchange tests take the port from the running server and either add records to it or install
 * a handler that decides which datagrams go back. Bad input is covered next to good input, with
 * the error text compared where it tells which check fired.
 */
#include "platform/clients/dns/dns.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>

#include "test/fakedns/fake_dns.h"

namespace clients::dns {
namespace {

using std::chrono::milliseconds;
using test::fakedns::FakeDNSServer;

// Ownership goes to the test, which may stop the server early by resetting the pointer.
std::unique_ptr<FakeDNSServer> StartServer(const std::string& address = "127.0.0.1") {
  auto s = FakeDNSServer::Start(address);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return std::move(*s);
}

// Assumes the default loopback address; a server started on another one needs its address written
// out.
std::string Addr(const FakeDNSServer& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

TEST(Message, PackUnpackRoundTrip) {
  Message m;
  m.Id = 0xBEEF;
  m.Response = true;
  m.Authoritative = true;
  m.RecursionDesired = true;
  m.RecursionAvailable = true;
  m.Rcode = RcodeNameError;
  m.Questions.push_back({"A.Shop.Test.", TypeCNAME, ClassINET});
  // The question spells this name "A.Shop.Test.", so the two share no bytes: compression must not
  // merge spellings that differ in case.
  Record cname{.Name = "a.shop.test.", .Type = TypeCNAME, .TTL = 60, .Target = "b.shop.test."};
  // The name has no final dot, which packing adds. The empty string must survive as a string of
  // length zero.
  Record txt{.Name = "b.shop.test", .Type = TypeTXT, .TTL = 1, .Texts = {"v=1", ""}};
  Record a{.Name = "b.shop.test.", .Type = TypeA, .TTL = 3600, .Data = {10, 0, 0, 1}};
  // In text form this is we\.ird\000: the escaped dot stays inside the label and \000 is a zero
  // byte, giving one label of seven bytes.
  Record odd{.Name = "we\\.ird\\000.shop.test.", .Type = TypePTR, .Target = "x\\\\y.test."};
  m.Answer = {cname, txt};
  m.Authority = {a};
  m.Additional = {odd};
  auto wire = Pack(m);
  ASSERT_TRUE(wire.has_value()) << wire.error().Message();
  auto back = Unpack(*wire);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Id, 0xBEEF);
  EXPECT_TRUE(back->Response && back->Authoritative && back->RecursionDesired &&
              back->RecursionAvailable);
  EXPECT_FALSE(back->Truncated);
  EXPECT_EQ(back->Rcode, RcodeNameError);
  ASSERT_EQ(back->Questions.size(), 1u);
  EXPECT_EQ(back->Questions[0].Name, "A.Shop.Test.");
  ASSERT_EQ(back->Answer.size(), 2u);
  EXPECT_EQ(back->Answer[0].Target, "b.shop.test.");
  EXPECT_EQ(back->Answer[0].TTL, 60u);
  EXPECT_EQ(back->Answer[1].Texts, (std::vector<std::string>{"v=1", ""}));
  EXPECT_EQ(back->Authority[0].Data, (std::vector<uint8_t>{10, 0, 0, 1}));
  EXPECT_EQ(back->Additional[0].Name, "we\\.ird\\000.shop.test.");
  EXPECT_EQ(back->Additional[0].Target, "x\\\\y.test.");
  // "shop.test" is written once and pointed to afterwards.
  EXPECT_LT(wire->size(), 120u);
}

TEST(Message, MalformedInputIsAnError) {
  auto good = Pack(NewQuery("a.shop.test", TypeCNAME));
  ASSERT_TRUE(good.has_value());
  struct Case {
    std::vector<uint8_t> wire;
    const char* want;
  };
  // The query is 29 bytes long. Losing three leaves the name whole but only one byte of the type.
  std::vector<uint8_t> cut(good->begin(), good->end() - 3);
  // The name at offset 12 is a pointer to offset 12, itself.
  std::vector<uint8_t> forward = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 5, 0, 1};
  // The label "a" at offset 12 is followed by a pointer back to 12, which would repeat the label
  // forever.
  std::vector<uint8_t> loop = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0xC0, 12, 0, 5, 0, 1};
  // The length byte 0x40 has the top bits 01, neither a plain label nor a pointer.
  std::vector<uint8_t> labelType = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0, 5, 0, 1};
  // The answer's CNAME record claims nine bytes of data where a single one follows.
  std::vector<uint8_t> badLength = {0, 1, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                                    0, 0, 5,    0, 1, 0, 0, 0, 0, 0, 9, 0};
  const Case cases[] = {
      {{}, "dns: message too short"},         {{0, 1, 0}, "dns: message too short"},
      {cut, "dns: message too short"},        {forward, "dns: bad compression pointer"},
      {loop, "dns: bad compression pointer"}, {labelType, "dns: bad label type"},
      {badLength, "dns: message too short"},
  };
  for (const auto& c : cases) {
    auto m = Unpack(c.wire);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), c.want);
  }
  // A label may hold 63 bytes, so 64 is the smallest length to be refused.
  EXPECT_FALSE(Pack(NewQuery(std::string(64, 'a') + ".test", TypeA)).has_value());
  EXPECT_FALSE(Pack(NewQuery("a..test", TypeA)).has_value());
}

TEST(Names, FqdnAndEquality) {
  EXPECT_EQ(Fqdn("a.test"), "a.test.");
  EXPECT_EQ(Fqdn("a.test."), "a.test.");
  EXPECT_EQ(Fqdn(""), ".");
  EXPECT_TRUE(EqualNames("A.Test.", "a.test"));
  EXPECT_FALSE(EqualNames("a.test", "b.test"));
}

TEST(Client, ExchangesWithAServer) {
  auto server = StartServer();
  server->AddCNAME("a.shop.test", "b.shop.test", 60);
  Client c(milliseconds(2000));
  auto reply = c.Exchange(NewQuery("a.shop.test", TypeCNAME), Addr(*server));
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  ASSERT_EQ(reply->Answer.size(), 1u);
  EXPECT_EQ(reply->Answer[0].Target, "b.shop.test.");
  EXPECT_EQ(server->Queries("a.shop.test"), 1);

  // The same from a coroutine.
  boost::asio::io_context ctx;
  base::Result<Message> async;
  // The lambda itself is handed over, not the task it returns, so its captures live as long as the
  // coroutine does. The captured locals outlast it too, because run() returns only when it is
  // done.
  boost::asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        async = co_await c.ExchangeAsync(NewQuery("A.SHOP.TEST", TypeCNAME), Addr(*server));
      },
      boost::asio::detached);
  ctx.run();
  ASSERT_TRUE(async.has_value()) << async.error().Message();
  EXPECT_EQ(async->Answer.at(0).Target, "b.shop.test.");
  // The upper-case query counts under the same name, so the total is now two.
  EXPECT_EQ(server->Queries("a.shop.test"), 2);
}

TEST(Client, TakesOnlyTheMatchingReply) {
  auto server = StartServer();
  server->AddCNAME("a.shop.test", "b.shop.test", 60);
  std::vector<uint16_t> ids;
  server->SetHandler([&](const Message& q) {
    ids.push_back(q.Id);
    Message forged;
    // The cast wraps 65535 + 1 to 0, so the identifier is wrong for every query.
    forged.Id = static_cast<uint16_t>(q.Id + 1);
    forged.Response = true;
    forged.Questions = q.Questions;
    forged.Answer = {Record{.Name = "a.shop.test.", .Type = TypeCNAME, .Target = "evil.test."}};
    // The copies correct the identifier and then break one thing each: the question's name here,
    // the response flag below.
    Message otherQuestion = forged;
    otherQuestion.Id = q.Id;
    otherQuestion.Questions[0].Name = "other.test.";
    Message notAReply = forged;
    notAReply.Id = q.Id;
    notAReply.Response = false;
    // The true reply goes last, after one with a wrong identifier, one with a wrong question, one
    // that is no response and three bytes too short for a header. Getting its answer shows that
    // the client passed over all four.
    return std::vector<std::vector<uint8_t>>{
        *Pack(forged), *Pack(otherQuestion), *Pack(notAReply), {1, 2, 3}, server->Reply(q)};
  });
  Client c(milliseconds(2000));
  for (int i = 0; i < 2; i++) {
    auto reply = c.Exchange(NewQuery("a.shop.test", TypeCNAME), Addr(*server));
    ASSERT_TRUE(reply.has_value()) << reply.error().Message();
    EXPECT_EQ(reply->Answer.at(0).Target, "b.shop.test.");
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);  // a fresh identifier per exchange (a 1 in 65536 chance to fail)
}

TEST(Client, TimesOutAndReportsRefusal) {
  auto server = StartServer();
  // The server receives the query but sends nothing back, so only the client's deadline can end
  // the exchange.
  server->SetHandler([](const Message&) { return std::vector<std::vector<uint8_t>>{}; });
  Client c(milliseconds(200));
  auto silent = c.Exchange(NewQuery("a.shop.test", TypeCNAME), Addr(*server));
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().Is(&base::kNetwork));
  EXPECT_TRUE(silent.error().Timeout());
  EXPECT_NE(silent.error().Message().find("i/o timeout"), std::string::npos);

  // Copied before the reset, because the port is read from the live server.
  const std::string gone = Addr(*server);
  server.reset();  // nothing listens there any more
  // The longer time-out leaves room for the refusal to arrive first: a connected UDP socket
  // reports an unreachable port as an error.
  auto refused = Client(milliseconds(2000)).Exchange(NewQuery("a.test", TypeA), gone);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().Timeout());
  EXPECT_NE(refused.error().Message().find("refused"), std::string::npos)
      << refused.error().Message();

  // In turn: no port, port zero, no colon after the bracket, a name instead of an address, and a
  // port above 65535.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "[::1]53", "host.test:53", "1.2.3.4:99999"}) {
    EXPECT_FALSE(c.Exchange(NewQuery("a.test", TypeA), bad).has_value()) << bad;
  }
}

TEST(ResolvConf, Parses) {
  const auto c = ParseResolvConf(
      "# comment\n"
      "nameserver 10.0.0.2\n"
      "nameserver   fe80::1%eth0  ; trailing\n"
      "nameserver not-an-address\n"
      "domain corp.test\n"
      "search a.test b.test\n"
      "options ndots:3 timeout:60 attempts:0 rotate edns0\n"
      "nameserver 2001:db8::53\n"
      "  \n");
  // The entry that is no address is skipped, while the IPv6 zone is kept and the trailing comment
  // cut off.
  EXPECT_EQ(c.Servers, (std::vector<std::string>{"10.0.0.2", "fe80::1%eth0", "2001:db8::53"}));
  // The later search line replaces what the domain line had set.
  EXPECT_EQ(c.Search, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(c.Port, "53");
  EXPECT_EQ(c.Ndots, 3);
  // Values out of range are clamped, not refused: the timeout of 60 becomes 30 and the 0 attempts
  // become 1.
  EXPECT_EQ(c.Timeout, 30);
  EXPECT_EQ(c.Attempts, 1);

  const auto defaults = ParseResolvConf("domain only.test\n");
  EXPECT_TRUE(defaults.Servers.empty());
  EXPECT_EQ(defaults.Search, (std::vector<std::string>{"only.test"}));
  EXPECT_EQ(defaults.Ndots, 1);
  EXPECT_EQ(defaults.Timeout, 5);
  EXPECT_EQ(defaults.Attempts, 2);

  // The process id keeps test processes running at the same time off each other's file.
  const auto path =
      std::filesystem::temp_directory_path() / ("resolv_test_" + std::to_string(getpid()));
  { std::ofstream(path) << "nameserver 127.0.0.1\n"; }
  auto read = ReadResolvConf(path.string());
  // Removed before the assertions so that a failure leaves nothing behind; the path then serves as
  // the missing file.
  std::filesystem::remove(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Servers, (std::vector<std::string>{"127.0.0.1"}));
  auto missing = ReadResolvConf(path.string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace clients::dns
