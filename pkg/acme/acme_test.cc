// Accounts, certificates and the loaders over an in-memory stand-in of the cluster's configs
// and secrets, which re-creates a config under a new ID on every update as the layer does.
#include "pkg/acme/acme.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/clients/acme/keys.h"
#include "platform/reflect/json.h"
#include "platform/testing/testing.h"
#include "test/tlsfixture/tls_fixture.h"

namespace quorvessa::acme {
namespace {

reflect::Bytes B(std::string_view s) { return reflect::Bytes(s.begin(), s.end()); }

// Configs and secrets by ID; found by name prefix (annotation + "-") and labels.
class FakeCluster final : public cluster, public secretManager, public serviceGetter {
 public:
  // A match needs both the name prefix and each given label with an equal value, so an empty label
  // map matches every object under that annotation.
  template <class T>
  static bool matches(const T& o, const std::string& annotation, const core::Labels& labels) {
    // The hyphen belongs to the prefix because make appends one and a number: annotation "x" finds
    // "x-3" but not "xy-3".
    if (!o.spec().annotations().name().starts_with(annotation + "-")) {
      return false;
    }
    for (const auto& [k, v] : labels) {
      auto it = o.spec().annotations().labels().find(k);
      if (it == o.spec().annotations().labels().end() || it->second != v) {
        return false;
      }
    }
    return true;
  }
  // Builds the object without storing it, so the caller has to put it in a map. The ID and the
  // name suffix share one number: the first object gets "id1" and a name ending in "-1".
  template <class T>
  T make(const std::string& annotation, const core::Labels& labels, std::string data) {
    T o;
    o.mutable_meta()->set_id("id" + std::to_string(++next_));
    o.mutable_spec()->mutable_annotations()->set_name(annotation + "-" + std::to_string(next_));
    o.mutable_spec()->mutable_annotations()->mutable_labels()->insert(labels.begin(), labels.end());
    o.mutable_spec()->set_data(std::move(data));
    return o;
  }

  // The labels do two jobs here: they select the config to replace and become the full label set
  // of the new one. Nothing is merged from the old config, so a label it carried that the caller
  // leaves out is gone after the update.
  base::Result<std::string> CreateOrUpdateConfig(const std::string& annotation,
                                                 const core::Labels& labels,
                                                 std::string data) override {
    // Dereferenced without a check because this ListConfigs has no failing path.
    auto found = *ListConfigs(annotation, labels);
    // Refused before anything is erased, so an ambiguous update leaves the stored configs as they
    // were.
    if (found.size() > 1) {
      return base::NewError("several configs match");
    }
    // Replacing means erase, then insert under the next number: a config "id1" comes back as, say,
    // "id2". An ID held from before the update then finds nothing, which is what forces the
    // manager to renew its reference.
    if (!found.empty()) {
      configs.erase(found.front().meta().id());
    }
    auto c = make<v1::Config>(annotation, labels, std::move(data));
    configs[c.meta().id()] = c;
    return c.meta().id();
  }
  // An unknown ID gives an empty optional, not an error, so callers have to tell the two apart.
  base::Result<std::optional<v1::Config>> GetConfigByID(const std::string& id) override {
    auto it = configs.find(id);
    return it == configs.end() ? std::nullopt : std::optional(it->second);
  }
  base::Result<std::vector<v1::Config>> ListConfigs(const std::string& annotation,
                                                    const core::Labels& labels) override {
    std::vector<v1::Config> out;
    // The map orders by ID as text, so "id10" comes before "id2"; results are not in order of
    // creation once numbers reach two digits.
    for (const auto& [id, c] : configs) {
      if (matches(c, annotation, labels)) {
        out.push_back(c);
      }
    }
    return out;
  }
  // The listing holds copies, so erasing from the map while walking it is sound. No match still
  // counts as success.
  base::Status RemoveConfig(const std::string& annotation, const core::Labels& labels) override {
    auto matching = ListConfigs(annotation, labels);
    for (const auto& c : *matching) {
      configs.erase(c.meta().id());
    }
    return base::Ok();
  }
  // Unlike a config, a secret is added even when one with the same annotation and labels exists,
  // so two equal calls leave two secrets.
  base::Result<std::string> CreateSecret(const std::string& annotation, const core::Labels& labels,
                                         std::string data) override {
    auto s = make<v1::Secret>(annotation, labels, std::move(data));
    secrets[s.meta().id()] = s;
    return s.meta().id();
  }
  base::Result<std::vector<v1::Secret>> ListSecrets(const std::string& annotation,
                                                    const core::Labels& labels) override {
    std::vector<v1::Secret> out;
    for (const auto& [id, s] : secrets) {
      if (matches(s, annotation, labels)) {
        out.push_back(s);
      }
    }
    return out;
  }
  // Removing an ID that is not there succeeds too.
  base::Status RemoveSecretByID(const std::string& id) override {
    secrets.erase(id);
    return base::Ok();
  }
  // The name asked for is ignored; the answer is whatever the test put in server, and empty until
  // it does.
  base::Result<std::optional<v1::Service>> GetService(const std::string&) override {
    return server;
  }

  // Public so that tests can plant objects past the interface and look at what was stored.
  std::map<std::string, v1::Config> configs;
  std::map<std::string, v1::Secret> secrets;
  std::optional<v1::Service> server;
  // One counter for configs and secrets, never turned back, so an ID is not reused after its
  // object is erased.
  int next_ = 0;
};

// An account that passes both validators, so a test case can break one field at a time. The key is
// just three bytes, enough for checks that ask whether a key is present but not for code that
// parses it.
Account Registered(const std::string& name) {
  Account a;
  a.Name = name;
  a.CAServer = "https://ca.test/dir";
  a.Email = "ops@example.test";
  a.KeyType = "4096";
  a.PrivateKey = B("der");
  a.Registration = engine::RegistrationResource{.URI = "https://ca.test/acct/1"};
  return a;
}

TEST(ACMEAccounts, Validation) {
  struct Case {
    std::string name;
    std::function<void(Account&)> change;
    // Expected from validate, while newError is expected from ValidateNewAccount on the same
    // account.
    std::string validateError;  // empty: passes
    std::string newError;
  };
  // The inner lambda copies the name, since it runs long after the parameter of the outer one is
  // gone.
  auto named = [](std::string n) { return [n](Account& a) { a.Name = n; }; };
  // The two expectations differ in a single row, the key without a registration: validate accepts
  // it and only ValidateNewAccount refuses it.
  for (const Case& c : {
           Case{"a", named("a"), "", ""},
           Case{"my-account", named("my-account"), "", ""},
           Case{"a lone hyphen", named("-"), "", ""},
           Case{"empty", named(""), "account name is mandatory", "account name is mandatory"},
           Case{"capitals", named("Prod"), "account name contains invalid characters",
                "account name contains invalid characters"},
           Case{"digits", named("prod1"), "account name contains invalid characters",
                "account name contains invalid characters"},
           Case{"underscore", named("my_account"), "account name contains invalid characters",
                "account name contains invalid characters"},
           Case{"no CA", [](Account& a) { a.CAServer.clear(); }, "missing CA server",
                "missing CA server"},
           Case{"no key type", [](Account& a) { a.KeyType.clear(); }, "missing account key type",
                "missing account key type"},
           Case{"a key without registration", [](Account& a) { a.Registration.reset(); }, "",
                "missing registration URI"},
           Case{"a registration without URI", [](Account& a) { a.Registration->URI.clear(); },
                "missing registration URI", "missing registration URI"},
           Case{"a registration without key", [](Account& a) { a.PrivateKey.clear(); },
                "missing account private key", "missing account private key"},
       }) {
    SCOPED_TRACE(c.name);
    Account a = Registered("ok");
    c.change(a);
    auto v = validate(a);
    // The message is read only on failure, and a pass becomes the empty string, so one comparison
    // covers both outcomes.
    EXPECT_EQ(v ? "" : v.error().Message(), c.validateError);
    auto n = ValidateNewAccount(a);
    EXPECT_EQ(n ? "" : n.error().Message(), c.newError);
  }
}

// One continuous story: each step relies on the accounts and the selection left by the steps
// before it.
TEST(ACMEAccounts, AddUseCurrentUpdate) {
  auto fake = std::make_shared<FakeCluster>();
  AccountManager m(fake);

  auto none = m.Current();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoAccountSelected));
  EXPECT_EQ(none.error().Message(), "no ACME account selected");

  // No CA server, registration or key is set, yet Add takes the account, because it does not
  // validate. The requested key type gives way to "4096" along with the generated key.
  Account fresh;
  fresh.Name = "fresh";
  fresh.KeyType = "P256";
  ASSERT_OK(m.Add(fresh));
  EXPECT_EQ(fresh.KeyType, "4096");
  // Read from the caller's own object, which shows that Add wrote the key back and that it parses
  // as PKCS#1 DER.
  auto key = clients::acme::PrivateKey::FromPKCS1DER(
      std::string(fresh.PrivateKey.begin(), fresh.PrivateKey.end()));
  ASSERT_OK(key);
  EXPECT_TRUE(key->IsRSA());
  EXPECT_EQ(key->Bits(), 4096);

  // Same name but a different private key, so the Find below would reveal an overwrite.
  Account other = Registered("fresh");
  auto dup = m.Add(other);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "an ACME account named \"fresh\" already exist");
  auto kept = m.Find("fresh");
  ASSERT_OK(kept);
  EXPECT_EQ(kept->PrivateKey, fresh.PrivateKey) << "the first one is unchanged";

  Account main = Registered("main");
  ASSERT_OK(m.AddInternal(main));
  EXPECT_EQ(m.List(InternalAccountsFilter)->size(), 1u);
  EXPECT_EQ(m.List(NonInternalAccountsFilter)->size(), 1u);
  EXPECT_EQ(m.List(AllAccountsFilter)->size(), 2u);

  // Tried while nothing is selected, so the refusal is about the missing account. It must also
  // leave nothing selected, or the next Use would fail.
  auto missing = m.Use("ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "ACME account \"ghost\" does not exist");
  ASSERT_OK(m.Use("main"));
  // Naming the account that is already current is refused just like naming another one.
  for (const char* again : {"main", "fresh"}) {
    auto refused = m.Use(again);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "ACME account already selected");
  }
  auto current = m.Current();
  ASSERT_OK(current);
  EXPECT_EQ(current->Name, "main");

  // Updating the current account re-points the reference at the re-created config.
  main.Email = "new@example.test";
  ASSERT_OK(m.Update(main));
  current = m.Current();
  ASSERT_OK(current);
  EXPECT_EQ(current->Email, "new@example.test");
  EXPECT_EQ(m.List(InternalAccountsFilter)->size(), 1u) << "the internal flag is kept";

  // Updating another leaves the reference alone.
  auto ref = fake->ListConfigs(std::string(kCurrentAccountConfigName), {});
  Account f = Registered("fresh");
  f.Email = "f@example.test";
  ASSERT_OK(m.Update(f));
  // The fake gives a config a new ID on every write, so an equal ID proves the reference was not
  // rewritten, not merely that its content is the same.
  EXPECT_EQ(fake->ListConfigs(std::string(kCurrentAccountConfigName), {})->front().meta().id(),
            ref->front().meta().id());
  EXPECT_EQ(m.Current()->Name, "main");

  // A second reference.
  fake->configs["extra"] =
      fake->make<v1::Config>(std::string(kCurrentAccountConfigName), {}, "\"x\"");
  // The second reference had to be planted in the map by hand, since CreateOrUpdateConfig would
  // have replaced the first instead of adding to it.
  auto multiple = m.Current();
  ASSERT_FALSE(multiple);
  EXPECT_EQ(multiple.error().Message(), "found multiple current ACME account references");
}

TEST(ACMECertificates, AddTakesTheDomainFromTheCertificate) {
  auto fake = std::make_shared<FakeCluster>();
  CertificateManager m(fake);
  // The common name is repeated among the DNS names on purpose: extraction has to drop it from the
  // alternatives, leaving only b.example.
  auto pem = test::tlsfixture::MakeCertificate(
      {.CommonName = "a.example", .DNSNames = {"a.example", "b.example"}});
  struct Case {
    std::string name;
    korvane::types::Domain given;
    std::string main;
    std::vector<std::string> sans;
    std::string label;
  };
  // Both rows store the same certificate, so the second shows that a given main domain wins over
  // the names inside it.
  for (const Case& c : {
           Case{"from the certificate", {}, "a.example", {"b.example"}, "a.example,b.example"},
           Case{"given",
                {.Main = "x.example", .SANs = {"y.example"}},
                "x.example",
                {"y.example"},
                "x.example,y.example"},
       }) {
    SCOPED_TRACE(c.name);
    // CreateSecret only adds, so without this the second row would find two secrets.
    fake->secrets.clear();
    Certificate cert;
    cert.Domain = c.given;
    ChainOf(cert) = B(pem.Cert);
    cert.Key = B(pem.Key);
    cert.AccountName = "main";
    // Add takes the record by value, so the domain it fills in does not show in cert; the checks
    // read the stored secret instead.
    ASSERT_OK(m.Add(cert));
    ASSERT_EQ(fake->secrets.size(), 1u);
    const auto& s = fake->secrets.begin()->second;
    EXPECT_EQ(s.spec().annotations().labels().at("domains"), c.label);
    EXPECT_EQ(s.spec().annotations().labels().at("quorvessa/account-name"), "main");
    Certificate stored;
    // The domain has to reach both places: the label, joined by commas with the main one first,
    // and the JSON in the secret.
    ASSERT_OK(reflect::UnmarshalJSON(s.spec().data(), stored));
    EXPECT_EQ(stored.Domain.Main, c.main);
    EXPECT_EQ(std::vector<std::string>(stored.Domain.SANs.begin(), stored.Domain.SANs.end()),
              c.sans);
  }
  // Exactly one secret is left here, the one from the last row.
  auto refs = m.ReferencesForAccount("main");
  ASSERT_OK(refs);
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ(refs->front().type(), v1::ResourceReference::SECRET);
  ASSERT_OK(m.PurgeAccount("main"));
  EXPECT_TRUE(fake->secrets.empty());

  // With no main domain given, Add has to read the certificate, and so fails on text that holds no
  // PEM block.
  Certificate bad;
  ChainOf(bad) = B("no PEM here");
  auto refused = m.Add(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unable to decode certificate");
}

TEST(ACMECertificates, Loaders) {
  char tmpl[] = "/tmp/qv-acme-load-XXXXXX";
  // mkdtemp writes the final name into its argument, hence a writable array for the template.
  const std::string dir = mkdtemp(tmpl);
  {
    // Each stream is a temporary that closes at the end of its statement, so the content is on
    // disk before a loader reads it.
    std::ofstream(dir + "/cert.pem") << "CERT";
    std::ofstream(dir + "/backup.json") << R"({"Certificate":"Q0VSVA==","Key":"S0VZ"})";
  }
  auto fromFile = LoadCertificate(dir + "/cert.pem", "KEY TEXT");
  ASSERT_OK(fromFile);
  EXPECT_EQ(ChainOf(*fromFile), B("CERT"));
  EXPECT_EQ(fromFile->Key, B("KEY TEXT")) << "a missing path is the content itself";
  // The loader leaves the domain empty; it is filled in later, when CertificateManager::Add stores
  // the record.
  EXPECT_TRUE(fromFile->Domain.Main.empty());

  // The file spells its field names with capitals and the inline text without, so the two sources
  // also cover matching in any case.
  for (const std::string& source :
       {dir + "/backup.json", std::string(R"({"certificate":"Q0VSVA==","key":"S0VZ"})")}) {
    auto b = LoadCertificateFromBackupFile(source);
    ASSERT_OK(b);
    EXPECT_EQ(ChainOf(*b), B("CERT"));
    EXPECT_EQ(b->Key, B("KEY"));
  }
  // The value is unquoted, so parsing fails right at it. The error must not quote the input, which
  // may hold a private key.
  auto bad = LoadCertificateFromBackupFile("{\"key\": secret-stuff");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("unable to parse backup file contents: "));
  EXPECT_EQ(bad.error().Message().find("secret"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(ACMEStatus, IsEnabled) {
  auto fake = std::make_shared<FakeCluster>();
  StatusChecker checker(fake);
  // No service at all is a plain false, not an error.
  EXPECT_EQ(checker.IsEnabled(), false) << "before any deploy";
  // A null section counts the same as a missing one; only a section with content turns ACME on.
  for (auto [payload, enabled] : {std::pair{R"({"ACME":{"Email":"a@b.c"}})", true},
                                  {R"({"ACME":null})", false},
                                  {"{}", false}}) {
    // Starts each row with a fresh service, so nothing of the previous payload remains.
    fake->server.emplace();
    fake->server->mutable_spec()->mutable_task()->mutable_runtime()->mutable_payload()->set_value(
        payload);
    EXPECT_EQ(checker.IsEnabled(), enabled) << payload;
  }
}

}  // namespace
}  // namespace quorvessa::acme
