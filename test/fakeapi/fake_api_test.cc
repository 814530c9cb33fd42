/*
 * Checks the fake server with curl as the client, so that requests and answers cross a real
 * socket. Two tests use the class in-process, for route matching with its log and for the refusal
 * of other than loopback addresses. The last one runs the separate program on a unix socket, reads
 * its address from a pipe, and looks into its log file after ending it.
 */
#include "test/fakeapi/fake_api.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "test/peerprocess/peer_process.h"

namespace test::fakeapi {
namespace {

using ::testing::HasSubstr;

// The order matters for /apps: the route that wants the Accept header stands first, and the 406
// route catches the rest.
constexpr std::string_view kFixture = R"({"routes": [
  {"method": "GET", "path": "/version", "body": {"Version": "20.10.24", "ApiVersion": "1.41"}},
  {"method": "GET", "path": "/apps", "headers": {"Accept": "application/json"},
   "body": {"applications": {}}},
  {"method": "GET", "path": "/apps", "status": 406, "body": "want JSON"},
  {"method": "GET", "path": "/networks", "query": {"filters": "{\"scope\":{\"swarm\":true}}"},
   "body": [{"Id": "n1"}]},
  {"method": "GET", "path": "/v2/apps", "query": {"embed": ["apps.tasks", "apps.readiness"]},
   "body": {"apps": []}},
  {"method": "POST", "path": "/", "bodyContains": "\"TableName\":\"korvane\"",
   "responseHeaders": {"X-Amzn-RequestId": "r1"}, "body": {"Items": []}}
]})";

// Runs `cmd` and gives what it printed.
std::string Output(const std::string& cmd) {
  // Collects standard output only; a command that can't be started gives "".
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    return out;
  }
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) {
    out.append(buf.data(), n);
  }
  pclose(p);
  return out;
}

TEST(FakeAPI, TheFirstMatchingRouteAnswers) {
  auto api = FakeAPI::Start(kFixture);
  ASSERT_TRUE(api) << api.error().Message();
  const std::string url = (*api)->URL();
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {url + "/version", R"(200 {"ApiVersion":"1.41","Version":"20.10.24"})"},
      {"-H 'Accept: application/json' " + url + "/apps", R"(200 {"applications":{}})"},
      {url + "/apps", "406 want JSON"},
      {"-G --data-urlencode 'filters={\"scope\":{\"swarm\":true}}' " + url + "/networks",
       R"(200 [{"Id":"n1"}])"},
      {url + "/networks?filters=x", R"(404 {"message":"no route for /networks"})"},
      {"-d '{\"TableName\":\"korvane\"}' " + url + "/", R"(200 {"Items":[]})"},
      {"-d '{\"TableName\":\"other\"}' " + url + "/", R"(404 {"message":"no route for /"})"},
      {"'" + url + "/v2/apps?embed=apps.tasks&embed=apps.readiness'", R"(200 {"apps":[]})"},
      {"'" + url + "/v2/apps?embed=apps.tasks'", R"(404 {"message":"no route for /v2/apps"})"},
  };
  for (const auto& c : cases) {
    // The body goes to a file so that the status is printed first and cat adds the body after it.
    // The shell's own process id, $$, is the same throughout one command and keeps the file names
    // of different shells apart.
    std::string got = Output("curl -s -w '%{http_code} ' -o /tmp/fakeapi-body-$$ " + c.args +
                             " && cat /tmp/fakeapi-body-$$; rm -f /tmp/fakeapi-body-$$");
    EXPECT_EQ(got, c.want) << c.args;
  }
  auto log = (*api)->Requests();
  // Each case sends one request, and unmatched ones are logged too, so log[i] belongs to cases[i]:
  // log[3] is the /networks request with encoded filters, log[5] the first POST and log[7] the
  // repeated parameter.
  ASSERT_EQ(log.size(), std::size(cases));
  auto line = nlohmann::json::parse(log[3]);
  EXPECT_EQ(line["method"], "GET");
  EXPECT_EQ(line["path"], "/networks");
  EXPECT_EQ(line["query"]["filters"], R"({"scope":{"swarm":true}})");
  EXPECT_THAT(line["headers"]["User-Agent"].get<std::string>(), HasSubstr("curl"));
  EXPECT_EQ(nlohmann::json::parse(log[5])["body"], R"({"TableName":"korvane"})");
  EXPECT_EQ(nlohmann::json::parse(log[7])["query"]["embed"],
            nlohmann::json::array({"apps.tasks", "apps.readiness"}));
}

TEST(FakeAPI, RefusesToListenBeyondLoopback) {
  // The fields not named keep their defaults.
  auto api = FakeAPI::Start(kFixture, Listen{.TCP = "0.0.0.0:0"});
  ASSERT_FALSE(api);
  EXPECT_THAT(api.error().Message(), HasSubstr("loopback addresses only"));
}

TEST(FakeAPIProgram, ServesAUnixSocketToCurlAndLogsTheRequest) {
  ASSERT_EQ(access("/usr/bin/curl", X_OK), 0) << "curl is missing: install the Debian package curl";
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("fakeapi-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "fixture.json") << kFixture; }
  const std::string sock = (dir / "api.sock").string();
  const std::string logFile = (dir / "log.jsonl").string();
  int out[2];
  // Close-on-exec keeps stray copies of the pipe out of child processes, which could otherwise
  // hold its write end open.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  test::peerprocess::Process api;
  ASSERT_TRUE(api.Start(
      {FAKEAPI_BIN, "--fixture", (dir / "fixture.json").string(), "--unix", sock, "--log", logFile},
      {}, (dir / "stderr").string(), {{1, out[1]}}));
  // With our copy of the write end closed, the read below meets the end of the file, and doesn't
  // block, if the program exits without printing a line.
  close(out[1]);
  // The first line is the address: the socket is listening once it is printed.
  std::string first;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') {
    first.push_back(c);
  }
  EXPECT_EQ(first, "unix://" + sock);
  // The connection goes to the socket path; the host in the URL only fills the Host header, which
  // the log check below expects as "docker".
  std::string body = Output("curl -s --unix-socket " + sock + " http://docker/version");
  EXPECT_EQ(body, R"({"ApiVersion":"1.41","Version":"20.10.24"})");
  EXPECT_EQ(api.Terminate(std::chrono::seconds(30)), 0);
  close(out[0]);
  std::ifstream log(logFile);
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["method"], "GET");
  EXPECT_EQ(j["path"], "/version");
  EXPECT_EQ(j["headers"]["Host"], "docker");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace test::fakeapi
