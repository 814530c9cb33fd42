// Dynamic updates signed with TSIG against named.
#include <gtest/gtest.h>

#include "platform/clients/dns/dns.h"
#include "test/bind9/bind9.h"

namespace clients::dns {
namespace {

// Gathers the strings of the TXT records in the answer into one list. A failed exchange gives an
// empty list, just as a name without TXT records does.
std::vector<std::string> TXT(const Client& c, const std::string& server, const std::string& name) {
  auto reply = c.Exchange(NewQuery(name, TypeTXT), server);
  std::vector<std::string> out;
  if (reply) {
    for (const auto& r : reply->Answer) {
      if (r.Type == TypeTXT) {
        out.insert(out.end(), r.Texts.begin(), r.Texts.end());
      }
    }
  }
  return out;
}

TEST(Bind9Update, SignedUpdateIsTakenAndWrongSecretRefused) {
  for (const char* algorithm : {"hmac-sha256", "hmac-sha512", "hmac-md5"}) {
    SCOPED_TRACE(algorithm);
    // Each algorithm gets its own server, so no record or key carries over from the round before.
    auto server = test::bind9::Server::Start({.KeyAlgorithm = algorithm});
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    const std::string addr = (*server)->Address();
    const std::string name = "_acme-challenge.a." + (*server)->Zone();
    Client client;

    Message add = NewUpdate((*server)->Zone());
    UpdateAddTXT(add, name, 60, {"first"});
    auto reply = client.Exchange(add, addr, (*server)->Key());
    ASSERT_TRUE(reply.has_value()) << reply.error().Message();
    EXPECT_EQ(reply->Rcode, RcodeSuccess);
    EXPECT_EQ(TXT(client, addr, name), std::vector<std::string>{"first"});

    TSIGKey wrong = (*server)->Key();
    // XOR with a non-zero mask is sure to change the byte. Key name and algorithm stay right, so
    // the server finds the key and fails on the signature alone, hence BADSIG below. The secret
    // must not be empty.
    wrong.Secret[0] ^= 0x5A;
    Message other = NewUpdate((*server)->Zone());
    UpdateAddTXT(other, name, 60, {"second"});
    auto refused = client.Exchange(other, addr, wrong);
    ASSERT_FALSE(refused.has_value());
    // NOTAUTH is the response code and BADSIG the reason from the TSIG record; the error has to
    // show both.
    EXPECT_NE(refused.error().Message().find("NOTAUTH"), std::string::npos)
        << refused.error().Message();
    EXPECT_NE(refused.error().Message().find("BADSIG"), std::string::npos)
        << refused.error().Message();
    EXPECT_EQ(refused.error().Message().find(wrong.Secret), std::string::npos);
    // The refused update must have left the zone as it was.
    EXPECT_EQ(TXT(client, addr, name), std::vector<std::string>{"first"});

    Message remove = NewUpdate((*server)->Zone());
    UpdateRemoveTXT(remove, name, {"first"});
    reply = client.Exchange(remove, addr, (*server)->Key());
    ASSERT_TRUE(reply.has_value()) << reply.error().Message();
    EXPECT_TRUE(TXT(client, addr, name).empty());
  }
}

}  // namespace
}  // namespace clients::dns
