#include "korvane/api/sampler.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/base/file.h"
#include "platform/base/strings.h"

namespace korvane::api::sampler {
namespace {

using namespace std::chrono_literals;

// ---- the stack walk, safe inside a signal handler ----
//
// The unwinder finds each frame's unwind entry through the C library's lock-free object
// look-up, so it takes no lock the interrupted thread may hold; its one-time set-up is done by
// a first walk outside any handler (warmUp) before a signal is armed.

struct Walk {
  uintptr_t* out;
  int depth = 0;
  int skip = 0;        // frames still to drop (a walk from here)
  uintptr_t leaf = 0;  // the interrupted instruction (a walk from a signal); 0: none
  bool found = false;  // the walk has passed the signal frame
};

_Unwind_Reason_Code step(_Unwind_Context* context, void* arg) {
  Walk& w = *static_cast<Walk*>(arg);
  int beforeInsn = 0;
  const uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInsn);
  if (ip == 0) {
    return _URC_END_OF_STACK;
  }
  if (w.leaf != 0 && !w.found) {
    // The handler's own frames and the signal trampoline come first: the interrupted frame is
    // the one whose address is the interrupted instruction.
    if (ip != w.leaf) {
      return _URC_NO_REASON;
    }
    w.found = true;
    w.out[w.depth++] = ip;
  } else if (w.skip > 0) {
    w.skip--;
    return _URC_NO_REASON;
  } else {
    // A return address points after its call; less one it points inside the call.
    w.out[w.depth++] = beforeInsn != 0 ? ip : ip - 1;
  }
  return w.depth == kMaxDepth ? _URC_END_OF_STACK : _URC_NO_REASON;
}

uintptr_t interruptedPC(void* ucontext) {
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
#error "the interrupted instruction's address is not known on this processor"
#endif
}

// The interrupted thread's stack from inside a signal handler, into `out` (kMaxDepth room).
int walkFromSignal(void* ucontext, uintptr_t* out) {
  Walk w{out};
  w.leaf = interruptedPC(ucontext);
  _Unwind_Backtrace(step, &w);
  if (!w.found) {
    // The unwinder could not step through the signal frame: the leaf alone is still true.
    out[0] = w.leaf;
    return 1;
  }
  return w.depth;
}

// The calling thread's stack, without its own `skip` innermost frames.
int walkHere(uintptr_t* out, int skip) {
  Walk w{out};
  w.skip = skip + 1;  // and this function's
  _Unwind_Backtrace(step, &w);
  return w.depth;
}

void warmUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    uintptr_t pcs[kMaxDepth];
    (void)walkHere(pcs, 0);
  });
}

// Installs `handler` for `sig` once, for the life of the process: a signal still pending when a
// profile ends must find a handler, as the default action of SIGPROF ends the process. Fails when
// another part of the process handles `sig` already.
base::Status installOnce(int sig, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) != 0) {
    return base::ErrnoError(errno, "sigaction");
  }
  if ((old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction == handler) {
    return base::Ok();
  }
  if ((old.sa_flags & SA_SIGINFO) != 0 ||
      (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
    return base::Errorf("signal %d is handled by another part of this program", sig);
  }
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(sig, &sa, nullptr) != 0) {
    return base::ErrnoError(errno, "sigaction");
  }
  return base::Ok();
}

// ---- the processor profile ----

// Samples with the same stack share one bucket. A handler claims an empty bucket with a
// compare-and-swap and fills it before it marks it ready; a stack whose bucket is being filled
// by another thread at that moment takes the next one (the copies are merged when read).
constexpr size_t kBuckets = 16384;  // a power of two; about 8.6 MB while a profile runs
constexpr int kProbes = 32;

struct Bucket {
  static constexpr uint32_t kEmpty = 0, kFilling = 1, kReady = 2;
  std::atomic<uint32_t> state{kEmpty};
  uint32_t depth = 0;
  uint64_t hash = 0;
  std::atomic<int64_t> count{0};
  uintptr_t pcs[kMaxDepth];
};

// The table of the running profile; null when none runs. A handler counts itself in
// `inflight` before it reads the table, and Stop clears the table before it waits for
// `inflight` to drain, so no handler still holds the table when it is read and freed.
std::atomic<Bucket*> table{nullptr};
std::atomic<int> inflight{0};
std::atomic<int64_t> lostSamples{0};
std::atomic<bool> running{false};

uint64_t hashOf(const uintptr_t* pcs, int depth) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the addresses
  for (int i = 0; i < depth; i++) {
    h = (h ^ pcs[i]) * 1099511628211ull;
  }
  return h;
}

void record(Bucket* buckets, const uintptr_t* pcs, int depth) {
  const uint64_t h = hashOf(pcs, depth);
  for (int probe = 0; probe < kProbes; probe++) {
    Bucket& b = buckets[(h + static_cast<uint64_t>(probe)) & (kBuckets - 1)];
    uint32_t state = b.state.load(std::memory_order_acquire);
    if (state == Bucket::kEmpty) {
      if (b.state.compare_exchange_strong(state, Bucket::kFilling, std::memory_order_acquire)) {
        b.depth = static_cast<uint32_t>(depth);
        b.hash = h;
        std::memcpy(b.pcs, pcs, sizeof(uintptr_t) * static_cast<size_t>(depth));
        b.count.store(1, std::memory_order_relaxed);
        b.state.store(Bucket::kReady, std::memory_order_release);
        return;
      }
    }
    if (state == Bucket::kReady && b.hash == h && b.depth == static_cast<uint32_t>(depth) &&
        std::memcmp(b.pcs, pcs, sizeof(uintptr_t) * static_cast<size_t>(depth)) == 0) {
      b.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  lostSamples.fetch_add(1, std::memory_order_relaxed);
}

void onProfilingSignal(int, siginfo_t*, void* ucontext) {
  const int savedErrno = errno;
  inflight.fetch_add(1);
  if (Bucket* buckets = table.load()) {
    uintptr_t pcs[kMaxDepth];
    const int depth = walkFromSignal(ucontext, pcs);
    record(buckets, pcs, depth);
  }
  inflight.fetch_sub(1);
  errno = savedErrno;
}

base::Status setTimer(base::Duration period) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(period).count();
  itimerval t{};
  t.it_interval.tv_sec = static_cast<time_t>(us / 1000000);
  t.it_interval.tv_usec = static_cast<suseconds_t>(us % 1000000);
  t.it_value = t.it_interval;
  if (setitimer(ITIMER_PROF, &t, nullptr) != 0) {
    return base::ErrnoError(errno, "setitimer");
  }
  return base::Ok();
}

// ---- the stacks of all threads ----

// One request at a time, to one thread: its phase and round in one word, so that a handler
// that comes too late for its round (the asker gave up on it) finds the word changed and
// leaves the slot alone.
constexpr uint64_t kOpen = 0, kWriting = 1, kDone = 2, kClosed = 3;
std::atomic<uint64_t> asking{kClosed};
std::atomic<pid_t> askedThread{0};
uintptr_t slot[kMaxDepth];
int slotDepth = 0;
std::mutex listing;  // one listing at a time

int stackSignal() { return SIGRTMIN + 5; }

pid_t currentThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void onStackSignal(int, siginfo_t*, void* ucontext) {
  const int savedErrno = errno;
  uint64_t word = asking.load(std::memory_order_acquire);
  if ((word & 3) == kOpen && askedThread.load(std::memory_order_relaxed) == currentThread() &&
      asking.compare_exchange_strong(word, (word & ~3ull) | kWriting, std::memory_order_acquire)) {
    slotDepth = walkFromSignal(ucontext, slot);
    asking.store((word & ~3ull) | kDone, std::memory_order_release);
  }
  errno = savedErrno;
}

std::string readProc(pid_t tid, const char* file) {
  return base::ReadFile("/proc/self/task/" + std::to_string(tid) + "/" + file).value_or("");
}

// Whether the thread blocks `sig`, from the SigBlk line of its status.
bool blocks(const std::string& status, int sig) {
  size_t at = status.find("SigBlk:");
  if (at == std::string::npos) {
    return false;
  }
  const uint64_t mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  return (mask >> (sig - 1) & 1) != 0;
}

std::vector<pid_t> threadIDs() {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return out;
  }
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
      out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
  }
  closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

Stack toStack(const uintptr_t* pcs, int depth) {
  return Stack{std::vector<uintptr_t>(pcs, pcs + depth), 1};
}

// Asks thread `tid` for its stack; nullopt when it does not answer in time.
std::optional<Stack> ask(pid_t tid, uint64_t round) {
  const uint64_t open = round << 2 | kOpen;
  askedThread.store(tid, std::memory_order_relaxed);
  asking.store(open, std::memory_order_release);
  if (::syscall(SYS_tgkill, ::getpid(), tid, stackSignal()) != 0) {
    asking.store(round << 2 | kClosed);
    return std::nullopt;  // gone meanwhile
  }
  const auto deadline = std::chrono::steady_clock::now() + 200ms;
  while (true) {
    const uint64_t word = asking.load(std::memory_order_acquire);
    if (word == (round << 2 | kDone)) {
      return toStack(slot, slotDepth);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      uint64_t expected = open;
      if (asking.compare_exchange_strong(expected, round << 2 | kClosed)) {
        return std::nullopt;
      }
      // The handler is writing: it ends in a moment.
    }
    std::this_thread::sleep_for(50us);
  }
}

}  // namespace

CPUProfile::CPUProfile(base::Duration period, base::Time start)
    : period_(period), start_(start), started_(std::chrono::steady_clock::now()) {}

base::Result<std::unique_ptr<CPUProfile>> CPUProfile::Start(int hz) {
  if (hz <= 0 || hz > 1000) {
    return base::Errorf("a sampling rate of %d per second is out of range", hz);
  }
  if (running.exchange(true)) {
    return base::NewError("a CPU profile is already being taken");
  }
  if (auto st = installOnce(SIGPROF, onProfilingSignal); !st) {
    running = false;
    return st.error();
  }
  warmUp();
  lostSamples = 0;
  table.store(new Bucket[kBuckets]);
  const base::Duration period = std::chrono::duration_cast<base::Duration>(1s) / hz;
  if (auto st = setTimer(period); !st) {
    delete[] table.exchange(nullptr);
    running = false;
    return st.error();
  }
  return std::unique_ptr<CPUProfile>(new CPUProfile(period, std::chrono::system_clock::now()));
}

CPUProfile::~CPUProfile() {
  if (!stopped_) {
    (void)Stop();
  }
}

CPUSamples CPUProfile::Stop() {
  CPUSamples out;
  if (stopped_) {
    return out;
  }
  stopped_ = true;
  Bucket* buckets = table.exchange(nullptr);
  (void)setTimer(base::Duration(0));
  while (inflight.load() != 0) {
    std::this_thread::yield();
  }
  out.period = period_;
  out.start = start_;
  out.duration = std::chrono::steady_clock::now() - started_;
  out.lost = lostSamples.load();
  for (size_t i = 0; i < kBuckets; i++) {
    const Bucket& b = buckets[i];
    if (b.state.load(std::memory_order_acquire) == Bucket::kReady) {
      Stack s = toStack(b.pcs, static_cast<int>(b.depth));
      s.count = b.count.load(std::memory_order_relaxed);
      out.stacks.push_back(std::move(s));
    }
  }
  delete[] buckets;
  running = false;
  return out;
}

std::vector<ThreadStack> ThreadStacks() {
  std::lock_guard lock(listing);
  std::vector<ThreadStack> out;
  const int sig = stackSignal();
  const base::Status installed = installOnce(sig, onStackSignal);
  warmUp();
  const pid_t self = currentThread();
  static uint64_t round = 0;  // under `listing`
  for (pid_t tid : threadIDs()) {
    ThreadStack& t = out.emplace_back();
    t.tid = tid;
    const std::string comm = readProc(tid, "comm");
    t.name = std::string(base::strings::TrimRight(comm, "\n"));
    // The state follows the name in parentheses, which may itself hold any character.
    const std::string stat = readProc(tid, "stat");
    if (size_t close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
      t.state = stat[close + 2];
    }
    if (tid == self) {
      uintptr_t pcs[kMaxDepth];
      t.stack = toStack(pcs, walkHere(pcs, 0));
      continue;
    }
    if (!installed) {
      t.missing = installed.error().Message();
      continue;
    }
    if (blocks(readProc(tid, "status"), sig)) {
      t.missing = "the thread blocks the signal that shows its stack";
      continue;
    }
    t.stack = ask(tid, ++round);
    if (!t.stack) {
      t.missing = "the thread did not answer in time";
    }
  }
  return out;
}

}  // namespace korvane::api::sampler
