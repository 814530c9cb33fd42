/*
 * Turns sampled stacks into gzip-compressed profile messages or plain text. Symbolize is the
 * shared base: it asks libbacktrace about one address and returns the frames there, inlined ones
 * ahead of the function that holds them. For a profile, a Builder reads the memory mappings, each
 * Sample call enters its addresses through location, function and text, and Finish adds the
 * mappings and serializes, so it must come last and once. The text listings skip the Builder and
 * format the frames from Symbolize directly. The look-up state outlives the calls, while a Builder
 * lives for one profile.
 */
#include "korvane/api/pprof.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include BOOST_STACKTRACE_BACKTRACE_INCLUDE_FILE

#include "korvane/api/proto/profile.pb.h"
#include "platform/base/file.h"
#include "platform/base/fmt.h"
#include "platform/gzip/gzip.h"

namespace korvane::api::pprof {
namespace {

namespace pb = korvane::api::profile;

// Names that are not mangled C++ ones, such as main, fail to demangle and come back unchanged. The
// demangler allocates its result with malloc, hence free and not delete.
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) {
    return name;
  }
  std::string text(out);
  std::free(out);
  return text;
}

// The look-up state over the program and the libraries loaded when it is made. Made once: the
// symbol and line tables it reads are never freed.
backtrace_state* symbols() {
  // The static is initialized once even when several threads arrive together, and threaded=1 lets
  // them share the state afterwards. Errors are swallowed here; Symbolize handles a null state.
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

// Called by backtrace_pcinfo for each function at the address, innermost first; returning 0 asks
// for the next. A null function adds nothing, so Symbolize sees an empty list and falls back on
// the symbol table.
int onLine(void* data, uintptr_t, const char* file, int line, const char* function) {
  if (function != nullptr) {
    Frame f;
    f.symbol = function;
    f.function = demangle(function);
    f.file = file != nullptr ? file : "";
    f.line = line;
    static_cast<std::vector<Frame>*>(data)->push_back(std::move(f));
  }
  return 0;
}

void onSymbol(void* data, uintptr_t, const char* name, uintptr_t start, uintptr_t) {
  if (name != nullptr) {
    Frame f;
    f.symbol = name;
    f.function = demangle(name);
    f.symbolStart = start;
    static_cast<std::vector<Frame>*>(data)->push_back(std::move(f));
  }
}

// The executable mappings of the process, in address order.
struct Mapping {
  // The range is half open: `limit` is the first address past the mapping.
  uint64_t start = 0, limit = 0, offset = 0;
  std::string file;
  // Set by Builder::location as addresses in the mapping are resolved, then written out by Finish.
  bool functions = false, files = false, inlined = false;
};

std::vector<Mapping> executableMappings() {
  std::vector<Mapping> out;
  // An unreadable maps file gives no mappings; locations are then written without a mapping id.
  const std::string maps = base::ReadFile("/proc/self/maps").value_or("");
  size_t at = 0;
  while (at < maps.size()) {
    size_t end = maps.find('\n', at);
    if (end == std::string::npos) {
      end = maps.size();
    }
    const std::string line = maps.substr(at, end - at);
    at = end + 1;
    Mapping m;
    char perms[5] = {};
    int pathAt = 0;
    // For "1000-3000 r-xp 2000 08:01 77 /bin/a" this stores 0x1000, 0x3000, r-xp and 0x2000, skips
    // device and inode, and %n notes where the path begins. Neither %n nor the skipped fields
    // count in the result, hence 4.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %lx %*s %*s %n", &m.start, &m.limit, perms,
                    &m.offset, &pathAt) < 4 ||
        perms[2] != 'x') {
      continue;
    }
    if (pathAt > 0) {
      m.file = line.substr(static_cast<size_t>(pathAt));
    }
    out.push_back(std::move(m));
  }
  return out;
}

// One profile under construction: texts, functions and locations are entered once each.
class Builder {
 public:
  explicit Builder(std::initializer_list<std::pair<std::string_view, std::string_view>> types)
      : mappings_(executableMappings()) {
    (void)text("");  // entry 0 is the empty text
    for (const auto& [type, unit] : types) {
      pb::ValueType* v = p_.add_sample_type();
      v->set_type(text(type));
      v->set_unit(text(unit));
    }
  }

  pb::Profile& Profile() { return p_; }
  // The table size before the insertion is the index the new text will get. In a CPU profile "" is
  // 0, "samples" 1, "count" 2, "cpu" 3 and "nanoseconds" 4; a later text("cpu") returns 3 again.
  int64_t text(std::string_view s) {
    auto [it, added] = texts_.try_emplace(std::string(s), p_.string_table_size());
    if (added) {
      p_.add_string_table(std::string(s));
    }
    return it->second;
  }

  // `values` must match the constructor's types in number and order. `pcs` runs from the innermost
  // frame outwards, as the format expects.
  void Sample(const std::vector<uintptr_t>& pcs, std::initializer_list<int64_t> values) {
    pb::Sample* s = p_.add_sample();
    for (uintptr_t pc : pcs) {
      s->add_location_id(location(pc));
    }
    for (int64_t v : values) {
      s->add_value(v);
    }
  }

  // The gzip-compressed message; the plain one should compression fail, which the tools read
  // as well.
  std::string Finish() {
    // Done last because location() sets the flags while samples are added. Id i + 1 must agree
    // with the one location() computes, since 0 means no mapping.
    for (size_t i = 0; i < mappings_.size(); i++) {
      const Mapping& m = mappings_[i];
      pb::Mapping* out = p_.add_mapping();
      out->set_id(i + 1);
      out->set_memory_start(m.start);
      out->set_memory_limit(m.limit);
      out->set_file_offset(m.offset);
      out->set_filename(text(m.file));
      out->set_has_functions(m.functions);
      out->set_has_filenames(m.files);
      out->set_has_line_numbers(m.files);
      out->set_has_inline_frames(m.inlined);
    }
    std::string plain = p_.SerializeAsString();
    auto packed = gzip::Compress(plain);
    return packed ? std::move(*packed) : std::move(plain);
  }

 private:
  // Relies on the address order of `mappings_`. With 0x1000-0x2000 and 0x5000-0x6000, 0x1800 finds
  // the second as the first to start later and steps back to the first; 0x2000 does the same but
  // is past the limit, so the result is null.
  Mapping* mappingOf(uintptr_t pc) {
    auto it = std::upper_bound(mappings_.begin(), mappings_.end(), pc,
                               [](uintptr_t a, const Mapping& m) { return a < m.start; });
    if (it == mappings_.begin() || pc >= (it - 1)->limit) {
      return nullptr;
    }
    return &*(it - 1);
  }

  uint64_t function(const Frame& f) {
    std::pair<std::string, std::string> key{f.function, f.file};
    // Ids start at 1, as 0 is not a valid id in the format. Symbols that demangle alike in the
    // same file share one entry, which keeps the linked name seen first.
    auto [it, added] = functions_.try_emplace(std::move(key), functions_.size() + 1);
    if (added) {
      pb::Function* out = p_.add_function();
      out->set_id(it->second);
      out->set_name(text(f.function));
      out->set_system_name(text(f.symbol));
      out->set_filename(text(f.file));
    }
    return it->second;
  }

  uint64_t location(uintptr_t pc) {
    auto [it, added] = locations_.try_emplace(pc, locations_.size() + 1);
    if (!added) {
      return it->second;
    }
    pb::Location* out = p_.add_location();
    out->set_id(it->second);
    out->set_address(pc);
    // The sampler has already moved return addresses back into their call, so `pc` is looked up as
    // it is. A repeated address returned above and is not symbolized again.
    const std::vector<Frame> frames = Symbolize(pc);
    for (const Frame& f : frames) {
      pb::Line* line = out->add_line();
      line->set_function_id(function(f));
      line->set_line(f.line);
    }
    if (Mapping* m = mappingOf(pc)) {
      out->set_mapping_id(static_cast<uint64_t>(m - mappings_.data()) + 1);
      // The flags only ever turn on: one resolved address is enough to mark the whole mapping.
      // More than one frame at an address means inlining.
      m->functions = m->functions || !frames.empty();
      m->files = m->files || (!frames.empty() && !frames.back().file.empty());
      m->inlined = m->inlined || frames.size() > 1;
    }
    return it->second;
  }

  pb::Profile p_;
  // Must not grow or be reordered after construction: location() derives mapping ids from
  // positions in it.
  std::vector<Mapping> mappings_;
  std::unordered_map<std::string, int64_t> texts_;
  std::unordered_map<uintptr_t, uint64_t> locations_;
  std::map<std::pair<std::string, std::string>, uint64_t> functions_;
};

// Passes the tick count on unscaled, so base::Duration has to tick in nanoseconds.
int64_t nanos(base::Duration d) { return static_cast<int64_t>(d.count()); }

// "function+0xOFF" of the frame holding `pc`, or the address alone.
std::string frameText(uintptr_t pc, const Frame* f) {
  if (f == nullptr) {
    return base::Sprintf("%#x", pc);
  }
  if (f->symbolStart == 0) {
    return f->function;
  }
  return base::Sprintf("%s+%#x", f->function, pc - f->symbolStart);
}

void appendStack(std::string& out, const sampler::Stack& stack, bool grouped) {
  for (uintptr_t pc : stack.pcs) {
    const std::vector<Frame> frames = Symbolize(pc);
    if (frames.empty()) {
      out += grouped ? base::Sprintf("#\t%#x\n", pc) : base::Sprintf("?\n\t%#x\n", pc);
      continue;
    }
    for (const Frame& f : frames) {
      // The last frame owns the symbol, so the offset from the symbol's start is printed for it
      // alone; inlined frames repeat the same `pc`.
      const bool holder = &f == &frames.back();
      std::string where = f.file.empty() ? "" : base::Sprintf("%s:%d", f.file, f.line);
      if (grouped) {
        out += base::Sprintf("#\t%#x\t%s", pc, holder ? frameText(pc, &f) : f.function);
        out += where.empty() ? "\n" : "\t" + where + "\n";
      } else {
        out += f.function + "\n\t" + (where.empty() ? base::Sprintf("%#x", pc) : where);
        out += holder && f.symbolStart != 0 ? base::Sprintf(" +%#x\n", pc - f.symbolStart) : "\n";
      }
    }
  }
}

}  // namespace

std::vector<Frame> Symbolize(uintptr_t pc) {
  std::vector<Frame> frames;
  backtrace_state* state = symbols();
  if (state == nullptr) {
    return frames;
  }
  backtrace_pcinfo(
      state, pc, onLine, [](void*, const char*, int) {}, &frames);
  // Without line tables the holder's start still comes from the symbol table, which also names
  // the function when the line tables did not.
  std::vector<Frame> symbol;
  backtrace_syminfo(
      state, pc, onSymbol, [](void*, const char*, int) {}, &symbol);
  if (frames.empty()) {
    return symbol;
  }
  if (!symbol.empty()) {
    // The symbol table knows the enclosing function, not those inlined into it, so the start goes
    // to the last frame and the others keep 0.
    frames.back().symbolStart = symbol.front().symbolStart;
  }
  return frames;
}

std::string CPUProfile(const sampler::CPUSamples& samples) {
  Builder b({{"samples", "count"}, {"cpu", "nanoseconds"}});
  pb::Profile& p = b.Profile();
  const int64_t period = nanos(samples.period);
  for (const sampler::Stack& s : samples.stacks) {
    // At 100 samples a second the period is 10,000,000 ns, so a stack seen 7 times gives the
    // values 7 and 70,000,000.
    b.Sample(s.pcs, {s.count, s.count * period});
  }
  p.set_time_nanos(nanos(samples.start.time_since_epoch()));
  p.set_duration_nanos(nanos(samples.duration));
  pb::ValueType* periodType = p.mutable_period_type();
  periodType->set_type(b.text("cpu"));
  periodType->set_unit(b.text("nanoseconds"));
  p.set_period(period);
  // Lost samples are missing from the totals above, so the profile carries a note of how many.
  if (samples.lost > 0) {
    p.add_comment(
        b.text(base::Sprintf("%d samples lost: the sample table was full", samples.lost)));
  }
  return b.Finish();
}

namespace {

// The distinct stacks of the threads that have one, with how many threads have each, most
// first.
std::vector<sampler::Stack> distinctStacks(const std::vector<sampler::ThreadStack>& threads) {
  std::map<std::vector<uintptr_t>, int64_t> counts;
  for (const auto& t : threads) {
    if (t.stack) {
      counts[t.stack->pcs]++;
    }
  }
  std::vector<sampler::Stack> out;
  for (auto& [pcs, count] : counts) {
    out.push_back({pcs, count});
  }
  // The map yields stacks in address order and the stable sort keeps it among equal counts, so the
  // same input gives the same listing.
  std::stable_sort(out.begin(), out.end(), [](const sampler::Stack& a, const sampler::Stack& b) {
    return a.count > b.count;
  });
  return out;
}

}  // namespace

std::string ThreadProfile(const std::vector<sampler::ThreadStack>& threads) {
  Builder b({{"threads", "count"}});
  pb::Profile& p = b.Profile();
  for (const sampler::Stack& s : distinctStacks(threads)) {
    b.Sample(s.pcs, {s.count});
  }
  pb::ValueType* periodType = p.mutable_period_type();
  periodType->set_type(b.text("threads"));
  periodType->set_unit(b.text("count"));
  p.set_period(1);
  // The time the profile is built, as the thread stacks carry none of their own.
  p.set_time_nanos(nanos(std::chrono::system_clock::now().time_since_epoch()));
  return b.Finish();
}

std::string ThreadText(const std::vector<sampler::ThreadStack>& threads, bool perThread) {
  std::string out;
  if (perThread) {
    for (const auto& t : threads) {
      out += base::Sprintf("thread %d %q [%s]:\n", t.tid, t.name, std::string(1, t.state));
      if (t.stack) {
        appendStack(out, *t.stack, false);
      } else {
        out += "\t(no stack: " + t.missing + ")\n";
      }
      out += "\n";
    }
    return out;
  }
  const std::vector<sampler::Stack> stacks = distinctStacks(threads);
  // Counts threads that have a stack, so it can be below the number of threads; the per-thread
  // form shows the others with the reason.
  int64_t total = 0;
  for (const auto& s : stacks) {
    total += s.count;
  }
  out += base::Sprintf("thread profile: total %d\n", total);
  for (const auto& s : stacks) {
    // Two threads sharing a stack of two addresses give "2 @ 0x10 0x20", followed by the "#" lines
    // for the same addresses.
    out += base::Sprintf("%d @", s.count);
    for (uintptr_t pc : s.pcs) {
      out += base::Sprintf(" %#x", pc);
    }
    out += "\n";
    appendStack(out, s, true);
    out += "\n";
  }
  return out;
}

}  // namespace korvane::api::pprof
