// What the debugging routes make of sampled stacks: program addresses resolved to function
// names (and files and lines when the program carries line tables), the profiles in the format
// that the standard profile tools read (korvane/api/proto/profile.proto, gzip-compressed), and
// the text listing of the threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvane/api/sampler.h"

namespace korvane::api::pprof {

struct Frame {
  std::string function;  // demangled
  std::string symbol;    // the name as linked
  std::string file;      // empty without line tables
  int line = 0;
  uintptr_t symbolStart = 0;  // the start of the symbol holding the address; 0 when unknown
};

// The functions at `pc`, the inlined ones first and the one holding the address last; empty
// when no symbol of the process covers the address. The first call reads the symbol tables of
// the program and its libraries, which are kept for the life of the process; calls may come
// from several threads.
std::vector<Frame> Symbolize(uintptr_t pc);

// The processor profile: sample types "samples"/"count" and "cpu"/"nanoseconds".
std::string CPUProfile(const sampler::CPUSamples& samples);

// The threads as a profile of one "threads"/"count" sample per distinct stack.
std::string ThreadProfile(const std::vector<sampler::ThreadStack>& threads);

// The threads as text: with `perThread`, each thread with its name, state and stack, one frame
// a line; otherwise the distinct stacks with the number of threads that have each, in the
// legacy text form that the profile tools also read ("thread profile: total N", then
// "<count> @ <addresses>" and one "#" line per frame).
std::string ThreadText(const std::vector<sampler::ThreadStack>& threads, bool perThread);

}  // namespace korvane::api::pprof
