// From the control node's SetHTTPChallengeToken to the data node answering the token on its
// entry point: one control node and one data node (quorvessa-testnode processes) on loopback,
// the server service deployed with HTTP-01 on "http" (":80"). Each round publishes a new token
// (the store's table keeps the earlier ones) and asks the data node for it until it answers.
// Prints p50, p99 and the longest of the rounds, and the part spent inside the call.
//
//   bench_acme_challenge [rounds, default 20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "pkg/provider/cluster_store.h"
#include "test/cluster/testnode.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_acme_challenge: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  char tmpl[] = "/tmp/qv-bench-acme-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  test::cluster::LoopbackCluster cluster;
  auto done = [&](int code) {
    cluster.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return code;
  };
  if (auto st = cluster.Start(dir, {"--hostname=localhost", "--serve"}); !st) {
    return done(Fail(st.error().Message()));
  }
  if (auto st = cluster.DeployServer(
          R"({"ACME":{"Email":"a@app.test","EntryPoint":"http","HTTPChallenge":{"EntryPoint":"http"}}})");
      !st) {
    return done(Fail(st.error().Message()));
  }
  auto facade = std::make_shared<quorvessa::core::Quorvessa>();
  facade->client = cluster.facade->client;
  facade->EnableACMEChallenge(quorvessa::core::kHTTPChallenge);
  quorvessa::provider::ClusterStore store(facade);

  std::vector<double> total, inCall;
  for (int i = 0; i < rounds; i++) {
    const std::string token = "tok-" + std::to_string(i);
    const std::string answer = token + ".thumbprint";
    auto start = Clock::now();
    if (auto st = store.SetHTTPChallengeToken(token, "app.test",
                                              reflect::Bytes(answer.begin(), answer.end()));
        !st) {
      return done(Fail(st.error().Message()));
    }
    auto returned = Clock::now();
    bool answered = test::cluster::Within([&] {
      auto r = test::cluster::Get(80, "/.well-known/acme-challenge/" + token, "app.test");
      return r.status == 200 && r.body == answer;
    });
    if (!answered) {
      return done(Fail("the data node never answered " + token));
    }
    total.push_back(Ms(Clock::now() - start));
    inCall.push_back(Ms(returned - start));
  }
  std::printf("SetHTTPChallengeToken -> data node answers (%d rounds)\n", rounds);
  std::printf("%-34s %10s %10s %10s\n", "", "p50 ms", "p99 ms", "max ms");
  std::printf("%-34s %10.0f %10.0f %10.0f\n", "until answered", Percentile(total, 0.5),
              Percentile(total, 0.99), *std::max_element(total.begin(), total.end()));
  std::printf("%-34s %10.0f %10.0f %10.0f\n", "inside SetHTTPChallengeToken",
              Percentile(inCall, 0.5), Percentile(inCall, 0.99),
              *std::max_element(inCall.begin(), inCall.end()));
  std::printf("p99 to beat: 5000 ms\n");
  return done(0);
}
