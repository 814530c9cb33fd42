// Fuzz target for the template parser and, for texts that parse, restricted execution: no input
// may crash or hang, and none may make the process hold more than kMaxLiveBytes at once (the
// global allocation functions below count what is live and abort beyond it).
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "platform/tmpl/funcs.h"
#include "platform/tmpl/template.h"

namespace {

// Far above what the restricted limits let a template build (values and output of 64 KiB), far
// below what an unbounded one reaches.
constexpr size_t kMaxLiveBytes = size_t{256} << 20;
std::atomic<size_t> live{0};

void* Allocate(size_t n, size_t align) {
  if (n > kMaxLiveBytes || live.load(std::memory_order_relaxed) + n > kMaxLiveBytes) {
    std::fprintf(stderr, "allocation of %zu bytes with %zu live: beyond the bound of %zu\n", n,
                 live.load(), kMaxLiveBytes);
    std::abort();
  }
  void* p = align <= alignof(std::max_align_t)
                ? std::malloc(n == 0 ? 1 : n)
                : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
  return p;
}

void Free(void* p) {
  if (p != nullptr) {
    live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
  }
}

const tmpl::FuncMap& Library() {
  static const tmpl::FuncMap* m = new tmpl::FuncMap(tmpl::GenericFunctions());
  return *m;
}

const tmpl::Value& Data() {
  static const tmpl::Value* v = [] {
    auto inner = tmpl::NewRecord("*fuzz.Inner", {{"Name", "in"}, {"Count", 3}});
    auto* d = new tmpl::Value(tmpl::NewRecord(
        "*fuzz.Data", {
                          {"S", "text"},
                          {"I", 7},
                          {"F", 2.5},
                          {"L", tmpl::List{1, "two", tmpl::Value()}},
                          {"M", tmpl::NewMap({{"a", 1}, {"b", tmpl::NewMap({{"c", "d"}})}})},
                          {"Inner", inner},
                          {"Nil", tmpl::NilObject("*fuzz.Inner", {"Name"})},
                      }));
    return d;
  }();
  return *v;
}

}  // namespace

void* operator new(size_t n) { return Allocate(n, 0); }
void* operator new[](size_t n) { return Allocate(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return Allocate(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return Allocate(n, static_cast<size_t>(a)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // With the whole library the names resolve; nothing of it runs on fuzzed input.
  tmpl::Template full("fuzz");
  full.Funcs(Library());
  (void)full.Parse(text);

  tmpl::Template t = tmpl::Template::Restricted("fuzz");
  tmpl::Limits limits = tmpl::RestrictedLimits();
  limits.maxDepth = 50;
  limits.maxSteps = 20000;
  t.SetLimits(limits);
  if (t.Parse(text)) {
    std::string out;
    (void)t.Execute(out, Data());
  }
  return 0;
}
