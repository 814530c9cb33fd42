/*
 * Runs the credential chain against two fake HTTP services and a temporary shared file, then feeds
 * malformed input to the parsers. The fixture's Resolve builds an Environment from a map of
 * variables and points the container and metadata addresses at the main fake. Describe flattens
 * the outcome to one string, so a case can expect a pair or an error in the same field. The cases
 * share the fakes, and the closing check on recorded requests depends on the order of the table.
 */
#include "platform/clients/aws/credentials.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "test/fakeapi/fake_api.h"

namespace aws {
namespace {

// The role listing ends in a newline, so the cut to its first line is exercised as well.
constexpr std::string_view kFixture = R"({"routes":[
  {"method":"GET","path":"/creds","body":{"AccessKeyId":"AKC","SecretAccessKey":"SKC","Token":"TC"}},
  {"method":"PUT","path":"/latest/api/token",
   "headers":{"X-aws-ec2-metadata-token-ttl-seconds":"21600"},"body":"tok"},
  {"method":"GET","path":"/latest/meta-data/iam/security-credentials/",
   "headers":{"X-aws-ec2-metadata-token":"tok"},"body":"role\n"},
  {"method":"GET","path":"/latest/meta-data/iam/security-credentials/role",
   "headers":{"X-aws-ec2-metadata-token":"tok"},
   "body":{"Code":"Success","AccessKeyId":"AKI","SecretAccessKey":"SKI","Token":"TI"}}
]})";

// A metadata service that hands out no session token.
constexpr std::string_view kTokenless = R"({"routes":[
  {"method":"GET","path":"/latest/meta-data/iam/security-credentials/","body":"old-role"},
  {"method":"GET","path":"/latest/meta-data/iam/security-credentials/old-role",
   "body":{"AccessKeyId":"AKO","SecretAccessKey":"SKO","Token":"TO"}}
]})";

// Gives "id/secret/token", so a pair without a session token ends in a slash, as in "AKS/SKS/".
std::string Describe(const base::Result<Credentials>& c) {
  if (!c) {
    return "error: " + c.error().Message();
  }
  return c->AccessKeyID + "/" + c->SecretAccessKey + "/" + c->SessionToken;
}

class CredentialChain : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = test::fakeapi::FakeAPI::Start(kFixture);
    ASSERT_TRUE(f) << f.error().Message();
    fake = std::move(*f);
    auto t = test::fakeapi::FakeAPI::Start(kTokenless);
    ASSERT_TRUE(t) << t.error().Message();
    tokenless = std::move(*t);
    file = ::testing::TempDir() + "aws-credentials";
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // test reads it. The text mixes spaced and unspaced "=", both comment signs and a blank line.
    std::ofstream(file) << "# shared\n[default]\naws_access_key_id = AKD\n"
                           "aws_secret_access_key=SKD\n\n[work]\n; the work account\n"
                           "aws_access_key_id = AKW\naws_secret_access_key = SKW\n"
                           "aws_session_token = TW\n";
  }
  void TearDown() override { std::remove(file.c_str()); }

  base::Result<Credentials> Resolve(const Credentials& static_,
                                    std::map<std::string, std::string> vars) {
    Environment env;
    env.ContainerHost = fake->Addr();
    env.MetadataEndpoint = fake->URL();
    // Only the variables in the map are seen, so AWS settings of the machine running the test
    // cannot change a result.
    env.Get = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
    return ResolveCredentials(base::Background(), static_, env);
  }

  std::unique_ptr<test::fakeapi::FakeAPI> fake;
  std::unique_ptr<test::fakeapi::FakeAPI> tokenless;
  std::string file;
};

TEST_F(CredentialChain, SourcesInOrder) {
  const std::map<std::string, std::string> envKeys = {
      {"AWS_ACCESS_KEY_ID", "AKE"}, {"AWS_SECRET_ACCESS_KEY", "SKE"}, {"AWS_SESSION_TOKEN", "TE"}};
  struct Case {
    const char* name;
    Credentials static_;
    std::map<std::string, std::string> vars;
    std::string want;
  };
  // A path this test does not create, which makes the chain pass over the shared file.
  const std::string nowhere = ::testing::TempDir() + "no-such-credentials";
  // Each case sets just enough to reach its source. With "only-half" as access key ID and no
  // secret, for example, the environment pair is incomplete and the default profile answers with
  // "AKD/SKD/".
  const Case cases[] = {
      {"static pair first", {"AKS", "SKS", ""}, envKeys, "AKS/SKS/"},
      {"half a static pair is skipped", {"AKS", "", ""}, envKeys, "AKE/SKE/TE"},
      {"shared file default profile",
       {},
       {{"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_ACCESS_KEY_ID", "only-half"}},
       "AKD/SKD/"},
      {"shared file named profile",
       {},
       {{"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_PROFILE", "work"}},
       "AKW/SKW/TW"},
      {"home directory file",
       {},
       {{"HOME", "/nonexistent-home"}, {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds"}},
       "AKC/SKC/TC"},
      {"container relative URI",
       {},
       {{"AWS_SHARED_CREDENTIALS_FILE", nowhere},
        {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds"}},
       "AKC/SKC/TC"},
      {"container full URI on loopback",
       {},
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake->URL() + "/creds"}},
       "AKC/SKC/TC"},
      {"container full URI over plain http elsewhere",
       {},
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://203.0.113.7/creds"}},
       "error: container credentials URI 203.0.113.7 must use https or a loopback host"},
      {"instance role with a session token", {}, {}, "AKI/SKI/TI"},
      {"instance role without a token",
       {},
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", tokenless->URL()}},
       "AKO/SKO/TO"},
      {"metadata disabled",
       {},
       {{"AWS_EC2_METADATA_DISABLED", "true"}},
       "error: no valid credential providers found"},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, since the cases share this one line.
    EXPECT_EQ(Describe(Resolve(c.static_, c.vars)), c.want) << c.name;
  }
  // The instance role was asked for with the token: the token request came first.
  auto requests = fake->Requests();
  // Also protects the index below: with fewer than three requests the unsigned subtraction would
  // wrap around.
  ASSERT_GE(requests.size(), 3u);
  // The instance role case is the last to use `fake`, with three requests: PUT token, GET listing,
  // GET role. The cases after it use `tokenless` or no service, so the third request from the end
  // is the PUT. A later case that uses `fake` would shift this index.
  EXPECT_NE(requests[requests.size() - 3].find(R"("method":"PUT")"), std::string::npos);
}

TEST(CredentialDocuments, MalformedInputFails) {
  EXPECT_FALSE(ParseCredentialsDocument("not json"));
  // An ID without its secret is not a usable pair.
  EXPECT_FALSE(ParseCredentialsDocument(R"({"AccessKeyId":"A"})"));
  // The document also lacks a secret, so this text shows that "Code" is examined before the keys.
  EXPECT_EQ(Describe(ParseCredentialsDocument(R"({"Code":"Failure","AccessKeyId":"A"})")),
            "error: credentials document: Failure");
  // The first text has a section without its closing bracket, the second a key line without "=".
  EXPECT_FALSE(ParseSharedCredentials("[default\naws_access_key_id=A\n"));
  EXPECT_FALSE(ParseSharedCredentials("[default]\naws_access_key_id\n"));
}

}  // namespace
}  // namespace aws
