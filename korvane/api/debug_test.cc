// The profile routes against this test process itself: a processor profile names the function
// that burns the processor, the thread listing shows a parked thread in its waiting function,
// addresses resolve to names, and what the program cannot record answers 501.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "korvane/api/handler.h"
#include "korvane/api/proto/profile.pb.h"
#include "korvane/api/sampler.h"
#include "mux/mux.h"
#include "platform/base/fmt.h"
#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"
#include "test/httptest/httptest.h"

namespace korvane::api {
namespace {

using namespace std::chrono_literals;
namespace pb = korvane::api::profile;

http::Recorder Debug(std::string_view method, std::string_view path, std::string body = "") {
  static const std::shared_ptr<mux::Router> router = [] {
    auto r = mux::NewRouter();
    DebugHandler{}.AddRoutes(*r);
    return r;
  }();
  http::Recorder w;
  http::Request r =
      httptest::NewRequest(method, "http://localhost" + std::string(path), std::move(body));
  asynctest::Run(router->ServeHTTP(w, r));
  return w;
}

std::string Gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer. With plain MAX_WBITS
  // it would look for a zlib header and refuse the body.
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[1 << 16];
  int rc = Z_OK;
  // Each turn offers the whole 64 KiB buffer again and appends only the part that was filled: with
  // 1000 bytes left unused, 64536 are kept. A body cut short leaves the loop with Z_BUF_ERROR
  // rather than turning forever, and the check after the loop then fails.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

pb::Profile Decode(const std::string& gzipped) {
  pb::Profile p;
  EXPECT_TRUE(p.ParseFromString(Gunzip(gzipped)));
  return p;
}

// The names of the functions of every location of every sample with the value at `index`.
std::vector<std::pair<std::vector<std::string>, int64_t>> Stacks(const pb::Profile& p,
                                                                 int index = 0) {
  // A profile refers to everything by number: a sample lists location ids, a location's lines hold
  // function ids, and a function's name is an index into the string table. Both maps are filled
  // before the samples are read, so the samples resolve with plain look-ups. One location can give
  // several names, as it does for inlined calls.
  std::map<uint64_t, std::string> functions;
  for (const auto& f : p.function()) {
    functions[f.id()] = p.string_table(static_cast<int>(f.name()));
  }
  std::map<uint64_t, std::vector<std::string>> locations;
  for (const auto& l : p.location()) {
    for (const auto& line : l.line()) {
      locations[l.id()].push_back(functions[line.function_id()]);
    }
  }
  std::vector<std::pair<std::vector<std::string>, int64_t>> out;
  for (const auto& s : p.sample()) {
    std::vector<std::string> names;
    for (uint64_t id : s.location_id()) {
      for (const auto& n : locations[id]) {
        names.push_back(n);
      }
    }
    out.emplace_back(std::move(names), s.value(index));
  }
  return out;
}

// Adds the first value of each sample whose stack has a name containing `function`. The break
// counts a sample once however often the name recurs: a recursive stack with the value 3 adds 3,
// not 6.
int64_t SamplesIn(const pb::Profile& p, std::string_view function) {
  int64_t n = 0;
  for (const auto& [names, value] : Stacks(p)) {
    for (const auto& name : names) {
      if (name.find(function) != std::string::npos) {
        n += value;
        break;
      }
    }
  }
  return n;
}

// The kernel's name of this program's threads.
std::string ThreadName() {
  // This file holds the main thread's name, which threads started from it inherit. It is read
  // rather than written out because Linux keeps at most 15 characters, so a name such as
  // "korvane_api_test", with 16, comes back without its last letter.
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Receives the result of the burning loop. Without a visible use of the result the compiler could
// drop the arithmetic, and there would be nothing to sample.
std::atomic<uint64_t> sink{0};

// Must stay out of line, since the tests look for its name in stacks and take its address. The
// flag is read once per 100000 steps, so nearly all the time goes to the arithmetic, whose
// unsigned overflow wraps by definition.
__attribute__((noinline)) void BurnProcessorTime(const std::atomic<bool>& stop) {
  uint64_t x = 1;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 100000; i++) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
    }
    sink.fetch_add(x, std::memory_order_relaxed);
  }
}

TEST(ProfileRoutes, AProcessorProfileNamesTheFunctionThatRuns) {
  std::atomic<bool> stop{false};
  // The burner runs from before the request until after its answer, so the whole profiled second
  // has work to sample. It is joined ahead of the first ASSERT: a return from the test with the
  // thread still joinable would end the process.
  std::thread burner([&] { BurnProcessorTime(stop); });
  auto w = Debug("GET", "/debug/pprof/profile?seconds=1");
  stop = true;
  burner.join();
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(w.HeaderMap.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.HeaderMap.Get("Content-Disposition"), "attachment; filename=\"profile\"");
  pb::Profile p = Decode(w.Body);
  ASSERT_EQ(p.sample_type_size(), 2);
  // The profile format reserves entry 0 of the string table for the empty text, so a name index
  // left at its default reads as no name.
  EXPECT_EQ(p.string_table(0), "");
  EXPECT_EQ(p.string_table(static_cast<int>(p.sample_type(1).type())), "cpu");
  EXPECT_EQ(p.string_table(static_cast<int>(p.sample_type(1).unit())), "nanoseconds");
  // The period is 10 ms in nanoseconds, that is 100 samples for each second of processor time. A
  // sample counted 3 times must therefore carry 30000000 as its second value.
  EXPECT_EQ(p.period(), 10000000);
  EXPECT_GE(p.duration_nanos(), 1000000000);
  // Each sample's second value is its processor time.
  for (const auto& s : p.sample()) {
    EXPECT_EQ(s.value(1), s.value(0) * p.period());
  }
  EXPECT_GT(SamplesIn(p, "BurnProcessorTime"), 0);
  // Every location lies in a mapping of the process, the one of this program among them.
  std::set<uint64_t> mappings;
  bool self = false;
  for (const auto& m : p.mapping()) {
    mappings.insert(m.id());
    self = self || (m.has_functions() &&
                    p.string_table(static_cast<int>(m.filename())).find("korvane_api_test") !=
                        std::string::npos);
  }
  EXPECT_TRUE(self);
  for (const auto& l : p.location()) {
    EXPECT_TRUE(mappings.contains(l.mapping_id())) << std::hex << l.address();
  }
}

TEST(ProfileRoutes, OneProcessorProfileAtATime) {
  // The first profile is started directly and held in this scope, so the route is certain to find
  // one running, with no race between two requests.
  auto first = sampler::CPUProfile::Start();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(sampler::CPUProfile::Start());
  auto w = Debug("GET", "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(w.Code, 500);
  EXPECT_EQ(w.Body, "Could not enable CPU profiling: a CPU profile is already being taken\n");
  EXPECT_EQ(w.HeaderMap.Get("X-Go-Pprof"), "1");
  (void)(*first)->Stop();
  // Once stopped, the next may start; its destruction stops it as well.
  EXPECT_TRUE(sampler::CPUProfile::Start());
  EXPECT_TRUE(sampler::CPUProfile::Start());
}

TEST(ProfileRoutes, TheDurationIsAPositiveNumberOfSecondsUpToAMinute) {
  // The last entry sends "seconds=" with nothing after it, which is refused like any other bad
  // number and does not fall back to the default duration.
  for (std::string_view seconds : {"0", "-1", "61", "1.5", "x", ""}) {
    auto w = Debug("GET", "/debug/pprof/profile?seconds=" + std::string(seconds));
    EXPECT_EQ(w.Code, 400) << seconds;
    EXPECT_EQ(w.HeaderMap.Get("Content-Type"), "text/plain; charset=utf-8") << seconds;
  }
}

TEST(ProfileRoutes, AddressesResolveToFunctionNames) {
  const auto burn = reinterpret_cast<uintptr_t>(&BurnProcessorTime);
  EXPECT_EQ(Debug("GET", "/debug/pprof/symbol").Body, "num_symbols: 1\n");
  // The address asked for lies 4 bytes inside the function, so the look-up has to find the
  // function that encloses it and not just match a start address. The answer repeats the address
  // as it was asked.
  const std::string want = base::Sprintf(
      "num_symbols: 1\n%#x korvane::api::(anonymous namespace)::BurnProcessorTime(", burn + 4);
  // The same pair of addresses, joined by "+", goes once in the body of a POST and once as the
  // query of a GET; both must give the same answer.
  for (const auto& [method, query, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "", base::Sprintf("%#x+0x1", burn + 4)},
           {"GET", base::Sprintf("?%#x+0x1", burn + 4), ""},
       }) {
    auto w = Debug(method, "/debug/pprof/symbol" + query, body);
    EXPECT_EQ(w.Code, 200) << method;
    // The address 0x1 belongs to nothing and is left out.
    EXPECT_TRUE(w.Body.starts_with(want)) << method << ": " << w.Body;
    EXPECT_EQ(std::count(w.Body.begin(), w.Body.end(), '\n'), 2) << w.Body;
  }
}

// Stays in its own frame until released: the caller learns it has entered.
__attribute__((noinline)) void ParkUntil(std::promise<void>& entered, std::future<void> released) {
  // The caller may look while this thread is still between the two calls. That does no harm, as
  // both are made from this frame and its name is on the stack either way.
  entered.set_value();
  released.wait();
}

TEST(ProfileRoutes, ThreadsAreListedWithTheirStacks) {
  std::promise<void> entered, release, releaseBlocked;
  std::thread parked([&, f = release.get_future()]() mutable { ParkUntil(entered, std::move(f)); });
  // A thread that blocks every signal cannot be asked for its stack, but is still listed.
  std::promise<pid_t> blockedID;
  std::thread blocked([&, f = releaseBlocked.get_future()]() mutable {
    // The mask applies to the calling thread alone, and the thread id is published only after it
    // is set. The test therefore cannot ask for the listing while this thread still accepts
    // signals.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    blockedID.set_value(gettid());
    f.wait();
  });
  const pid_t blockedTID = blockedID.get_future().get();
  entered.get_future().wait();

  // All three listings are taken while both threads are held, and both are released and joined
  // before anything is asserted, so a failed ASSERT cannot leave a running thread behind.
  auto all = Debug("GET", "/debug/pprof/goroutine?debug=2");
  auto grouped = Debug("GET", "/debug/pprof/goroutine?debug=1");
  auto profile = Debug("GET", "/debug/pprof/goroutine");
  release.set_value();
  releaseBlocked.set_value();
  parked.join();
  blocked.join();

  ASSERT_EQ(all.Code, 200);
  EXPECT_EQ(all.HeaderMap.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(all.Body.find("ParkUntil("), std::string::npos) << all.Body;
  // Finds the header line of the blocked thread, of the form: thread 4321 "name" [. The searches
  // below begin there and so pass over the threads listed earlier.
  const size_t at = all.Body.find(base::Sprintf("thread %d %q [", blockedTID, ThreadName()));
  ASSERT_NE(at, std::string::npos) << all.Body;
  // Equal positions mean that the first header end after `at` is the one followed by the note,
  // which ties the note to this thread and not to a later one.
  EXPECT_EQ(all.Body.find("]:\n\t(no stack: the thread blocks the signal", at),
            all.Body.find("]:\n", at))
      << all.Body;
  EXPECT_TRUE(grouped.Body.starts_with("thread profile: total ")) << grouped.Body;
  EXPECT_NE(grouped.Body.find("ParkUntil("), std::string::npos) << grouped.Body;
  pb::Profile p = Decode(profile.Body);
  ASSERT_EQ(p.sample_type_size(), 1);
  EXPECT_EQ(p.string_table(static_cast<int>(p.sample_type(0).type())), "threads");
  // The single value of a sample counts threads here, and exactly one thread stands in ParkUntil.
  EXPECT_EQ(SamplesIn(p, "ParkUntil("), 1);
}

TEST(ProfileRoutes, WhatCannotBeRecordedSaysWhy) {
  struct Case {
    std::string path;
    int code;
    std::string body;
  };
  // A known profile that cannot be taken answers 501 with its reason, while a name that is no
  // profile at all answers 404.
  const Case cases[] = {
      {"/debug/pprof/heap", 501,
       "the memory allocator of this program records no allocation samples\n"},
      {"/debug/pprof/allocs", 501,
       "the memory allocator of this program records no allocation samples\n"},
      {"/debug/pprof/block", 501,
       "this program does not sample the time its threads spend blocked\n"},
      {"/debug/pprof/mutex", 501, "this program does not sample lock contention\n"},
      {"/debug/pprof/threadcreate", 501,
       "this program does not record where its threads were created\n"},
      {"/debug/pprof/trace?seconds=1", 501,
       "execution traces record a runtime scheduler's events; this program has none\n"},
      {"/debug/pprof/nosuch", 404, "Unknown profile\n"},
  };
  for (const auto& c : cases) {
    auto w = Debug("GET", c.path);
    EXPECT_EQ(w.Code, c.code) << c.path;
    EXPECT_EQ(w.Body, c.body) << c.path;
  }
  auto index = Debug("GET", "/debug/pprof/");
  EXPECT_EQ(index.Code, 200);
  EXPECT_EQ(index.HeaderMap.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.Body.find("<a href='goroutine?debug=1'>goroutine</a>"), std::string::npos);
  // The index must link only to what can be taken, so the heap profile has no link.
  EXPECT_EQ(index.Body.find("href='heap"), std::string::npos);
  auto cmdline = Debug("GET", "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.Body.find('\n'), std::string::npos);
  EXPECT_NE(cmdline.Body.find("korvane_api_test"), std::string::npos) << cmdline.Body;
}

}  // namespace
}  // namespace korvane::api
