// What each request middleware adds to a request that passes it: nanoseconds and heap
// allocations per request over an empty handler, next to the empty handler alone (the
// "bare" line). Requests are the shape the server hands on: a parsed line, a few headers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "korvane/log/log.h"
#include "korvane/middlewares/compress.h"
#include "korvane/middlewares/headers.h"
#include "korvane/middlewares/ip_whitelister.h"
#include "korvane/middlewares/path_rewrite.h"
#include "korvane/middlewares/pipelining/pipelining.h"
#include "korvane/middlewares/recover.h"
#include "korvane/middlewares/redirect/redirect.h"
#include "korvane/middlewares/request_host.h"
#include "korvane/middlewares/secure.h"
#include "platform/http/proxy/recorder.h"

namespace {

// Counts calls of the replaced operator new across the whole process, so only differences between
// two readings mean anything. It is atomic because any thread may allocate, and its constant
// initial value makes it ready before other globals allocate during start-up.
std::atomic<uint64_t> gAllocs{0};

}  // namespace

// The counting operator new hands out malloc'ed memory, which the matching deletes free; g++
// cannot see that they belong together where it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  // Relaxed order is enough, as the counter guards no other data. Array new ends up here too by
  // default; direct malloc calls and over-aligned new do not.
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhausted memory below, so an empty
  // request asks for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced along with the plain one, so that both release memory with
// free, matching the malloc above.
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace korvane::middlewares;

// Builds a chain of one middleware in front of `next`, the common shape of most builders below.
http::HandlerPtr Bind(ChainedHandlerPtr h, http::HandlerPtr next) {
  return NewChain({std::move(h)}, std::move(next));
}

// Finishes at once without touching the response. The cost of calling and awaiting this coroutine
// is part of each result, the "bare" one included.
http::HandlerPtr Empty() {
  return http::HandlerFunc::New(
      [](http::ResponseWriter&, http::Request&) -> http::Task<void> { co_return; });
}

// The values are chosen to get through the middlewares below: the path starts with /api, the
// client accepts only br, and the peer address and forwarded addresses fall in the ranges the
// white lists allow.
http::Request Proto() {
  http::Request r;
  http::RequestLine& l = r.MutableLine();
  l.Method = "GET";
  l.RequestURI = "/api/users/42?page=2";
  l.URL.Path = "/api/users/42";
  l.URL.RawQuery = "page=2";
  l.Host = "Shop.Example:8080";
  l.TargetParsed = true;
  r.RemoteAddr = "10.1.2.3:51000";
  r.Header.AddParsed("Host", "Shop.Example:8080");
  r.Header.AddParsed("User-Agent", "bench/1.0");
  r.Header.AddParsed("Accept", "*/*");
  r.Header.AddParsed("Accept-Encoding", "br");
  r.Header.AddParsed("X-Forwarded-For", "192.0.2.9, 10.9.9.9");
  return r;
}

// Serves a request of its own at each iteration through `h`, as the server hands on one it
// parsed (nobody else holds its line or header), counting allocations per request; making the
// request is part of every line, "bare" included.
void Run(benchmark::State& state, const http::HandlerPtr& h) {
  // The coroutine holds references to locals of this function. That works because io.run() returns
  // only when the coroutine is done.
  boost::asio::io_context io;
  uint64_t allocs = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> http::Task<void> {
        // One recorder serves all iterations. It is made before the first reading of the counter,
        // as are the allocations of co_spawn, so neither is counted.
        http::Recorder w;
        const uint64_t before = gAllocs.load(std::memory_order_relaxed);
        for (auto _ : state) {
          http::Request r = Proto();
          co_await h->ServeHTTP(w, r);
        }
        allocs = gAllocs.load(std::memory_order_relaxed) - before;
      },
      boost::asio::detached);
  io.run();
  // Averages over the iterations: 12,000 allocations in 1,000 iterations give 12. Subtract the
  // "bare" figure to get what the middleware itself adds.
  state.counters["allocs/request"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

using Builder = std::function<http::HandlerPtr(http::HandlerPtr)>;

// The handler is built once, before the timed loop, so set-up work such as parsing address ranges
// stays out of the result.
void BM_Middleware(benchmark::State& state, Builder build) { Run(state, build(Empty())); }

http::HandlerPtr Bare(http::HandlerPtr next) { return next; }

http::HandlerPtr Host(http::HandlerPtr next) {
  return Bind(std::make_shared<RequestHost>(), std::move(next));
}

http::HandlerPtr WhiteList(http::HandlerPtr next) {
  return Bind(*NewIPWhiteLister({"192.168.0.0/16", "10.0.0.0/8"}, false), std::move(next));
}

http::HandlerPtr WhiteListForwarded(http::HandlerPtr next) {
  return Bind(*NewIPWhiteLister({"10.9.0.0/16"}, true), std::move(next));
}

http::HandlerPtr Custom(http::HandlerPtr next) {
  HeaderOptions o;
  o.CustomRequestHeaders = {{"X-Frontend", "shop"}, {"X-Forwarded-Proto", "https"}};
  return Bind(std::make_shared<HeaderStruct>(o), std::move(next));
}

// The allowed host differs from the one in Proto() only in letter case.
http::HandlerPtr Security(http::HandlerPtr next) {
  korvane::types::Headers h;
  h.AllowedHosts = {"shop.example:8080"};
  h.FrameDeny = true;
  h.ContentTypeNosniff = true;
  h.STSSeconds = 3600;
  return Bind(NewSecure(h), std::move(next));
}

// StripPrefix keeps the next handler in a field of its own, so it is wired by hand instead of
// through Bind().
http::HandlerPtr Strip(http::HandlerPtr next) {
  auto s = std::make_shared<StripPrefix>();
  s->Prefixes = {"/api"};
  s->Handler = std::move(next);
  return s;
}

// For the path /api/users/42 the group captures 42, and the replacement gives /v2/user/42.
http::HandlerPtr ReplaceRegex(http::HandlerPtr next) {
  return NewReplacePathRegexHandler("^/api/users/(.*)$", "/v2/user/$1", std::move(next));
}

http::HandlerPtr Gzip(http::HandlerPtr next) {
  return Bind(std::make_shared<Compress>(), std::move(next));
}

http::HandlerPtr Recovery(http::HandlerPtr next) {
  return Bind(ChainRecoverHandler(), std::move(next));
}

http::HandlerPtr Pipelined(http::HandlerPtr next) {
  return pipelining::NewPipelining(std::move(next));
}

// Measures a pattern that is tried and does not match, after which the request goes on to `next`.
http::HandlerPtr RedirectPassing(http::HandlerPtr next) {
  return Bind(*redirect::NewRegexHandler("^https://", "http://x/", false), std::move(next));
}

// The second argument becomes part of the reported name, as in BM_Middleware/bare. This one is
// registered first and is the baseline for the rest.
BENCHMARK_CAPTURE(BM_Middleware, bare, Builder(Bare));
BENCHMARK_CAPTURE(BM_Middleware, request_host, Builder(Host));
BENCHMARK_CAPTURE(BM_Middleware, white_list, Builder(WhiteList));
BENCHMARK_CAPTURE(BM_Middleware, white_list_forwarded_for, Builder(WhiteListForwarded));
BENCHMARK_CAPTURE(BM_Middleware, custom_headers, Builder(Custom));
BENCHMARK_CAPTURE(BM_Middleware, security_headers, Builder(Security));
BENCHMARK_CAPTURE(BM_Middleware, strip_prefix, Builder(Strip));
BENCHMARK_CAPTURE(BM_Middleware, replace_path_regex, Builder(ReplaceRegex));
BENCHMARK_CAPTURE(BM_Middleware, compress_no_gzip_client, Builder(Gzip));
BENCHMARK_CAPTURE(BM_Middleware, recovery, Builder(Recovery));
BENCHMARK_CAPTURE(BM_Middleware, pipelining_get, Builder(Pipelined));
BENCHMARK_CAPTURE(BM_Middleware, redirect_not_matching, Builder(RedirectPassing));

}  // namespace

// Written out instead of using BENCHMARK_MAIN() so that the log level is set before any benchmark
// runs, keeping lower-level messages out of the timings.
int main(int argc, char** argv) {
  korvane::log::SetLevel(korvane::log::Level::kError);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
