/*
 * Tests the signer in three ways: against stored requests with their expected Authorization
 * headers, against a canonical request written out by hand, and against botocore run in a Python
 * process. The signing tests use the fixed time kWhen, so their results do not depend on the
 * clock. ParseRequest and ReadFile load the stored cases, and Header picks out the fields Sign has
 * added.
 */
#include "platform/clients/aws/sigv4.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace aws {
namespace {

// The session token is empty, so Sign adds no token header unless a test sets one.
const Credentials kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const base::Time kWhen = base::UnixTime(1440938160);  // 20150830T123600Z
constexpr std::string_view kToken =
    "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPf"
    "IeoIYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7W"
    "Z0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8F"
    "DrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

// A file that can't be opened reads as empty text; the comparison in the test then fails, as Sign
// always produces a header.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A request written as "METHOD target HTTP/1.1", header lines "Name:value", a blank line and
// the body.
SignedRequest ParseRequest(const std::string& text) {
  SignedRequest req;
  size_t blank = text.find("\n\n");
  // Without a blank line the position is npos, so the head is the whole text and the body is
  // empty.
  std::string head = text.substr(0, blank);
  req.Body = blank == std::string::npos ? "" : text.substr(blank + 2);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  // The target lies between the first and the last space of the line, so spaces inside it survive.
  std::string target = line.substr(line.find(' ') + 1);
  req.Method = line.substr(0, line.find(' '));
  target = target.substr(0, target.rfind(' '));
  req.Path = target.substr(0, target.find('?'));
  if (auto q = target.find('?'); q != std::string::npos) {
    req.Query = target.substr(q + 1);
  }
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    // The value is kept raw, with its blanks, so that the signer's own trimming is what gets
    // tested.
    req.Headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  return req;
}

// Names compare exactly, case included, and the first match wins. An absent header reads as "",
// which lets one check cover requests with and without a token.
std::string Header(const SignedRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.Headers) {
    if (k == name) {
      return v;
    }
  }
  return "";
}

TEST(SigV4, PublishedSuiteCases) {
  for (const char* name :
       {"get-vanilla", "get-vanilla-query-order-key", "get-vanilla-query-order-value",
        "get-vanilla-query-unreserved", "get-vanilla-utf8-query", "get-header-value-trim",
        "get-header-key-duplicate", "post-x-www-form-urlencoded", "post-sts-token"}) {
    // Each name stands for a pair of files, ".req" with the request and ".authz" with the expected
    // header, found relative to the working directory.
    std::string base = std::string("testdata/") + name;
    SignedRequest req = ParseRequest(ReadFile(base + ".req"));
    Credentials creds = kExample;
    // The token comes from the credentials here, so this case also checks that Sign adds and signs
    // its header.
    if (std::string_view(name) == "post-sts-token") {
      creds.SessionToken = kToken;
    }
    Sign(req, creds, "us-east-1", "service", kWhen);
    std::string want = ReadFile(base + ".authz");
    // Drops newlines at the end of the file. If nothing else is in it, the search gives npos, npos
    // + 1 wraps to 0 and the text becomes empty.
    want.erase(want.find_last_not_of('\n') + 1);
    EXPECT_EQ(Header(req, "Authorization"), want) << name;
    EXPECT_EQ(Header(req, "X-Amz-Date"), "20150830T123600Z") << name;
    EXPECT_EQ(Header(req, "X-Amz-Security-Token"), creds.SessionToken) << name;
  }
}

TEST(SigV4, CanonicalRequestOfTrimmedHeadersAndSortedQuery) {
  SignedRequest req{.Method = "GET",
                    .Path = "/a b",
                    .Query = "b=2&a=%7e&a=1",
                    .Headers = {{"Host", "h"}, {"X-B", "  x   y  "}, {"x-a", "1"}, {"X-A", "2"}}};
  // The raw space in the path becomes "%20", "%7e" turns into "~" and sorts after "1", and the two
  // spellings of x-a merge in their order. The last line is the SHA-256 of an empty body.
  EXPECT_EQ(CanonicalRequest(req),
            "GET\n/a%20b\na=1&a=~&b=2\nhost:h\nx-a:1,2\nx-b:x y\n\nhost;x-a;x-b\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The Authorization header that the Debian package's signer computes for the same requests.
TEST(SigV4, AgreesWithAnIndependentSigner) {
  // A missing package fails the test instead of skipping it, so the comparison can't drop out
  // unnoticed.
  if (std::system("python3 -c 'import botocore.auth' 2>/dev/null") != 0) {
    FAIL() << "python3-botocore is not installed (scripts/install-deps.sh installs it)";
  }
  struct Case {
    SignedRequest req;
    Credentials creds;
    const char* region;
    const char* service;
  };
  // Between them the cases cover a body with plain keys, a session token with "/" and "+" in the
  // secret, and a GET whose query is unsorted and holds an encoded slash, with blanks around and
  // inside a header value.
  std::vector<Case> cases = {
      {{.Method = "POST",
        .Path = "/",
        .Headers = {{"Host", "dynamodb.eu-west-1.amazonaws.com"},
                    {"Content-Type", "application/x-amz-json-1.0"},
                    {"X-Amz-Target", "DynamoDB_20120810.Scan"}},
        .Body = R"({"TableName":"korvane"})"},
       kExample,
       "eu-west-1",
       "dynamodb"},
      {{.Method = "POST",
        .Path = "/",
        .Headers = {{"Host", "ecs.us-east-2.amazonaws.com"},
                    {"Content-Type", "application/x-amz-json-1.1"},
                    {"X-Amz-Target", "AmazonEC2ContainerServiceV20141113.ListClusters"}},
        .Body = "{}"},
       {"ASIAEXAMPLE", "secret/with+chars", "session-token"},
       "us-east-2",
       "ecs"},
      {{.Method = "GET",
        .Path = "/path/to",
        .Query = "z=last&a=first&m=%2Fslash",
        .Headers = {{"Host", "example.amazonaws.com"}, {"X-Custom", " spaced   value "}}},
       kExample,
       "ap-south-1",
       "service"},
  };
  // The requests are written out before Sign touches them, so the peer gets only the original
  // headers and adds its own date and token.
  nlohmann::json in = nlohmann::json::array();
  for (const auto& c : cases) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [k, v] : c.req.Headers) {
      // A JSON object holds one value per name, so a case must not repeat a header.
      headers[k] = v;
    }
    std::string url = "https://" + Header(c.req, "Host") + c.req.Path +
                      (c.req.Query.empty() ? "" : "?" + c.req.Query);
    in.push_back({{"method", c.req.Method},
                  {"url", url},
                  {"headers", headers},
                  {"body", c.req.Body},
                  {"ak", c.creds.AccessKeyID},
                  {"sk", c.creds.SecretAccessKey},
                  {"token", c.creds.SessionToken},
                  {"region", c.region},
                  {"service", c.service}});
  }
  // The script calls botocore's signing steps one by one because its add_auth would stamp the
  // current time. The timestamp must stay equal to kWhen. An empty token becomes None, so no token
  // header is signed, and each case prints one line in input order.
  const std::string script = R"(
import json, sys
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
for c in json.load(open(sys.argv[1])):
    r = AWSRequest(method=c["method"], url=c["url"], data=c["body"], headers=c["headers"])
    r.context["timestamp"] = "20150830T123600Z"
    a = SigV4Auth(Credentials(c["ak"], c["sk"], c["token"] or None), c["service"], c["region"])
    a._modify_request_before_signing(r)
    sig = a.signature(a.string_to_sign(r, a.canonical_request(r)), r)
    print("AWS4-HMAC-SHA256 Credential=%s, SignedHeaders=%s, Signature=%s" % (
        a.scope(r), a.signed_headers(a.headers_to_sign(r)), sig))
)";
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char dir[] = "/tmp/sigv4-peer-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string casesPath = std::string(dir) + "/cases.json";
  std::string scriptPath = std::string(dir) + "/sign.py";
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before Python starts.
  std::ofstream(casesPath) << in.dump();
  std::ofstream(scriptPath) << script;
  FILE* p = popen(("python3 " + scriptPath + " " + casesPath).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Output is read to its end before pclose, which waits for the process and gives its exit
  // status. A failing script is thus reported there, not as a missing line below.
  while (size_t n = fread(buf, 1, sizeof(buf), p)) {
    out.append(buf, n);
  }
  ASSERT_EQ(pclose(p), 0) << out;
  std::remove(casesPath.c_str());
  std::remove(scriptPath.c_str());
  rmdir(dir);
  std::istringstream lines(out);
  // Lines match cases by position. The reference is not const because Sign adds its headers to the
  // request in place.
  for (auto& c : cases) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want));
    Sign(c.req, c.creds, c.region, c.service, kWhen);
    EXPECT_EQ(Header(c.req, "Authorization"), want) << c.service;
  }
}

}  // namespace
}  // namespace aws
