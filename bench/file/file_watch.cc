// The file provider on a large configuration: the time from a new version of a watched file of
// FRONTENDS frontends (10,000 by default; each with its own backend, server and route) being
// renamed into place to the configuration message that carries it, and, beside it, the build
// alone (render as a template, decode, certificates). Median and best of ROUNDS.
//
//   bench_file_watch [FRONTENDS] [ROUNDS]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvane/provider/file/provider.h"
#include "korvane/safe/pool.h"
#include "platform/base/fmt.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvane::types::ConfigMessage;

std::string Generate(int frontends, int generation) {
  std::string out;
  out.reserve(static_cast<size_t>(frontends) * 220);
  for (int i = 0; i < frontends; i++) {
    out += base::Sprintf(
        "[backends.b%d.servers.s1]\nurl = \"http://10.0.%d.%d:80\"\nweight = %d\n"
        "[frontends.f%d]\nbackend = \"b%d\"\npassHostHeader = true\n"
        "[frontends.f%d.routes.r]\nrule = \"Host:f%d.example.com;PathPrefix:/\"\n",
        i, i / 250, i % 250, 1 + generation, i, i, i, i);
  }
  return out;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::pair<double, double> MedianAndBest(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front()};
}

}  // namespace

int main(int argc, char** argv) {
  int frontends = argc > 1 ? std::atoi(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  char tmpl[] = "/tmp/qv-bench-file-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string file = dir + "/dynamic.toml";
  // New versions are prepared outside the watched folder, so that only the rename is seen.
  std::string aside = dir + "/aside";
  std::filesystem::create_directory(dir + "/watched");
  file = dir + "/watched/dynamic.toml";
  auto prepare = [&](const std::string& path, int generation) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << Generate(frontends, generation);
  };
  prepare(file, 0);

  korvane::provider::file::Provider p;
  p.Filename = file;
  std::vector<double> build;
  for (int r = 0; r < rounds; r++) {
    auto start = Clock::now();
    auto c = p.BuildConfiguration();
    build.push_back(Ms(Clock::now() - start));
    if (!c || c->Frontends.size() != static_cast<size_t>(frontends)) {
      std::fprintf(stderr, "build failed\n");
      return 1;
    }
  }

  p.Watch = true;
  base::Chan<ConfigMessage> ch(16);
  auto pool = korvane::safe::NewPool(base::Background());
  if (auto st = p.Provide(ch, *pool); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  (void)ch.Recv();  // the first configuration
  // Until the message that carries generation `r`; earlier ones (a file caught half written)
  // are passed over.
  auto awaitGeneration = [&](int r) {
    while (true) {
      auto m = ch.Recv();
      if (!m) {
        std::exit(1);
      }
      auto b = m->Configuration->Backends.find("b0");
      if (b != m->Configuration->Backends.end() && b->second &&
          b->second->Servers.at("s1").Weight == 1 + r) {
        return;
      }
    }
  };
  std::vector<double> renamed, written;
  for (int r = 1; r <= rounds; r++) {
    prepare(aside, r);
    auto start = Clock::now();
    std::filesystem::rename(aside, file);
    awaitGeneration(r);
    renamed.push_back(Ms(Clock::now() - start));
  }
  for (int r = rounds + 1; r <= 2 * rounds; r++) {
    std::string text = Generate(frontends, r);
    auto start = Clock::now();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    awaitGeneration(r);
    written.push_back(Ms(Clock::now() - start));
    // The rebuilds that the write's later events cause are drained before the next round.
    while (ch.RecvFor(std::chrono::milliseconds(300))) {
    }
  }
  pool->Stop();
  std::filesystem::remove_all(dir);

  auto [buildMedian, buildBest] = MedianAndBest(build);
  auto [renameMedian, renameBest] = MedianAndBest(renamed);
  auto [writeMedian, writeBest] = MedianAndBest(written);
  std::printf("file provider, %d frontends (%zu KiB), %d rounds\n", frontends,
              Generate(frontends, 0).size() / 1024, rounds);
  std::printf("  build alone (render + decode)       median %8.1f ms   best %8.1f ms\n",
              buildMedian, buildBest);
  std::printf("  renamed onto the file -> message    median %8.1f ms   best %8.1f ms\n",
              renameMedian, renameBest);
  std::printf("  written in place -> its message     median %8.1f ms   best %8.1f ms\n",
              writeMedian, writeBest);
  std::printf("number to beat: %.1f ms from a new file in place to its configuration message\n",
              renameMedian);
  return 0;
}
