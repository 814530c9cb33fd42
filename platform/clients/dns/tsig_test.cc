/*
 * Checks how TSIG signs and verifies DNS messages, and how dynamic updates look on the wire,
 * without a network. One helper packs a message; another signs an update and then a reply whose
 * MAC is chained to the update's MAC, so the request has to be signed first. The tests hand that
 * reply to VerifyTSIG, unchanged or with one thing altered, and compare the result or the error
 * text. A fixed clock value keeps signing and verification times under the tests' control.
 */
#include "platform/clients/dns/tsig.h"

#include <gtest/gtest.h>

#include "platform/clients/dns/message.h"

namespace clients::dns {
namespace {

constexpr int64_t kNow = 1765000000;

std::vector<uint8_t> PackOrDie(const Message& m) {
  auto wire = Pack(m);
  EXPECT_TRUE(wire.has_value());
  return wire.value_or(std::vector<uint8_t>{});
}

// A signed update and the server's signed answer to it.
struct Exchange {
  std::string requestMAC;
  std::vector<uint8_t> answer;
};

// The first SignTSIG writes the request MAC into e.requestMAC and the second reads it, so the two
// calls can't be swapped. Only the reply is signed at answeredAt; the request stays at kNow.
Exchange SignedExchange(const TSIGKey& key, int64_t answeredAt = kNow) {
  Message update = NewUpdate("zone.test");
  update.Id = 0x1234;
  UpdateAddTXT(update, "_acme-challenge.a.zone.test", 120, {"value"});
  Exchange e;
  auto request = SignTSIG(PackOrDie(update), key, kNow, {}, &e.requestMAC);
  EXPECT_TRUE(request.has_value());
  Message reply = NewUpdate("zone.test");
  reply.Id = 0x1234;
  reply.Response = true;
  auto answer = SignTSIG(PackOrDie(reply), key, answeredAt, e.requestMAC);
  EXPECT_TRUE(answer.has_value());
  e.answer = answer.value_or(std::vector<uint8_t>{});
  return e;
}

TEST(TSIG, SignedAnswerVerifiesForEveryAlgorithm) {
  // Mixed case and a trailing dot are among the spellings, as the key name below is also mixed
  // case: signer and verifier must treat them alike.
  for (const char* algorithm : {"hmac-sha256", "HMAC-SHA512.", "hmac-md5"}) {
    SCOPED_TRACE(algorithm);
    const TSIGKey key{"Update.Key", algorithm, "sixteen byte key"};
    auto e = SignedExchange(key);
    EXPECT_TRUE(VerifyTSIG(e.answer, key, e.requestMAC, kNow).has_value());
    // The record is one more additional record and unpacks as such.
    auto m = Unpack(e.answer);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->Additional.size(), 1u);
    EXPECT_EQ(m->Additional[0].Type, TypeTSIG);
  }
}

TEST(TSIG, VerifierRejectsWhatDoesNotMatch) {
  const TSIGKey key{"update.key.", "hmac-sha256", "sixteen byte key"};
  const auto e = SignedExchange(key);
  // Each case differs from a good verification in one respect, and want is a part of the message
  // it must give.
  struct Case {
    const char* name;
    std::vector<uint8_t> answer;
    TSIGKey key;
    std::string requestMAC;
    int64_t now;
    const char* want;
  };
  auto tampered = e.answer;
  // Octets 0 and 1 hold the message ID, so offset 3 lies in the flags; the length is unchanged and
  // the message still parses.
  tampered[3] ^= 0x01;  // a header flag the MAC covers
  auto unsigned_ = PackOrDie(NewUpdate("zone.test"));
  std::vector<Case> cases = {
      {"tampered", tampered, key, e.requestMAC, kNow, "does not verify"},
      {"other secret",
       e.answer,
       {key.Name, key.Algorithm, "another secret!!"},
       e.requestMAC,
       kNow,
       "does not verify"},
      {"other request", e.answer, key, "not the request mac", kNow, "does not verify"},
      {"other key name",
       e.answer,
       {"other.key.", key.Algorithm, key.Secret},
       e.requestMAC,
       kNow,
       "another key"},
      {"other algorithm",
       e.answer,
       {key.Name, "hmac-sha512", key.Secret},
       e.requestMAC,
       kNow,
       "another key"},
      {"late", e.answer, key, e.requestMAC, kNow + 301, "fudge"},
      {"unsigned", unsigned_, key, e.requestMAC, kNow, "not signed"},
      {"cut short", std::vector<uint8_t>(e.answer.begin(), e.answer.end() - 3), key, e.requestMAC,
       kNow, "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = VerifyTSIG(c.answer, c.key, c.requestMAC, c.now);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    // An error may name the key, but its text must not carry the signing secret.
    EXPECT_EQ(st.error().Message().find(key.Secret), std::string::npos);
  }
}

TEST(TSIG, UnknownAlgorithmIsAnError) {
  auto a = CanonicalTSIGAlgorithm("hmac-sha1024");
  ASSERT_FALSE(a.has_value());
  EXPECT_NE(a.error().Message().find("hmac-sha1024"), std::string::npos);
  EXPECT_EQ(*CanonicalTSIGAlgorithm("hmac-md5"), HmacMD5);
}

TEST(Update, SectionsAndClasses) {
  Message u = NewUpdate("zone.test");
  UpdateAddTXT(u, "_acme-challenge.zone.test", 60, {"abc"});
  UpdateRemoveTXT(u, "_acme-challenge.zone.test", {"old"});
  auto back = Unpack(PackOrDie(u));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Opcode, OpcodeUpdate);
  EXPECT_FALSE(back->RecursionDesired);
  ASSERT_EQ(back->Questions.size(), 1u);
  EXPECT_EQ(back->Questions[0].Type, TypeSOA);
  // In an update the authority section holds the changes, in the order they were added.
  ASSERT_EQ(back->Authority.size(), 2u);
  EXPECT_EQ(back->Authority[0].Class, ClassINET);
  EXPECT_EQ(back->Authority[0].TTL, 60u);
  // Class NONE with TTL 0 deletes the one record with this data, not the whole set.
  EXPECT_EQ(back->Authority[1].Class, ClassNONE);
  EXPECT_EQ(back->Authority[1].TTL, 0u);
  EXPECT_EQ(back->Authority[1].Texts, std::vector<std::string>{"old"});
  EXPECT_EQ(RcodeText(RcodeNotAuth), "NOTAUTH");
  // A code without a name falls back to its number.
  EXPECT_EQ(RcodeText(12), "RCODE12");
}

}  // namespace
}  // namespace clients::dns
