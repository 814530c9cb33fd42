/*
 * Tests the shared records: how the two halves of the deployed configuration divide JSON keys and
 * flags, how the record is built from the engine's static configuration, and how certificate
 * references become contents. The JSON tests marshal a record, look for exact pieces of text and
 * mostly read it back, so a renamed key fails here. The certificate tests read real files from a
 * temporary directory made for each test. Short tests of Peers, SyncVar, the API settings, metric
 * samples and log settings close it.
 */
#include "pkg/types/configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/types/peers.h"
#include "pkg/types/quorvessa_log.h"
#include "pkg/types/sync_var.h"
#include "platform/reflect/json.h"

namespace quorvessa::types {
namespace {

using namespace std::chrono_literals;

// Gives the halves different values under the three JSON keys they share, so that a value found in
// the text shows which half wrote it. LogLevel and ProvidersThrottleDuration each belong to one
// half only and must survive beside them.
QuorvessaConfiguration TwoDifferentHalves() {
  QuorvessaConfiguration c;
  c.ServerConfiguration::DefaultEntryPoints = kconf::DefaultEntryPoints({"http"});
  c.ServerConfiguration::EntryPoints["web"] = kconf::EntryPoint{.Address = ":80"};
  c.ServerConfiguration::ACME.emplace().Email = "server@example.com";
  c.DefaultEntryPointsConfig = kconf::DefaultEntryPoints({"https"});
  c.EntryPointsConfig["api"] = kconf::EntryPoint{.Address = ":8080"};
  c.ACMEConfig.emplace().Email = "provider@example.com";
  c.LogLevel = "DEBUG";
  c.ProvidersThrottleDuration = kconf::Duration(2s);
  return c;
}

TEST(QuorvessaConfiguration, WholeRecordJSONCarriesTheProviderHalfUnderTheSharedKeys) {
  const QuorvessaConfiguration c = TwoDifferentHalves();
  auto json = reflect::MarshalJSON(c);
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_NE(json->find(R"("DefaultEntryPoints":["https"])"), std::string::npos) << *json;
  // The closing quote matters: "http" with both quotes cannot match inside "https", so this finds
  // only the server half's value.
  EXPECT_EQ(json->find(R"("http")"), std::string::npos) << *json;
  EXPECT_EQ(json->find("server@example.com"), std::string::npos) << *json;
  EXPECT_EQ(json->find(R"("web")"), std::string::npos) << *json;

  QuorvessaConfiguration back;
  ASSERT_TRUE(reflect::UnmarshalJSON(*json, back));
  EXPECT_EQ(back.DefaultEntryPointsConfig, c.DefaultEntryPointsConfig);
  EXPECT_EQ(back.EntryPointsConfig, c.EntryPointsConfig);
  ASSERT_TRUE(back.ACMEConfig);
  EXPECT_EQ(back.ACMEConfig->Email, "provider@example.com");
  // The server half's three fields come back at their defaults, so code that decodes the whole
  // record must take entry points and ACME settings from the provider half.
  EXPECT_TRUE(back.ServerConfiguration::DefaultEntryPoints.empty());
  EXPECT_TRUE(back.ServerConfiguration::EntryPoints.empty());
  EXPECT_FALSE(back.ServerConfiguration::ACME);
  EXPECT_EQ(back.LogLevel, "DEBUG");
  EXPECT_EQ(back.ProvidersThrottleDuration, c.ProvidersThrottleDuration);

  // Each half alone keeps its own fields under those keys.
  const ServerConfiguration& server = c;
  // Marshalled through a reference to the half, the record is written as that half alone, and
  // "DefaultEntryPoints" holds "http" instead of "https".
  auto serverJSON = reflect::MarshalJSON(server);
  ASSERT_TRUE(serverJSON);
  EXPECT_NE(serverJSON->find(R"("DefaultEntryPoints":["http"])"), std::string::npos);
  ServerConfiguration serverBack;
  ASSERT_TRUE(reflect::UnmarshalJSON(*serverJSON, serverBack));
  EXPECT_EQ(serverBack, server);
  // The server half reads as the engine's static configuration.
  kconf::GlobalConfiguration global;
  ASSERT_TRUE(reflect::UnmarshalJSON(*serverJSON, global));
  EXPECT_EQ(global.DefaultEntryPoints, server.DefaultEntryPoints);
  ASSERT_TRUE(global.ACME);
  EXPECT_EQ(global.ACME->Email, "server@example.com");

  const ProviderConfiguration& providers = c;
  auto providersJSON = reflect::MarshalJSON(providers);
  ASSERT_TRUE(providersJSON);
  ProviderConfiguration providersBack;
  ASSERT_TRUE(reflect::UnmarshalJSON(*providersJSON, providersBack));
  EXPECT_EQ(providersBack, providers);
  // The provider half keeps the short key even when written alone: ACMEConfig appears as "ACME",
  // not under its member name.
  EXPECT_NE(providersJSON->find(R"("ACME":{)"), std::string::npos);
}

// A duration is read from a count of nanoseconds, 5000000000 for five seconds, or from text such
// as "5s", but it is written as the number.
TEST(QuorvessaConfiguration, DurationsReadFromNanosecondsOrText) {
  for (const char* json : {R"({"GraceTimeOut":5000000000})", R"({"GraceTimeOut":"5s"})"}) {
    QuorvessaConfiguration c;
    ASSERT_TRUE(reflect::UnmarshalJSON(json, c)) << json;
    EXPECT_EQ(c.GraceTimeOut, kconf::Duration(5s)) << json;
  }
  QuorvessaConfiguration c;
  c.IdleTimeout = kconf::Duration(5s);
  auto json = reflect::MarshalJSON(c);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("IdleTimeout":5000000000)"), std::string::npos);
  EXPECT_NE(json->find(R"("Docker":null)"), std::string::npos) << "absent sections are null";
}

TEST(QuorvessaConfiguration, FlagsAndTheExportWalkFromTheTags) {
  std::vector<std::string> flags;
  for (const auto& f :
       reflect::PromotedFields(reflect::TypeOf<QuorvessaConfiguration>(), reflect::Naming::kFlag)) {
    flags.push_back(f.name);
  }
  // As flags the halves do not collide: "defaultentrypoints" and "defaultentrypointsconfig" are
  // separate names, though the two fields share one JSON key.
  for (const char* want : {"gracetimeout", "defaultentrypoints", "defaultentrypointsconfig",
                           "entrypointsconfig", "providersthrottleduration", "docker", "rest"}) {
    EXPECT_NE(std::find(flags.begin(), flags.end(), want), flags.end()) << want;
  }
  for (const char* none : {"cluster", "acmeconfig"}) {
    EXPECT_EQ(std::find(flags.begin(), flags.end(), none), flags.end()) << none;
  }
  const auto& server = reflect::TypeOf<ServerConfiguration>().fields;
  // The checks below go by position, so the size is asserted first. In declaration order index 1
  // is GraceTimeOut and index 6 is Cluster; a field added to the reflected list changes the count,
  // and one inserted near the front shifts both indices.
  ASSERT_EQ(server.size(), 28u);
  EXPECT_EQ(server[1].shortName, 'g');
  EXPECT_TRUE(server[1].exported);
  EXPECT_EQ(server.back().description, "(Deprecated) Korvane logs file. Overrides stdout");
  EXPECT_FALSE(server[6].exported) << server[6].name;
  EXPECT_EQ(reflect::TypeOf<ProviderConfiguration>().fields.size(), 19u);
  // The flag is called "ucpbundle", which differs from the member name UCPBundlePath, so it has to
  // come from the field's tag.
  bool bundle = false;
  for (const auto& f :
       reflect::PromotedFields(reflect::TypeOf<DockerConfiguration>(), reflect::Naming::kFlag)) {
    bundle = bundle || f.name == "ucpbundle";
  }
  EXPECT_TRUE(bundle);

  QuorvessaConfiguration c = TwoDifferentHalves();
  c.RootCAs = korvane::tls::FilesOrContents({"ca.pem"});
  c.Docker.emplace().SwarmMode = true;
  c.Docker->UCPBundlePath = "/ucp.zip";
  c.Cluster.emplace().Node = "n1";
  // Fields without the kept mark are emptied in place: Cluster, whose exported mark was false
  // above, and ACMEConfig go, while the Docker section stays with both its inherited and its own
  // setting.
  ASSERT_TRUE(reflect::BlankUnexported(reflect::ValueOf(c)));
  EXPECT_FALSE(c.ACMEConfig) << "not kept";
  EXPECT_FALSE(c.Cluster);
  ASSERT_TRUE(c.Docker);
  EXPECT_TRUE(c.Docker->SwarmMode);
  EXPECT_EQ(c.Docker->UCPBundlePath, "/ucp.zip");
  EXPECT_EQ(c.LogLevel, "DEBUG");
}

TEST(DefaultQuorvessaConfiguration, TakesTheEngineFieldsAndWrapsDocker) {
  kconf::GlobalConfiguration global;
  global.Debug = true;
  global.LogLevel = "ERROR";
  global.MaxIdleConnsPerHost = 200;
  global.DefaultEntryPoints = kconf::DefaultEntryPoints({"http"});
  global.EntryPoints["http"] = kconf::EntryPoint{.Address = ":80"};
  global.ProvidersThrottleDuration = kconf::Duration(2s);
  global.HealthCheck.emplace().Interval = kconf::Duration(30s);
  // File and Ping are set although the result has no field for them; their presence must not
  // disturb the conversion.
  global.File.emplace();
  global.Ping.emplace();
  global.Etcd.emplace().Endpoint = "127.0.0.1:2379";

  QuorvessaConfiguration c = DefaultQuorvessaConfiguration(global);
  EXPECT_TRUE(c.Debug);
  EXPECT_EQ(c.LogLevel, "ERROR");
  EXPECT_EQ(c.MaxIdleConnsPerHost, 200);
  // The engine's single list must land in both halves, because the JSON of the whole record
  // carries only the provider half's copy.
  EXPECT_EQ(c.ServerConfiguration::DefaultEntryPoints, global.DefaultEntryPoints);
  EXPECT_EQ(c.DefaultEntryPointsConfig, global.DefaultEntryPoints);
  EXPECT_EQ(c.EntryPointsConfig, global.EntryPoints);
  EXPECT_EQ(c.ProvidersThrottleDuration, kconf::Duration(2s));
  EXPECT_EQ(c.HealthCheck, global.HealthCheck);
  EXPECT_EQ(c.Etcd, global.Etcd);
  EXPECT_FALSE(c.Docker) << "no Docker section";

  global.Docker.emplace().Endpoint = "tcp://127.0.0.1:2375";
  global.Docker->SwarmMode = true;
  c = DefaultQuorvessaConfiguration(global);
  ASSERT_TRUE(c.Docker);
  // DockerConfiguration adds a field to the engine's type, so it is compared through its base, and
  // the added path is checked on its own.
  EXPECT_EQ(static_cast<const kprov::docker::Provider&>(*c.Docker), *global.Docker);
  EXPECT_EQ(c.Docker->UCPBundlePath, "");
}

// Gives each test its own directory with three small files of known text, so that a loaded value
// can be told from the path that named it, and removes the directory afterwards.
class LoadFilesContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the six X characters, so it needs a writable array, not
    // a pointer to a literal.
    char tmpl[] = "/tmp/qv-types-XXXXXX";
    dir_ = mkdtemp(tmpl);
    Write("ca.pem", "CA PEM");
    Write("cert.pem", "CERT PEM");
    Write("key.pem", "KEY PEM");
    // Reading a directory as a file fails for root too, which a file without read permission would
    // not ensure.
    std::filesystem::create_directory(Path("unreadable"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name)) << text;
  }
  // The certificate path is always good; passing another key name makes a pair that fails only at
  // its key.
  korvane::tls::Certificate Pair(const std::string& key = "key.pem") const {
    return {Path("cert.pem"), Path(key)};
  }

  std::string dir_;
};

TEST_F(LoadFilesContentTest, InlinesRootCAsClientCAsAndCertificates) {
  QuorvessaConfiguration c;
  // An entry that names no file is taken as the contents themselves and passes through unchanged,
  // so paths and inline text can be mixed in one list.
  c.RootCAs = korvane::tls::FilesOrContents({Path("ca.pem"), "INLINE CA"});
  korvane::tls::TLS tls;
  tls.ClientCAFiles = korvane::tls::FilesOrContents({Path("ca.pem")});
  tls.ClientCA.Files = korvane::tls::FilesOrContents({Path("ca.pem"), "INLINE"});
  tls.Certificates = korvane::tls::Certificates({Pair(), Pair()});
  tls.DefaultCertificate = Pair();
  c.ServerConfiguration::EntryPoints["https"] = kconf::EntryPoint{.Address = ":443", .TLS = tls};
  // An entry point without a TLS section has nothing to load and must not make the conversion
  // fail.
  c.ServerConfiguration::EntryPoints["http"] = kconf::EntryPoint{.Address = ":80"};

  ASSERT_TRUE(LoadFilesContent(c));
  EXPECT_EQ(c.RootCAs, korvane::tls::FilesOrContents({"CA PEM", "INLINE CA"}));
  const auto& got = *c.ServerConfiguration::EntryPoints["https"]->TLS;
  EXPECT_EQ(got.ClientCAFiles, korvane::tls::FilesOrContents({"CA PEM"}));
  EXPECT_EQ(got.ClientCA.Files, korvane::tls::FilesOrContents({"CA PEM", "INLINE"}));
  ASSERT_EQ(got.Certificates.size(), 2u);
  // Looks at the second pair, which would still hold paths if the conversion stopped after the
  // first.
  EXPECT_EQ(got.Certificates[1], (korvane::tls::Certificate{"CERT PEM", "KEY PEM"}));
  EXPECT_EQ(got.DefaultCertificate, (korvane::tls::Certificate{"CERT PEM", "KEY PEM"}));
}

TEST_F(LoadFilesContentTest, FailuresNameWhatFailed) {
  struct Case {
    std::function<void(QuorvessaConfiguration&)> set;
    std::string prefix;
  };
  const Case cases[] = {
      {[&](QuorvessaConfiguration& c) {
         c.RootCAs = korvane::tls::FilesOrContents({Path("ca.pem"), Path("unreadable")});
       },
       "unable to load RootCAs: unable to read content: "},
      {[&](QuorvessaConfiguration& c) {
         korvane::tls::TLS tls;
         tls.ClientCA.Files = korvane::tls::FilesOrContents({Path("unreadable")});
         c.ServerConfiguration::EntryPoints["https"] = kconf::EntryPoint{.TLS = tls};
       },
       "unable to load client CAs files: unable to read content: "},
      {[&](QuorvessaConfiguration& c) {
         korvane::tls::TLS tls;
         // The first pair loads and the second fails at its key, so the expected message speaks of
         // the key file.
         tls.Certificates = korvane::tls::Certificates({Pair(), Pair("unreadable")});
         c.ServerConfiguration::EntryPoints["https"] = kconf::EntryPoint{.TLS = tls};
       },
       "unable to load certificate content for entry point \"https\": unable to get content of "
       "key file: "},
      {[&](QuorvessaConfiguration& c) {
         korvane::tls::TLS tls;
         // Here the key is good and the certificate is not, so the message must name the cert
         // file.
         tls.DefaultCertificate = korvane::tls::Certificate{Path("unreadable"), Path("key.pem")};
         c.ServerConfiguration::EntryPoints["https"] = kconf::EntryPoint{.TLS = tls};
       },
       "unable to load default certificate content for entrypoint \"https\": unable to get "
       "content of cert file: "},
  };
  for (const auto& cs : cases) {
    QuorvessaConfiguration c;
    cs.set(c);
    auto st = LoadFilesContent(c);
    ASSERT_FALSE(st) << cs.prefix;
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // check; the text after the prefix is left open.
    EXPECT_EQ(st.error().Message().rfind(cs.prefix, 0), 0u) << st.error().Message();
  }

  // The list being converted is left empty.
  QuorvessaConfiguration c;
  korvane::tls::TLS tls;
  tls.Certificates = korvane::tls::Certificates({Pair(), Pair("unreadable")});
  c.ServerConfiguration::EntryPoints["https"] = kconf::EntryPoint{.TLS = tls};
  // Root CAs are converted before the entry points, so they already hold contents when the second
  // pair fails. The record is then half converted, which is why it cannot be used further.
  c.RootCAs = korvane::tls::FilesOrContents({Path("ca.pem")});
  ASSERT_FALSE(LoadFilesContent(c));
  EXPECT_EQ(c.RootCAs, korvane::tls::FilesOrContents({"CA PEM"})) << "earlier conversions stay";
  EXPECT_TRUE(c.ServerConfiguration::EntryPoints["https"]->TLS->Certificates.empty());
}

TEST(Peers, SetAppendsEveryPiece) {
  Peers p;
  ASSERT_TRUE(p.Set("a,b"));
  ASSERT_TRUE(p.Set("c"));
  EXPECT_EQ(p, Peers({"a", "b", "c"}));
  Peers empty;
  // Splitting an empty text yields one empty piece, so an option given as "" leaves a list of size
  // 1, not an empty list.
  ASSERT_TRUE(empty.Set(""));
  EXPECT_EQ(empty, Peers({""}));
  EXPECT_EQ(Peers({"a", "b"}).String(), "a,b");
  EXPECT_EQ(Peers::Type(), "peer");
  // Unlike Set, SetValue replaces what was there: "a", "b" and "c" are gone.
  p.SetValue(Peers({"x"}));
  EXPECT_EQ(p.Get(), Peers({"x"}));
}

TEST(SyncVar, HoldsTheValueWithoutCopying) {
  SyncVar<std::string> v;
  EXPECT_EQ(v.Get(), nullptr) << "the zero value holds nothing";
  auto value = std::make_shared<const std::string>("config");
  v.Set(value);
  // Compares the pointers, not the strings, so it holds only if Get returns the very object that
  // was set.
  EXPECT_EQ(v.Get(), value);
}

TEST(ClusterRecords, JSONShapes) {
  BootstrapAPIConfiguration api{.Address = ":8080"};
  EXPECT_EQ(reflect::MarshalJSON(api).value_or(""), R"({"Address":":8080","Metrics":null})");
  api.Metrics = BootstrapMetricsConfiguration{":4646"};
  EXPECT_EQ(reflect::MarshalJSON(api).value_or(""),
            R"({"Address":":8080","Metrics":{"Address":":4646"}})");

  // Avg is a stored field that the record does not derive; the sample itself supplies the matching
  // 6 / 3 = 2.
  CollectedMetric m{.FamilyName = "korvane_backend_requests_total", .Count = 3, .Sum = 6, .Avg = 2};
  EXPECT_EQ(
      reflect::MarshalJSON(m).value_or(""),
      R"({"FamilyName":"korvane_backend_requests_total","Labels":null,"Count":3,"Sum":6,"Avg":2})");
  // A label's keys are the lower-case "name" and "value", unlike the capitalised keys of the
  // sample around it.
  m.Labels = reflect::List<LabelPair>({{"code", "200"}});
  auto json = reflect::MarshalJSON(m).value_or("");
  EXPECT_NE(json.find(R"("Labels":[{"name":"code","value":"200"}])"), std::string::npos) << json;
  CollectedMetric back;
  ASSERT_TRUE(reflect::UnmarshalJSON(json, back));
  EXPECT_EQ(back, m);

  // The inherited FilePath is written at the top level as "file". The unset Format is left out,
  // whereas the unset levels Korvane and ACME are written as empty strings.
  QuorvessaLog log;
  log.FilePath = "/var/log/q.log";
  log.Cluster = "info";
  EXPECT_EQ(reflect::MarshalJSON(log).value_or(""),
            R"({"file":"/var/log/q.log","Korvane":"","ACME":"","Cluster":"info"})");
}

}  // namespace
}  // namespace quorvessa::types
