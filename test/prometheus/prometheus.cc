/*
 * Puts its input in a fresh temporary directory, runs the installed promtool or prometheus on it,
 * and turns exit codes, logs and API replies into a result or an error text. CheckMetrics is one
 * self-contained run, while a Server spans its constructor to its destructor and keeps the
 * directory, port and child process in members. Constructor failures land in error_ instead of
 * being thrown, so a caller checks Error() before relying on URL() or WaitForQuery().
 */
#include "test/prometheus/prometheus.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/base/file.h"
#include "platform/base/fmt.h"
#include "platform/http/client/client.h"
#include "platform/http/core/url.h"

namespace test::prometheus {

namespace {

constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr const char* kPrometheus = "/usr/bin/prometheus";
const char* const kMissing = "%s is missing: apt-get install -y --no-install-recommends prometheus";

// mkdtemp fills in the X's in place, so the template must be a writable array and not a pointer to
// a literal. An empty result means no directory was made.
std::string TempDir() {
  char tmpl[] = "/tmp/qv-prometheus-XXXXXX";
  return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

}  // namespace

base::Result<std::string> CheckMetrics(std::string_view exposition) {
  if (access(kPromtool, X_OK) != 0) {
    return base::Errorf(kMissing, kPromtool);
  }
  std::string dir = TempDir();
  std::string file = dir + "/metrics.txt";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(file) << exposition;
  std::string out;
  FILE* p = popen(base::Sprintf("%s check metrics < %s 2>&1", kPromtool, file).c_str(), "r");
  char buf[4096];
  // Reads to end of file before pclose; closing the pipe while promtool still writes could end it
  // by SIGPIPE and lose its exit code.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
    out.append(buf, n);
  }
  int status = pclose(p);
  std::filesystem::remove_all(dir);
  // A child ended by a signal has no exit code, so it is reported as -1 and falls through to the
  // error.
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (rc == 0 || rc == 3) {  // 3: the text parses but breaks lint rules, listed in `out`
    return out;
  }
  return base::Errorf("promtool failed (%d): %s", rc, out);
}

Server::Server(std::string target, std::string path) {
  if (access(kPrometheus, X_OK) != 0) {
    error_ = base::Sprintf(kMissing, kPrometheus);
    return;
  }
  dir_ = TempDir();
  auto ports = peerprocess::FreePorts(1);
  if (ports.empty()) {
    error_ = "no free loopback port";
    return;
  }
  port_ = ports[0];
  // Prometheus rejects a scrape timeout longer than the scrape interval, so the two values have to
  // be changed together.
  std::ofstream(dir_ + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      << "scrape_configs:\n  - job_name: quorvessa\n    metrics_path: " << path << "\n"
      << "    static_configs:\n      - targets: ['" << target << "']\n";
  const std::string logFile = dir_ + "/prometheus.log";
  if (auto st = process_.Start(
          {kPrometheus, "--config.file=" + dir_ + "/prometheus.yml",
           "--storage.tsdb.path=" + dir_ + "/data",
           base::Sprintf("--web.listen-address=127.0.0.1:%d", port_), "--log.level=warn"},
          {}, logFile);
      !st) {
    error_ = st.error().Message();
    return;
  }
  http::Client client;
  client.Timeout = std::chrono::seconds(1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls until the ready endpoint answers 200, and gives up early if the process exits, for
  // example on a configuration it refuses. The log then becomes part of error_.
  while (std::chrono::steady_clock::now() < deadline && process_.Running()) {
    auto res = client.Get(URL() + "/-/ready");
    if (res && res->StatusCode == 200) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error_ = "prometheus did not start: " + base::ReadFile(logFile).value_or("");
}

Server::~Server() {
  // The process goes first, so that it no longer writes into the directory being removed. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  process_.Terminate(std::chrono::seconds(5));
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Server::URL() const { return base::Sprintf("http://127.0.0.1:%d", port_); }

base::Result<std::string> Server::WaitForQuery(std::string_view query,
                                               std::chrono::seconds timeout) {
  http::Client client;
  client.Timeout = std::chrono::seconds(2);
  std::string url = URL() + "/api/v1/query?query=" + http::QueryEscape(query);
  std::string last;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto res = client.Get(url);
    if (res) {
      last = std::string(http::BodyText(*res));
      // With exceptions off, a body that is not JSON yields a discarded value and the loop tries
      // again. A missing "result" is inserted as null, which counts as empty. A sample whose value
      // is 0 is still an element of the result, so it ends the wait.
      auto doc = nlohmann::json::parse(last, nullptr, false);
      if (!doc.is_discarded() && doc.contains("data") && !doc["data"]["result"].empty()) {
        return doc["data"]["result"].dump();
      }
    } else {
      // `last` holds the latest body or transport error, so the time-out message shows why the
      // query had no result.
      last = res.error().Message();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return base::Errorf("no result for %s: %s", query, last);
}

}  // namespace test::prometheus
