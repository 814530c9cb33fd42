/*
 * Exercises the certificate loader from single texts up to whole provider lists: domain matching,
 * telling paths from PEM, filing under domain lists, and the fallback to a generated certificate.
 * Key pairs come from the TLS fixture and are mostly passed inline; the tests that need real files
 * write them to a temporary directory named after the process id and remove it at the end. Tests
 * that check log lines start the capture before calling the code, and error texts from lower
 * layers are compared only up to a fixed prefix.
 */
#include "korvane/tls/certificate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "korvane/tls/tables.h"
#include "test/tlsfixture/log_capture.h"
#include "test/tlsfixture/tls_fixture.h"

namespace korvane::tls {
namespace {

using test::tlsfixture::CertSpec;
using test::tlsfixture::LogCapture;
using test::tlsfixture::MakeCertificate;

// PEM text contains line breaks, so both members are taken as content and no file is looked up.
Certificate Inline(const test::tlsfixture::PEM& pem) {
  return Certificate{FileOrContent(pem.Cert), FileOrContent(pem.Key)};
}

// The map iterates in sorted order, so the result can be compared with a literal vector.
std::vector<std::string> Keys(const CertificateMap& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) {
    keys.push_back(k);
  }
  return keys;
}

TEST(MatchDomain, LeftMostLabelsBecomeWildcardsOneByOne) {
  struct Case {
    std::string_view domain, cert;
    bool want;
  };
  const Case cases[] = {
      {"a.b.c", "a.b.c", true},
      {"a.b.c", "*.b.c", true},
      {"a.b.c", "*.*.c", true},
      {"a.b.c", "*.*.*", true},
      {"a.b.c", "*.c", false},
      {"a.b.c", "*", false},
      {"a.b.c", "a.*.c", false},
      {"a.b.c", "*.b.*", false},
      {"x.y.b.c", "*.b.c", false},
      {"b.c", "*.b.c", false},
      {"a.b.c", "*.b.c.", true},
      {"a.b.c", "*.b.c..", true},
      {"a.b.c", "a.b.c.", false},
      {"a.b.c.", "a.b.c.", true},
      {"A.b.c", "a.b.c", false},
      {"a.b.c", "*.B.c", false},
      {"*.b.c", "*.*.c", true},
      {"", "", true},
      {"", "*", true},
      {"a.b.c", "", false},
      {"a..c", "*..c", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "*.0.0.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchDomain(c.domain, c.cert), c.want) << c.domain << " vs " << c.cert;
  }
}

TEST(Tables, NamesAndNumbers) {
  // The sizes pin the tables, so adding or removing a name means changing the count here. The
  // values are the protocol's own numbers: 769 is 0x0301 and 772 is 0x0304. Lookup is
  // case-sensitive, as the lower-case spelling shows.
  EXPECT_EQ(MinVersion.size(), 4u);
  EXPECT_EQ(MinVersion.at("VersionTLS10"), 769);
  EXPECT_EQ(MinVersion.at("VersionTLS13"), 772);
  EXPECT_FALSE(MinVersion.contains("versiontls12"));
  EXPECT_EQ(CipherSuites.size(), 26u);
  EXPECT_EQ(CipherSuites.at("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"), 0xc02f);
  EXPECT_EQ(CipherSuites.at("TLS_CHACHA20_POLY1305_SHA256"), 0x1303);
  EXPECT_EQ(CipherSuites.at("TLS_FALLBACK_SCSV"), 0x5600);
}

TEST(AppendCertificate, FiledUnderCommonNameThenSortedNamesThenAddresses) {
  auto& log = LogCapture::Start();
  struct Case {
    CertSpec spec;
    std::string key;
  };
  const Case cases[] = {
      // The DNS name equal to the common name as written is left out; the CN comes first.
      {{"A.b.c", {"w.b.c", "A.b.c"}}, "a.b.c,w.b.c"},
      // Sorted before lower-casing: "Z" < "a".
      {{"", {"b.example", "Z.example", "a.example"}}, "z.example,a.example,b.example"},
      {{"10.0.0.1", {"x.test"}, {"10.0.0.1", "::1", "192.168.1.2"}},
       "10.0.0.1,x.test,::1,192.168.1.2"},
      {{"", {}, {}}, ""},
  };
  // Shared by all the cases, so the size check after the loop shows that the four certificates got
  // four different keys, the empty one included.
  EntryPointCertificates certs;
  for (const auto& c : cases) {
    ASSERT_TRUE(Inline(MakeCertificate(c.spec)).AppendCertificate(certs, "https"));
    EXPECT_TRUE(certs["https"].contains(c.key)) << c.key;
    EXPECT_TRUE(log.Has("debug: Adding certificate for domain(s) " + c.key)) << c.key;
  }
  EXPECT_EQ(certs["https"].size(), 4u);

  // The same domain list again keeps the first certificate.
  auto first = certs["https"]["a.b.c,w.b.c"];
  // The common name is lower-case here and was "A.b.c" before, yet both give the same key. The
  // call still succeeds: a skipped duplicate is a warning, not an error.
  ASSERT_TRUE(Inline(MakeCertificate({"a.b.c", {"w.b.c"}})).AppendCertificate(certs, "https"));
  EXPECT_EQ(certs["https"]["a.b.c,w.b.c"], first);
  EXPECT_TRUE(log.Has(
      "warning: Skipping addition of certificate for domain(s) \"a.b.c,w.b.c\", to EntryPoint "
      "https, as it already exists for this Entrypoint."));
  // Another entry point gets its own map.
  ASSERT_TRUE(Inline(MakeCertificate({"a.b.c", {"w.b.c"}})).AppendCertificate(certs, "admin"));
  EXPECT_EQ(Keys(certs["admin"]), std::vector<std::string>{"a.b.c,w.b.c"});
}

TEST(AppendCertificate, FilesAndFailures) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pem = MakeCertificate({"files.test"});
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the loader reads it.
  std::ofstream(dir / "cert.pem") << pem.Cert;
  std::ofstream(dir / "key.pem") << pem.Key;
  EntryPointCertificates certs;
  ASSERT_TRUE((Certificate{(dir / "cert.pem").string(), (dir / "key.pem").string()})
                  .AppendCertificate(certs, "https"));
  EXPECT_EQ(Keys(certs["https"]), std::vector<std::string>{"files.test"});

  auto other = MakeCertificate({"other.test"});
  struct Case {
    Certificate cert;
    std::string prefix;
  };
  // A directory is an existing file-system entry, so it counts as a path and fails at reading. A
  // missing path names nothing, so its own text is parsed as PEM and the failure comes from the
  // later step. A valid key belonging to another certificate is rejected there too.
  const Case cases[] = {
      {{dir.string(), pem.Key}, "unable to read CertFile : "},
      {{pem.Cert, dir.string()}, "unable to read KeyFile : "},
      {{"", pem.Key}, "unable to generate TLS certificate : "},
      {{pem.Cert, ""}, "unable to generate TLS certificate : "},
      {{pem.Cert, other.Key}, "unable to generate TLS certificate : "},
      {{(dir / "missing.pem").string(), pem.Key}, "unable to generate TLS certificate : "},
  };
  for (const auto& c : cases) {
    auto st = c.cert.AppendCertificate(certs, "https");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.prefix)) << st.error().Message();
  }
  // Only "files.test" from the successful call is left: a failing pair files nothing.
  EXPECT_EQ(certs["https"].size(), 1u);
  std::filesystem::remove_all(dir);
}

TEST(NamesFile, ALineBreakMakesATextContent) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-names-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "cert.pem").string();
  std::ofstream(file) << "bytes of the file";
  EXPECT_TRUE(NamesFile(file));
  EXPECT_TRUE(FileOrContent(file).IsPath());
  // Each text has to come back as its own bytes, not as "bytes of the file"; value_or turns a
  // failed read into a mismatch. The empty string counts as content as well.
  for (const std::string& text : {file + "\n", "\n" + file, AsContent(file), std::string()}) {
    EXPECT_FALSE(NamesFile(text)) << text;
    EXPECT_EQ(FileOrContent(text).Read().value_or("?"), text);
  }
  // An existing line break is not doubled, so applying AsContent twice gives the same text as
  // applying it once.
  EXPECT_EQ(AsContent("pem\n"), "pem\n");
  EXPECT_EQ(AsContent("pem"), "pem\n");
  std::filesystem::remove_all(dir);
}

TEST(FilesOrContents, PrintsEveryItemWithItsSeparator) {
  struct Case {
    std::vector<std::string> items;
    std::string want;
  };
  // Empty items keep their separators: "a", "" and "b" print as "a,,b", and a trailing empty item
  // leaves a trailing comma.
  const Case cases[] = {
      {{}, ""}, {{"a"}, "a"}, {{"", "x"}, ",x"}, {{"a", "", "b"}, "a,,b"}, {{"x", ""}, "x,"},
  };
  for (const auto& c : cases) {
    FilesOrContents f;
    for (const auto& item : c.items) {
      f.push_back(FileOrContent(item));
    }
    EXPECT_EQ(f.String(), c.want);
    // The round trip compares the text and not the number of items, because an empty list and a
    // list of one empty item both print as "".
    FilesOrContents back;
    ASSERT_TRUE(back.Set(c.want));
    EXPECT_EQ(back.String(), c.want);
  }
}

TEST(Certificate, TruncatedNameOfInlinePEM) {
  auto pem = MakeCertificate({"t.test"});
  // The first line "-----BEGIN CERTIFICATE-----" has 27 characters and its line break makes 28, so
  // the name starts with the encoded data, which differs between certificates where the first line
  // does not.
  EXPECT_EQ((Certificate{pem.Cert, pem.Key}.getTruncatedCertificateName()),
            pem.Cert.substr(28, 50));
  EXPECT_EQ((Certificate{"/etc/certs/a.pem", "k"}.getTruncatedCertificateName()),
            "/etc/certs/a.pem");
  // These 32 characters leave only 4 after the first line, too few for a 50-character name, so the
  // whole text is used.
  std::string shortPEM = "-----BEGIN CERTIFICATE-----\nMIIB";
  EXPECT_EQ((Certificate{shortPEM, "k"}.getTruncatedCertificateName()), shortPEM);
}

TEST(Certificates, CreateTLSConfigLoadsPairsAndLogsFailures) {
  auto& log = LogCapture::Start();
  Certificates list;
  list.push_back(Inline(MakeCertificate({"one.test"})));
  // Neither a file nor PEM, and placed between two good pairs to show that a failure does not stop
  // the ones after it.
  list.push_back(Certificate{"garbage", "garbage"});
  list.push_back(Inline(MakeCertificate({"", {"two.test", "*.two.test"}})));
  auto config = list.CreateTLSConfig("https");
  ASSERT_TRUE(config);
  ASSERT_EQ(config->Certificates.size(), 2u);
  // A set, so the test does not depend on the order in which the pairs end up in the options. The
  // part before "|" is empty for the certificate that has no common name.
  std::set<std::string> names;
  for (const auto& c : config->Certificates) {
    names.insert(c->Leaf().CommonName + "|" +
                 (c->Leaf().DNSNames.empty() ? "" : c->Leaf().DNSNames[0]));
  }
  EXPECT_EQ(names, (std::set<std::string>{"one.test|", "|two.test"}));
  EXPECT_TRUE(
      log.Has("error: Unable to add a certificate to the entryPoint \"https\" : unable to "
              "generate TLS certificate : "));
}

TEST(Certificates, NoCompletePairGivesTheEntryPointsDefaultCertificate) {
  Certificates onlyCert;
  // A certificate without a key is not a complete pair, so this list must behave like the empty
  // one.
  onlyCert.push_back(Certificate{MakeCertificate({"x.test"}).Cert, ""});
  for (const Certificates& list : {Certificates{}, onlyCert}) {
    auto config = list.CreateTLSConfig("https");
    ASSERT_TRUE(config);
    ASSERT_EQ(config->Certificates.size(), 1u);
    EXPECT_EQ(config->Certificates[0]->Leaf().CommonName, "KORVANE DEFAULT CERT");
    // Generated once per entry point.
    EXPECT_EQ(config->Certificates[0], *EntryPointDefaultCertificate("https"));
  }
  // Certificates are remembered by entry point name, so two names give two separately generated
  // ones.
  EXPECT_NE(*EntryPointDefaultCertificate("https"), *EntryPointDefaultCertificate("admin"));
}

TEST(SortTLSPerEntryPoints, DefaultEntryPointsAndFailures) {
  auto& log = LogCapture::Start();
  auto a = MakeCertificate({"a.test"});
  auto b = MakeCertificate({"b.test"});
  reflect::List<std::optional<Configuration>> configs;
  // Names no entry points, so it is filed under both defaults passed below.
  configs.push_back(Configuration{{}, Inline(a)});
  configs.push_back(Configuration{reflect::List<std::string>({"admin"}), Inline(b)});
  configs.push_back(Configuration{reflect::List<std::string>({"admin"}), Certificate{"x", "y"}});
  // An empty slot is passed over, and the entry after it is still handled.
  configs.push_back(std::nullopt);
  configs.push_back(Configuration{reflect::List<std::string>({"admin"}), std::nullopt});
  EntryPointCertificates certs;
  SortTLSPerEntryPoints(configs, certs, {"http", "https"});
  EXPECT_EQ(Keys(certs["http"]), std::vector<std::string>{"a.test"});
  EXPECT_EQ(Keys(certs["https"]), std::vector<std::string>{"a.test"});
  EXPECT_EQ(Keys(certs["admin"]), std::vector<std::string>{"b.test"});
  // The defaults are written back into the caller's list, so the argument is changed by the call.
  EXPECT_EQ(configs[0]->EntryPoints, (reflect::List<std::string>({"http", "https"})));
  EXPECT_TRUE(log.Has("debug: No entryPoint is defined to add the certificate " +
                      a.Cert.substr(28, 50) +
                      ", it will be added to the default entryPoints: http, https"));
  EXPECT_TRUE(
      log.Has("error: Unable to append certificate x to entrypoint admin: unable to "
              "generate TLS certificate : "));
  // The two spaces are intended: an entry without a certificate is logged with an empty name.
  EXPECT_TRUE(log.Has("error: Unable to append certificate  to entrypoint admin: "));
}

}  // namespace
}  // namespace korvane::tls
