// The stream of writes that the kill test's writer (writer_main.cc) makes through the store, and
// the state it leaves after each step, so that the test can tell which steps were committed.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>

namespace clients::boltdb::workload {

struct Step {
  enum Kind { kPut, kDelete, kDeleteTree } kind = kPut;
  std::string key;
  std::string value;
};

// Step `i` (from 1) of the stream: puts of values from empty to several pages long, removals
// and now and then a whole directory removed, over a few hundred keys.
inline Step At(uint64_t i) {
  std::mt19937_64 rng(i * 0x9E3779B97F4A7C15ull);
  Step s;
  s.key = "/k/" + std::to_string(rng() % 40) + "/" + std::to_string(rng() % 10);
  uint64_t pick = rng() % 100;
  if (pick < 10) {
    s.kind = Step::kDelete;
  } else if (pick < 12) {
    s.kind = Step::kDeleteTree;
    s.key = "/k/" + std::to_string(rng() % 40);
  } else {
    size_t size = pick < 20 ? 4096 + rng() % 20000 : rng() % 300;
    s.value = "step " + std::to_string(i) + " ";
    s.value.resize(std::max(s.value.size(), size), static_cast<char>('a' + i % 26));
  }
  return s;
}

// Applies step `i` to a map of key to value.
inline void Apply(uint64_t i, std::map<std::string, std::string>& state) {
  Step s = At(i);
  switch (s.kind) {
    case Step::kPut:
      state[s.key] = s.value;
      break;
    case Step::kDelete:
      state.erase(s.key);
      break;
    case Step::kDeleteTree:
      for (auto it = state.lower_bound(s.key + "/");
           it != state.end() && it->first.starts_with(s.key + "/");) {
        it = state.erase(it);
      }
      break;
  }
}

}  // namespace clients::boltdb::workload
