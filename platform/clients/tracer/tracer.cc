/*
 * Implements the OpenTracing tracer and span interfaces on top of a pluggable sampler, propagator
 * and reporter. Starting a span picks a parent from the references, inherits or decides sampling,
 * and builds the record that the span fills under its mutex until it is finished; a sampled record
 * then moves to the reporter. Contexts cross process borders through the propagator, whose parsing
 * can build on the hex and Extracted helpers. The end of the code keeps the callbacks to run at
 * process exit and a per-thread cache of the global tracer.
 */
#include "platform/clients/tracer/tracer.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"

namespace clients::tracer {

namespace {

std::string Str(opentracing::string_view s) { return std::string(s.data(), s.size()); }

// Declared ahead because the visitor and this function call each other for nested arrays and
// dictionaries.
void AppendJSON(std::string& out, const opentracing::Value& v);

struct JSONVisitor {
  std::string& out;
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(double d) const { out += base::Sprint(d); }
  void operator()(int64_t i) const { out += std::to_string(i); }
  void operator()(uint64_t u) const { out += std::to_string(u); }
  void operator()(const std::string& s) const { base::AppendJSONString(out, s); }
  void operator()(opentracing::string_view s) const {
    base::AppendJSONString(out, std::string_view(s.data(), s.size()));
  }
  void operator()(std::nullptr_t) const { out += "null"; }
  // A null C string is written as "", unlike nullptr, which becomes null.
  void operator()(const char* s) const { base::AppendJSONString(out, s ? s : ""); }
  void operator()(const opentracing::Values& vs) const {
    out += '[';
    for (size_t i = 0; i < vs.size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      AppendJSON(out, vs[i]);
    }
    out += ']';
  }
  void operator()(const opentracing::Dictionary& d) const {
    // The dictionary is a hash map without a fixed order; sorting makes equal contents give equal
    // text. The views and pointers refer into d, which outlives the loop.
    std::map<std::string_view, const opentracing::Value*> sorted;
    for (const auto& [k, v] : d) {
      sorted.emplace(k, &v);
    }
    out += '{';
    bool first = true;
    for (const auto& [k, v] : sorted) {
      if (!first) {
        out += ',';
      }
      first = false;
      base::AppendJSONString(out, k);
      out += ':';
      AppendJSON(out, *v);
    }
    out += '}';
  }
};

void AppendJSON(std::string& out, const opentracing::Value& v) {
  opentracing::util::apply_visitor(JSONVisitor{out}, v);
}

// Reduces an OpenTracing value to the types a tag can hold. Scalars keep their type, the string
// forms become an owned std::string and null becomes an empty one. The template catches what is
// left, arrays and dictionaries, and stores their JSON text: a list of 1 and true becomes
// "[1,true]".
struct TagVisitor {
  TagValue operator()(bool b) const { return b; }
  TagValue operator()(double d) const { return d; }
  TagValue operator()(int64_t i) const { return i; }
  TagValue operator()(uint64_t u) const { return u; }
  TagValue operator()(const std::string& s) const { return s; }
  TagValue operator()(opentracing::string_view s) const { return Str(s); }
  TagValue operator()(std::nullptr_t) const { return std::string(); }
  TagValue operator()(const char* s) const { return std::string(s ? s : ""); }
  template <class T>
  TagValue operator()(const T& compound) const {
    std::string out;
    JSONVisitor{out}(compound);
    return out;
  }
};

class TracerImpl;

// A running span. Callers may use it from several threads: mu_ covers what changes, while sampled_
// is const and read without it. The shared pointer keeps the tracer, and with it the reporter,
// alive until the span is gone.
class SpanImpl final : public opentracing::Span {
 public:
  // sampled_ reads ctx_, not the moved-from parameter, so ctx_ has to stay declared before it. The
  // false marks the context as local, which keeps its children from sharing its span id.
  SpanImpl(std::shared_ptr<const TracerImpl> tracer, ContextData ctx, FinishedSpan data,
           opentracing::SteadyTime start)
      : tracer_(std::move(tracer)),
        ctx_(std::move(ctx), false),
        sampled_(ctx_.Data().Sampled),
        data_(std::move(data)),
        start_(start) {}

  // The interface asks that a span be finished when it goes, if nobody did before.
  ~SpanImpl() override { Finish(); }

  void FinishWithOptions(const opentracing::FinishSpanOptions& o) noexcept override;

  void SetOperationName(opentracing::string_view name) noexcept override {
    std::lock_guard lock(mu_);
    data_.OperationName = Str(name);
  }

  // An unsampled span is not reported, so the conversion is saved. On a sampled one the value is
  // converted before the lock is taken, and a tag that comes after the finish is dropped.
  void SetTag(opentracing::string_view key, const opentracing::Value& value) noexcept override {
    if (!sampled_) {
      return;
    }
    Tag t{Str(key), FromValue(value)};
    std::lock_guard lock(mu_);
    if (!finished_) {
      data_.Tags.push_back(std::move(t));
    }
  }

  // Baggage is kept on an unsampled span too, because child spans copy it from the context.
  void SetBaggageItem(opentracing::string_view key,
                      opentracing::string_view value) noexcept override {
    std::lock_guard lock(mu_);
    ctx_.MutableData().Items[Str(key)] = Str(value);
  }

  // A missing item and one set to an empty text both give an empty string.
  std::string BaggageItem(opentracing::string_view key) const noexcept override {
    std::lock_guard lock(mu_);
    const Baggage& items = ctx_.Data().Items;
    auto it = items.find(std::string_view(key.data(), key.size()));
    return it == items.end() ? std::string() : it->second;
  }

  void Log(std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>>
               fields) noexcept override {
    Log(opentracing::SystemClock::now(), fields);
  }

  void Log(opentracing::SystemTime timestamp,
           std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>>
               fields) noexcept override {
    AddLog(timestamp, fields);
  }

  void Log(opentracing::SystemTime timestamp,
           const std::vector<std::pair<opentracing::string_view, opentracing::Value>>&
               fields) noexcept override {
    AddLog(timestamp, fields);
  }

  const opentracing::SpanContext& context() const noexcept override { return ctx_; }
  const opentracing::Tracer& tracer() const noexcept override;

 private:
  // Common body of the Log overloads, templated over the field container. Fields are converted
  // outside the lock; records for an unsampled or finished span are dropped.
  template <class Fields>
  void AddLog(opentracing::SystemTime timestamp, const Fields& fields) noexcept {
    if (!sampled_) {
      return;
    }
    LogRecord r;
    r.Timestamp = std::chrono::time_point_cast<base::Duration>(timestamp);
    for (const auto& [k, v] : fields) {
      r.Fields.push_back(Tag{Str(k), FromValue(v)});
    }
    std::lock_guard lock(mu_);
    if (!finished_) {
      data_.Logs.push_back(std::move(r));
    }
  }

  std::shared_ptr<const TracerImpl> tracer_;
  mutable std::mutex mu_;  // guards ctx_'s baggage, data_ and finished_
  SpanContext ctx_;
  const bool sampled_;
  // Moved out when the span finishes, so later changes must not count on its contents.
  FinishedSpan data_;
  opentracing::SteadyTime start_;
  bool finished_ = false;
};

// Has to be owned by a shared_ptr, as NewTracer does it: starting a span calls shared_from_this,
// which throws otherwise, and the method is noexcept.
class TracerImpl final : public opentracing::Tracer,
                         public std::enable_shared_from_this<TracerImpl> {
 public:
  explicit TracerImpl(Options o) : o_(std::move(o)) {}

  std::unique_ptr<opentracing::Span> StartSpanWithOptions(
      opentracing::string_view operationName,
      const opentracing::StartSpanOptions& options) const noexcept override;

  // Binary stream carriers are not supported, in either direction; the caller gets
  // invalid_carrier_error.
  opentracing::expected<void> Inject(const opentracing::SpanContext& /*sc*/,
                                     std::ostream&) const override {
    return opentracing::make_unexpected(opentracing::invalid_carrier_error);
  }
  opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     const opentracing::TextMapWriter& w) const override {
    return InjectText(sc, w, false);
  }
  // The header writer is a TextMapWriter too, so both carriers share InjectText; the flag tells
  // the propagator which one it has.
  opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     const opentracing::HTTPHeadersWriter& w) const override {
    return InjectText(sc, w, true);
  }

  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      std::istream&) const override {
    return opentracing::make_unexpected(opentracing::invalid_carrier_error);
  }
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::TextMapReader& r) const override {
    return o_.TextPropagator->Extract(r, false);
  }
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::HTTPHeadersReader& r) const override {
    return o_.TextPropagator->Extract(r, true);
  }

  // The sampler is optional, the reporter is not: it is used here and in Report without a null
  // check.
  void Close() noexcept override {
    o_.SpanReporter->Close();
    if (o_.TraceSampler) {
      o_.TraceSampler->Close();
    }
  }

  void Report(FinishedSpan span) const { o_.SpanReporter->Report(std::move(span)); }

 private:
  opentracing::expected<void> InjectText(const opentracing::SpanContext& sc,
                                         const opentracing::TextMapWriter& w, bool http) const {
    // A context made by another tracer implementation fails the cast and is refused instead of
    // being misread.
    const auto* ours = dynamic_cast<const SpanContext*>(&sc);
    if (ours == nullptr) {
      return opentracing::make_unexpected(opentracing::invalid_span_context_error);
    }
    return o_.TextPropagator->Inject(ours->Data(), w, http);
  }

  Options o_;
};

const opentracing::Tracer& SpanImpl::tracer() const noexcept { return *tracer_; }

// The first call wins; finished_ is set under the lock, so a second call or the destructor's
// Finish returns without reporting again. An unsampled span is only marked as finished.
void SpanImpl::FinishWithOptions(const opentracing::FinishSpanOptions& o) noexcept {
  FinishedSpan done;
  {
    std::lock_guard lock(mu_);
    if (finished_) {
      return;
    }
    finished_ = true;
    if (!sampled_) {
      return;
    }
    // Taken from the steady clock, so a change of the wall clock during the span does not distort
    // it.
    data_.Duration = std::chrono::duration_cast<base::Duration>(o.finish_steady_timestamp - start_);
    for (const opentracing::LogRecord& r : o.log_records) {
      LogRecord ours;
      ours.Timestamp = std::chrono::time_point_cast<base::Duration>(r.timestamp);
      for (const auto& [k, v] : r.fields) {
        ours.Fields.push_back(Tag{k, FromValue(v)});
      }
      data_.Logs.push_back(std::move(ours));
    }
    // The context is copied, not moved, because context() must still work after the finish.
    // Copying it this late also brings in baggage set while the span ran.
    data_.Context = ctx_.Data();
    done = std::move(data_);
  }
  // Reports without holding mu_, so a slow reporter does not block other threads that use the
  // span.
  tracer_->Report(std::move(done));
}

// The first "span.kind" tag decides; a value that is not a string counts as no server. Going
// through FromValue makes the string forms compare alike.
bool IsServerKind(const opentracing::StartSpanOptions& options) {
  for (const auto& [k, v] : options.tags) {
    if (k == "span.kind") {
      const TagValue t = FromValue(v);
      const std::string* s = std::get_if<std::string>(&t);
      return s != nullptr && *s == "server";
    }
  }
  return false;
}

std::unique_ptr<opentracing::Span> TracerImpl::StartSpanWithOptions(
    opentracing::string_view operationName,
    const opentracing::StartSpanOptions& options) const noexcept {
  // The parent: the first valid child-of reference, else the first valid one, else a context
  // that names no span but may carry baggage or a debug id.
  const SpanContext* parent = nullptr;
  // Ranks are 3 for a valid child-of, 2 for another valid reference and 1 for a context without a
  // span. Only a higher rank replaces the choice, so the first of equals stays: follows-from,
  // child-of A, child-of B gives A.
  int rank = 0;
  for (const auto& [type, ref] : options.references) {
    const auto* ours = dynamic_cast<const SpanContext*>(ref);
    if (ours == nullptr) {
      continue;
    }
    const int r = !ours->Data().Valid()                                ? 1
                  : type == opentracing::SpanReferenceType::ChildOfRef ? 3
                                                                       : 2;
    if (r > rank) {
      parent = ours;
      rank = r;
    }
  }

  ContextData c;
  FinishedSpan data;
  // A server or client span carries about eight tags; growing one by one costs four allocations.
  data.Tags.reserve(8);
  data.OperationName = Str(operationName);
  if (parent != nullptr && parent->Data().Valid()) {
    const ContextData& p = parent->Data();
    // A child takes over the trace's sampling decision; the sampler is asked only for new traces,
    // so a trace is not kept in parts.
    c.Trace = p.Trace;
    c.Sampled = p.Sampled;
    c.Debug = p.Debug;
    c.SamplingPriority = p.SamplingPriority;
    c.Items = p.Items;
    // With shared RPC spans the server side reuses the client's span id and parent id, and Shared
    // marks the record. The parent must be remote: a local one would otherwise lend its id to a
    // second span in the same process.
    if (o_.SharedRPCSpans && parent->Remote() && IsServerKind(options)) {
      c.SpanID = p.SpanID;
      c.ParentID = p.ParentID;
      data.Shared = true;
    } else {
      c.SpanID = RandomID();
      c.ParentID = p.SpanID;
    }
  } else {
    // No span to continue, so a new trace starts. Its root span takes the low 64 bits of the trace
    // id as its own id.
    c.Trace.Low = RandomID();
    if (o_.TraceID128Bit) {
      c.Trace.High = RandomID();
    }
    c.SpanID = c.Trace.Low;
    std::string debugID;
    if (parent != nullptr) {
      c.Items = parent->Data().Items;
      debugID = parent->Data().DebugID;
    }
    // A debug id from the carrier or the DebugTraces option forces sampling and passes over the
    // sampler.
    if (!debugID.empty() || o_.DebugTraces) {
      c.Sampled = true;
      c.Debug = true;
      if (!debugID.empty() && !o_.DebugIDTag.empty()) {
        data.Tags.push_back(Tag{o_.DebugIDTag, debugID});
      }
    } else if (o_.TraceSampler) {
      SamplingDecision d = o_.TraceSampler->Decide(c.Trace, data.OperationName);
      c.Sampled = d.Sampled;
      c.SamplingPriority = d.Priority;
      // The sampler's tags go in before the caller's. FindTag searches from the end, so a caller's
      // tag with the same key takes precedence.
      for (Tag& t : d.Tags) {
        data.Tags.push_back(std::move(t));
      }
    } else {
      c.Sampled = true;
    }
  }

  // Records the valid references, not just the one chosen as parent, so further links of the span
  // reach the reporter.
  for (const auto& [type, ref] : options.references) {
    const auto* ours = dynamic_cast<const SpanContext*>(ref);
    if (ours != nullptr && ours->Data().Valid()) {
      data.References.push_back(Reference{type, ours->Data().Trace, ours->Data().SpanID});
    }
  }
  if (c.Sampled) {
    for (const auto& [k, v] : options.tags) {
      data.Tags.push_back(Tag{k, FromValue(v)});
    }
  }

  // A zero timestamp means the caller gave none, and the current time is used. The system clock
  // gives the reported start, the steady clock the base for the duration.
  const opentracing::SystemTime zeroSystem{};
  const opentracing::SteadyTime zeroSteady{};
  const opentracing::SystemTime startSystem = options.start_system_timestamp != zeroSystem
                                                  ? options.start_system_timestamp
                                                  : opentracing::SystemClock::now();
  const opentracing::SteadyTime startSteady = options.start_steady_timestamp != zeroSteady
                                                  ? options.start_steady_timestamp
                                                  : opentracing::SteadyClock::now();
  data.Start = std::chrono::time_point_cast<base::Duration>(startSystem);
  try {
    return std::make_unique<SpanImpl>(shared_from_this(), std::move(c), std::move(data),
                                      startSteady);
  } catch (const std::bad_alloc&) {
    // A failed allocation of the span becomes a null pointer, since an exception must not leave a
    // noexcept method.
    return nullptr;
  }
}

// Adapts a tracer to the Closer interface and keeps it alive until then. The tracer's Close
// returns nothing, so the status is Ok in any case.
class TracerCloserImpl final : public Closer {
 public:
  explicit TracerCloserImpl(std::shared_ptr<opentracing::Tracer> t) : t_(std::move(t)) {}
  base::Status Close() override {
    t_->Close();
    return base::Ok();
  }

 private:
  std::shared_ptr<opentracing::Tracer> t_;
};

}  // namespace

// Gives 32 digits if the high half is set, else 16: High 0 and Low 26 become "000000000000001a".
std::string TraceID::Hex() const {
  if (High != 0) {
    return base::Sprintf("%016x%016x", High, Low);
  }
  return base::Sprintf("%016x", Low);
}

// Gives a random id other than 0. The generator belongs to the thread, so no lock is needed; two
// 32-bit draws from the random device fill its 64-bit seed.
uint64_t RandomID() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  uint64_t id = 0;
  while (id == 0) {
    id = gen();
  }
  return id;
}

// Stops as soon as f returns false.
void SpanContext::ForeachBaggageItem(
    std::function<bool(const std::string& key, const std::string& value)> f) const {
  for (const auto& [k, v] : data_.Items) {
    if (!f(k, v)) {
      return;
    }
  }
}

std::unique_ptr<opentracing::SpanContext> SpanContext::Clone() const noexcept {
  try {
    return std::make_unique<SpanContext>(data_, remote_);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::string SpanContext::ToSpanID() const noexcept { return base::Sprintf("%016x", data_.SpanID); }

// Strings pass unchanged and bools are spelled out; the other types go through base::Sprint.
std::string TagText(const TagValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return base::Sprint(x);
        }
      },
      v);
}

TagValue FromValue(const opentracing::Value& v) {
  return opentracing::util::apply_visitor(TagVisitor{}, v);
}

// Searches from the end, so a tag set twice gives its last value. The pointer refers into Tags and
// is lost when that vector grows or goes; a missing key gives null.
const TagValue* FinishedSpan::FindTag(std::string_view key) const {
  for (auto it = Tags.rbegin(); it != Tags.rend(); ++it) {
    if (it->Key == key) {
      return &it->Value;
    }
  }
  return nullptr;
}

// Accepts 1 to 16 hex digits, as many as fit into 64 bits, and leaves out alone on failure. Each
// digit shifts in four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
bool ParseHexID(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 16) {
    return false;
  }
  uint64_t v = 0;
  for (char c : s) {
    const int d = base::hex::DigitValue(c);
    if (d < 0) {
      return false;
    }
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

// The last 16 digits are the low half and what stands before them the high half: of 20 digits, the
// first 4 go to High. On failure out may be partly written, so use it only after true.
bool ParseHexTraceID(std::string_view s, TraceID& out) {
  if (s.size() > 32) {
    return false;
  }
  if (s.size() > 16) {
    return ParseHexID(s.substr(0, s.size() - 16), out.High) &&
           ParseHexID(s.substr(s.size() - 16), out.Low);
  }
  out.High = 0;
  return ParseHexID(s, out.Low);
}

// Turns what a propagator parsed into one of three results: an error for broken or incomplete ids,
// a null context when the carrier held nothing, or else a context marked remote. Baggage or a
// debug id alone is enough for a context; StartSpanWithOptions then starts a new trace with it.
opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extracted(ContextData c,
                                                                           bool sawIDs,
                                                                           bool broken) {
  if (broken || (sawIDs && !c.Valid())) {
    return opentracing::make_unexpected(opentracing::span_context_corrupted_error);
  }
  if (!sawIDs && c.Items.empty() && c.DebugID.empty()) {
    return std::unique_ptr<opentracing::SpanContext>();
  }
  return std::unique_ptr<opentracing::SpanContext>(
      std::make_unique<SpanContext>(std::move(c), true));
}

std::shared_ptr<Closer> TracerCloser(std::shared_ptr<opentracing::Tracer> tracer) {
  return std::make_shared<TracerCloserImpl>(std::move(tracer));
}

std::shared_ptr<opentracing::Tracer> NewTracer(Options options) {
  return std::make_shared<TracerImpl>(std::move(options));
}

namespace {

// Starts at 1 while a thread's copy starts at 0, so the first Global call on a thread fetches the
// tracer.
std::atomic<uint64_t> globalGeneration{1};

struct ExitClosers {
  std::mutex mu;
  std::vector<std::function<void()>> closers;
};

// The list is allocated once and not freed, so it can still be used while static objects are
// destroyed. The first call also registers the exit handler, which runs the callbacks last
// registered first.
ExitClosers& TheExitClosers() {
  static ExitClosers* c = [] {
    auto* closers = new ExitClosers();
    std::atexit([] {
      std::vector<std::function<void()>> run;
      {
        std::lock_guard lock(TheExitClosers().mu);
        // The callbacks are taken out under the lock and run without it, so one that calls
        // CloseAtExit does not deadlock.
        run.swap(TheExitClosers().closers);
      }
      for (auto it = run.rbegin(); it != run.rend(); ++it) {
        (*it)();
      }
    });
    return closers;
  }();
  return *c;
}

}  // namespace

void CloseAtExit(std::function<void()> close) {
  ExitClosers& c = TheExitClosers();
  std::lock_guard lock(c.mu);
  c.closers.push_back(std::move(close));
}

// The tracer is set before the counter goes up. In the reverse order a thread could cache the old
// tracer under the new generation and keep it. Global does not notice a tracer set through
// InitGlobal directly.
void InstallGlobal(std::shared_ptr<opentracing::Tracer> tracer) {
  opentracing::Tracer::InitGlobal(std::move(tracer));
  globalGeneration.fetch_add(1, std::memory_order_release);
}

// Returns this thread's cached pointer and fetches the global tracer again only when the
// generation has changed. The reference is to the cache, which a later call on the thread may
// replace; copy the pointer to hold on to a tracer. A replaced tracer stays alive while some
// thread still caches it.
const std::shared_ptr<opentracing::Tracer>& Global() {
  thread_local uint64_t generation = 0;
  thread_local std::shared_ptr<opentracing::Tracer> cached;
  const uint64_t g = globalGeneration.load(std::memory_order_acquire);
  if (g != generation) {
    cached = opentracing::Tracer::Global();
    generation = g;
  }
  return cached;
}

}  // namespace clients::tracer
