// The ACME tasks of data nodes over a memory store, and the shared certificate loader.
#include "pkg/exec/acme.h"

#include <gtest/gtest.h>

#include "platform/reflect/json.h"
#include "platform/testing/testing.h"
#include "test/tlsfixture/log_capture.h"

namespace quorvessa::exec {
namespace {

using provider::acme::Certificate;

// Certificate and key members are byte strings, which the JSON carries as base64; this makes the
// expected bytes from plain text.
reflect::Bytes B(std::string_view s) { return reflect::Bytes(s.begin(), s.end()); }

// Holds the secrets a test delivers. Controllers keep a reference to the manager, not a copy, so a
// Secrets has to be declared before the controllers that use it and outlive them.
struct Secrets {
  qvorch::exec::DependencyManager<v1::Secret> manager;
  // An empty domain leaves the label out altogether instead of setting it to an empty text, which
  // gives the TLS-ALPN Start a secret whose label lookup finds nothing.
  void Add(const std::string& id, const std::string& data, const std::string& domain = "") {
    v1::Secret s;
    s.mutable_meta()->set_id(id);
    s.mutable_spec()->set_data(data);
    if (!domain.empty()) {
      (*s.mutable_spec()->mutable_annotations()->mutable_labels())[std::string(
          core::kTLSALPNChallengeDomainLabel)] = domain;
    }
    manager.Add(std::move(s));
  }
};

// The pem argument is only a marker such as A1 or A2, by which a test can tell which of two
// certificates for one domain was installed.
std::string CertJSON(const std::string& domain, const std::string& pem) {
  Certificate c;
  c.Domain.Main = domain;
  c.Certificate = B(pem);
  c.Key = B("key of " + domain);
  return *reflect::MarshalJSON(c);
}

// Without the payload argument the field stays unset and has_payload() is false; passing "{}" sets
// it. The HTTP challenge test depends on that difference.
v1::Task TaskWith(std::vector<std::pair<std::string, v1::ResourceReference::Type>> refs,
                  std::optional<std::string> payload = std::nullopt) {
  v1::Task t;
  for (const auto& [id, type] : refs) {
    auto* r = t.mutable_spec()->add_resources();
    r->set_id(id);
    r->set_type(type);
  }
  if (payload) {
    t.mutable_spec()->mutable_runtime()->mutable_payload()->set_value(*payload);
  }
  return t;
}

constexpr auto kSecret = v1::ResourceReference::SECRET;
constexpr auto kConfig = v1::ResourceReference::CONFIG;

// Runs the loader over one set of secrets with varying references. The id gone is not added
// anywhere, so it takes the null branch, while empty exists without data and takes the other half
// of the same condition.
TEST(ACMETasks, GetCertificates) {
  Secrets s;
  s.Add("a", CertJSON("a.example", "A"));
  // The cluster record's extra member is ignored.
  s.Add("b", R"({"Domain":{"Main":"b.example"},"Certificate":"Qg==","Key":"Qg==",
                 "AccountName":"acc"})");
  s.Add("empty", "");
  // The words "not json" are a marker: the check on the error below searches for them to show that
  // the secret's content does not leak into the message.
  s.Add("bad", "{\"Key\": not json");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, v1::ResourceReference::Type>> refs;
    std::vector<std::string> domains;
    std::string error;
  };
  for (const Case& c : {
           Case{"no references", {}, {}, ""},
           Case{"in reference order",
                {{"b", kSecret}, {"a", kSecret}},
                {"b.example", "a.example"},
                ""},
           Case{"configs skipped", {{"a", kConfig}, {"b", kSecret}}, {"b.example"}, ""},
           Case{"one empty secret voids the set", {{"a", kSecret}, {"empty", kSecret}}, {}, ""},
           Case{"one missing secret voids the set", {{"a", kSecret}, {"gone", kSecret}}, {}, ""},
           Case{"undecodable",
                {{"a", kSecret}, {"bad", kSecret}},
                {},
                "unable to unmarshal ACME certificate with id bad: "},
       }) {
    SCOPED_TRACE(c.name);
    auto got = getCertificates(s.manager, TaskWith(c.refs).spec().resources());
    // A case with an error text expects failure and stops here. Only the start of the message is
    // compared, as the rest comes from the JSON decoder.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
      EXPECT_EQ(got.error().Message().find("not json"), std::string::npos)
          << "the secret's bytes are not quoted";
      continue;
    }
    ASSERT_OK(got);
    std::vector<std::string> domains;
    for (const auto& cert : *got) {
      domains.push_back(cert.Domain.Main);
    }
    EXPECT_EQ(domains, c.domains);
  }
}

// Shows through a real cluster store that a set is installed whole or not at all.
TEST(ACMETasks, CertificatesAllOrNothing) {
  Secrets s;
  s.Add("a", CertJSON("a.example", "A"));
  s.Add("b", CertJSON("b.example", "B"));
  s.Add("empty", "");
  auto store = std::make_shared<provider::ClusterStore>(std::make_shared<core::Quorvessa>());
  // Reads the store back as a list of main domains, in stored order, so that a step can compare
  // order as well as content.
  auto domains = [&] {
    std::vector<std::string> out;
    // Kept in a variable so that what GetCertificates returned stays alive while the loop reads
    // through it.
    auto certs = store->GetCertificates();
    for (const auto& c : *certs) {
      out.push_back(c->Domain.Main);
    }
    return out;
  };
  struct Step {
    std::vector<std::pair<std::string, v1::ResourceReference::Type>> refs;
    std::vector<std::string> after;
  };
  // The steps share one store, so their order matters. The first installs a. The second has no
  // references and the third has an empty secret next to a good b, so both leave a in place. The
  // fourth reads fully and replaces the list with b, a, in reference order.
  for (const Step& step : {
           Step{{{"a", kSecret}}, {"a.example"}},
           Step{{}, {"a.example"}},
           Step{{{"b", kSecret}, {"empty", kSecret}}, {"a.example"}},
           Step{{{"b", kSecret}, {"a", kSecret}}, {"b.example", "a.example"}},
       }) {
    ACMEController c(TaskWith(step.refs), s.manager, store);
    // Start succeeds in the steps that install nothing too; only the store's content tells them
    // apart.
    ASSERT_OK(c.Start(base::Background()));
    EXPECT_EQ(domains(), step.after);
  }
}

TEST(ACMETasks, HTTPChallengeReplacesTheTokenTable) {
  auto store = std::make_shared<provider::MemoryStore>();
  // Seeds a token that the first two steps must keep and the third must remove.
  ASSERT_OK(store->SetHTTPChallengeToken("old", "a.example", B("k-old")));
  struct Step {
    std::optional<std::string> payload;
    std::string token;   // looked up for a.example afterwards
    std::string answer;  // empty: not found
  };
  // Run in order on one store. Undecodable and absent payloads keep the old token. In the third
  // step ay1uZXc= is base64 for k-new, so the token new answers with k-new. The fourth sends the
  // same table and looks up old, which is gone because tables are replaced, not merged. The last
  // sends an empty table, and new disappears as well.
  for (const Step& s : {
           Step{"not json", "old", "k-old"},
           Step{std::nullopt, "old", "k-old"},
           Step{R"({"new":{"a.example":"ay1uZXc="}})", "new", "k-new"},
           Step{R"({"new":{"a.example":"ay1uZXc="}})", "old", ""},
           Step{"{}", "new", ""},
       }) {
    SCOPED_TRACE(s.payload.value_or("(none)"));
    HTTPChallengeController c(TaskWith({}, s.payload), store);
    ASSERT_OK(c.Start(base::Background()));
    auto got = store->GetHTTPChallengeToken(s.token, "a.example");
    if (s.answer.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "cannot find challenge for token " + s.token);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, B(s.answer));
    }
  }
}

// Mixes usable secrets with one of each kind that Start skips: wrong type, no label, undecodable
// and not delivered.
TEST(ACMETasks, TLSALPNChallengeInstallsWhatCouldBeRead) {
  Secrets s;
  s.Add("a", CertJSON("a.example", "A1"), "a.example");
  s.Add("a2", CertJSON("a.example", "A2"), "a.example");
  s.Add("b", CertJSON("b.example", "B"), "b.example");
  s.Add("unlabelled", CertJSON("c.example", "C"));
  s.Add("bad", "nope", "d.example");
  auto store = std::make_shared<provider::MemoryStore>();
  auto& logs = test::tlsfixture::LogCapture::Start();
  // The order carries the test: a2 follows a with the same domain label, so it overwrites that
  // entry, and b comes last, after the failures, to show that the loop goes on past them.
  TLSALPNChallengeController c(TaskWith({{"a", kSecret},
                                         {"a2", kSecret},
                                         {"cfg", kConfig},
                                         {"unlabelled", kSecret},
                                         {"bad", kSecret},
                                         {"gone", kSecret},
                                         {"b", kSecret}}),
                               s.manager, store);
  ASSERT_OK(c.Start(base::Background()));
  EXPECT_TRUE(logs.Has("Unable to process resource with id cfg: type \"CONFIG\" not supported."));
  EXPECT_TRUE(logs.Has("Unable to unmarshal TLS-ALPN certificate with id bad: "));
  EXPECT_FALSE(logs.Has("last read")) << "the secret's bytes are never quoted";
  auto a = store->GetTLSChallenge("a.example");
  ASSERT_OK(a);
  // Two layers are checked: the lookup itself succeeds, and the optional inside says whether the
  // domain has a certificate.
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->Certificate, B("A2")) << "a later secret of the same domain wins";
  auto b = store->GetTLSChallenge("b.example");
  ASSERT_OK(b);
  EXPECT_TRUE(b->has_value());
  // The certificate for c.example decodes and names that domain itself, yet is not installed
  // because only the label counts. The secret for d.example has the label but its data does not
  // decode.
  for (const char* domain : {"c.example", "d.example"}) {
    auto none = store->GetTLSChallenge(domain);
    ASSERT_OK(none);
    EXPECT_FALSE(none->has_value()) << domain;
  }

  // Nothing readable: the table is emptied.
  TLSALPNChallengeController unreadable(TaskWith({{"bad", kSecret}, {"gone", kSecret}}), s.manager,
                                        store);
  ASSERT_OK(unreadable.Start(base::Background()));
  auto gone = store->GetTLSChallenge("a.example");
  ASSERT_OK(gone);
  EXPECT_FALSE(gone->has_value());
}

// Covers the start flag of the three controllers. The secrets and stores are declared first, so
// they outlive the controllers that refer to them.
TEST(ACMETasks, WaitNeedsStart) {
  auto store = std::make_shared<provider::MemoryStore>();
  Secrets s;
  HTTPChallengeController http(TaskWith({}, "{}"), store);
  TLSALPNChallengeController tls(TaskWith({}), s.manager, store);
  ACMEController certs(
      TaskWith({}), s.manager,
      std::make_shared<provider::ClusterStore>(std::make_shared<core::Quorvessa>()));
  struct Case {
    qvorch::exec::Controller* c;
    std::string error;
  };
  for (const Case& c : {Case{&certs, "ACME manager is not initialized"},
                        Case{&http, "HTTP challenge is not initialized"},
                        Case{&tls, "TLS-ALPN challenge manager is not initialized"}}) {
    // The background context does not end, so a Wait that blocked before checking the flag would
    // hang the test here.
    auto waited = c.c->Wait(base::Background());
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().Message(), c.error);
    ASSERT_OK(c.c->Start(base::Background()));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Cancelled before Wait is called, so the second Wait returns at once on this same thread.
    cancel();
    EXPECT_OK(c.c->Wait(ctx));
  }
}

}  // namespace
}  // namespace quorvessa::exec
