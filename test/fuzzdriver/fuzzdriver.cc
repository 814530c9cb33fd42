// Runs a fuzz target's entry point over every file of its corpus folder, so that the corpus is a
// regression test in builds without libFuzzer. With QV_FUZZ_RUNS=N in the environment it then
// goes on with N random mutations of the corpus inputs (flips, inserts, deletes, splices): a
// plain mutation fuzzer for builds where libFuzzer is not available, best run in the asan build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/base/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  int files = 0;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; i++) {
    std::filesystem::path root(argv[i]);
    if (!std::filesystem::exists(root)) {
      std::fprintf(stderr, "corpus %s does not exist\n", argv[i]);
      return 1;
    }
    std::vector<std::filesystem::path> paths;
    if (std::filesystem::is_directory(root)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) {
          paths.push_back(e.path());
        }
      }
    } else {
      paths.push_back(root);
    }
    for (const auto& p : paths) {
      auto read = base::ReadFile(p);
      if (!read) {
        std::fprintf(stderr, "%s\n", read.error().Message().c_str());
        return 1;
      }
      std::string data = std::move(*read);
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      corpus.push_back(std::move(data));
      files++;
    }
  }
  std::printf("ran %d corpus inputs\n", files);
  const char* runsText = std::getenv("QV_FUZZ_RUNS");
  long runs = runsText != nullptr ? std::strtol(runsText, nullptr, 10) : 0;
  if (runs <= 0 || corpus.empty()) {
    return 0;
  }
  std::mt19937_64 rng(std::random_device{}());
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  for (long i = 0; i < runs; i++) {
    std::string data = corpus[pick(corpus.size())];
    int edits = 1 + static_cast<int>(pick(8));
    for (int e = 0; e < edits; e++) {
      switch (pick(5)) {
        case 0:
          if (!data.empty()) {
            data[pick(data.size())] ^= static_cast<char>(1u << pick(8));
          }
          break;
        case 1:
          data.insert(data.begin() + static_cast<long>(pick(data.size() + 1)),
                      static_cast<char>(pick(256)));
          break;
        case 2:
          if (!data.empty()) {
            data.erase(pick(data.size()), 1 + pick(4));
          }
          break;
        case 3: {
          const std::string& other = corpus[pick(corpus.size())];
          size_t from = pick(other.size() + 1);
          data.insert(pick(data.size() + 1), other.substr(from, pick(other.size() - from + 1)));
          break;
        }
        default:
          if (!data.empty()) {
            size_t at = pick(data.size());
            data.insert(at, data.substr(at, pick(16)));
          }
          break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  std::printf("ran %ld mutated inputs\n", runs);
  return 0;
}
