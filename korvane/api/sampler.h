// The process's own stack sampling, for the engine API's debugging routes: a processor profile
// taken with the profiling timer, and the stacks of all threads, each caught by a signal sent to
// that thread. Both walk the stack inside the signal handler with the unwinder over the
// program's unwind tables; a handler neither allocates nor locks, and writes into room made
// before the signals are armed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace korvane::api::sampler {

// The deepest stack kept; deeper ones keep their innermost frames.
inline constexpr int kMaxDepth = 64;

// One stack, the leaf first: the address of the interrupted instruction, then for each caller
// the address inside its call instruction (the return address less one), so that every address
// resolves to the line that was running.
struct Stack {
  std::vector<uintptr_t> pcs;
  int64_t count = 0;  // how many samples had this stack
};

struct CPUSamples {
  std::vector<Stack> stacks;
  // Samples that found no room left in the table.
  int64_t lost = 0;
  // The processor time that one sample stands for.
  base::Duration period{0};
  base::Time start;
  base::Duration duration{0};
};

// A processor profile in progress. The profiling timer counts the processor time of the whole
// process and interrupts whichever thread is running when a period is used up, so every thread
// is sampled in proportion to the time it runs. One profile at a time in the process.
class CPUProfile {
 public:
  // The samples are kept in a table of fixed size made here; `hz` samples per second of
  // processor time. Fails while another profile runs, or when the profiling signal belongs to
  // someone else.
  static base::Result<std::unique_ptr<CPUProfile>> Start(int hz = 100);
  // Stops the sampling when Stop was not called.
  ~CPUProfile();
  CPUProfile(const CPUProfile&) = delete;
  CPUProfile& operator=(const CPUProfile&) = delete;

  // Stops the sampling, waits for the handlers still running, and gives the samples (once).
  CPUSamples Stop();

 private:
  CPUProfile(base::Duration period, base::Time start);

  base::Duration period_;
  base::Time start_;
  std::chrono::steady_clock::time_point started_;
  bool stopped_ = false;
};

struct ThreadStack {
  pid_t tid = 0;
  std::string name;  // the kernel's name of the thread
  char state = '?';  // the kernel's state letter (R running, S sleeping, D waiting on I/O...)
  std::optional<Stack> stack;
  std::string missing;  // why there is no stack
};

// Every thread of the process with its stack, in thread-id order. A thread is asked with a
// signal of its own and given a fifth of a second to answer; one that blocks that signal, or
// does not answer in time, is listed without a stack. One listing at a time.
std::vector<ThreadStack> ThreadStacks();

}  // namespace korvane::api::sampler
