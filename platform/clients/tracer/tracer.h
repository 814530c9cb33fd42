// The span model our tracer clients (platform/clients/jaeger, zipkin, ddtrace) share, on the
// common tracing interface: span contexts with their ids, spans that record tags and logs and
// are handed to a reporter when finished, and the three points where a client plugs in its own
// sampling, propagation and reporting.
#pragma once

#include <opentracing/tracer.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace clients::tracer {

struct TraceID {
  uint64_t High = 0;
  uint64_t Low = 0;
  bool Valid() const { return High != 0 || Low != 0; }
  bool operator==(const TraceID&) const = default;
  // Lower-case hex, zero-padded: 16 digits, or 32 when High is set.
  std::string Hex() const;
};

// A random id, never zero (zero means "none" on every wire).
uint64_t RandomID();

using Baggage = std::map<std::string, std::string, std::less<>>;

// What a span context carries from one span to its children and across processes.
struct ContextData {
  TraceID Trace;
  uint64_t SpanID = 0;
  uint64_t ParentID = 0;
  bool Sampled = false;
  bool Debug = false;
  std::optional<int> SamplingPriority;
  // Set on a context read from a carrier that asks for a forced trace without naming one.
  std::string DebugID;
  Baggage Items;
  bool Valid() const { return Trace.Valid() && SpanID != 0; }
};

class SpanContext final : public opentracing::SpanContext {
 public:
  // `remote`: read from a carrier, so the span it names runs in another process.
  SpanContext(ContextData data, bool remote) : data_(std::move(data)), remote_(remote) {}
  const ContextData& Data() const { return data_; }
  ContextData& MutableData() { return data_; }
  bool Remote() const { return remote_; }

  void ForeachBaggageItem(
      std::function<bool(const std::string& key, const std::string& value)> f) const override;
  std::unique_ptr<opentracing::SpanContext> Clone() const noexcept override;
  std::string ToTraceID() const noexcept override { return data_.Trace.Hex(); }
  std::string ToSpanID() const noexcept override;

 private:
  ContextData data_;
  bool remote_;
};

using TagValue = std::variant<bool, int64_t, uint64_t, double, std::string>;
struct Tag {
  std::string Key;
  TagValue Value;
};
// A value as text: "true"/"false", decimal integers, the shortest form of a float.
std::string TagText(const TagValue& v);
// The interface's values as ours: views become owned text, lists and maps become JSON text.
TagValue FromValue(const opentracing::Value& v);

struct LogRecord {
  base::Time Timestamp;
  std::vector<Tag> Fields;
};

struct Reference {
  opentracing::SpanReferenceType Type = opentracing::SpanReferenceType::ChildOfRef;
  TraceID Trace;
  uint64_t SpanID = 0;
};

// A finished span as the reporters receive it.
struct FinishedSpan {
  ContextData Context;
  std::string OperationName;
  base::Time Start;
  base::Duration Duration{0};
  std::vector<Tag> Tags;
  std::vector<LogRecord> Logs;
  std::vector<Reference> References;
  // The span id is the caller's: the client and the server side record one span.
  bool Shared = false;

  // The last value set for `key`, or null.
  const TagValue* FindTag(std::string_view key) const;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Called on the thread that finished the span (a request's worker): must not block.
  virtual void Report(FinishedSpan span) = 0;
  // Sends what is pending and stops reporting.
  virtual void Close() = 0;
};

// What stops a back-end's reporting once closed.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Status Close() = 0;
};

// A started tracer and what stops its reporting (none when nothing needs stopping).
struct Started {
  std::shared_ptr<opentracing::Tracer> Tracer;
  std::shared_ptr<::clients::tracer::Closer> Closer;
};

// A closer that closes a tracer (its reporter and sampler).
std::shared_ptr<Closer> TracerCloser(std::shared_ptr<opentracing::Tracer> tracer);

struct SamplingDecision {
  bool Sampled = true;
  std::optional<int> Priority;
  // Recorded on the trace's first span.
  std::vector<Tag> Tags;
};

// Decides, once per trace at its first span, whether the trace is recorded.
class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingDecision Decide(const TraceID& trace, std::string_view operation) = 0;
  virtual void Close() {}
};

// Writes span contexts into carriers and reads them back, in a client's own headers.
class Propagator {
 public:
  virtual ~Propagator() = default;
  // `http`: the carrier is a header map (values may need escaping).
  virtual opentracing::expected<void> Inject(const ContextData& c,
                                             const opentracing::TextMapWriter& w,
                                             bool http) const = 0;
  // A null context (and no error) when the carrier holds none;
  // span_context_corrupted_error when it holds a broken one.
  virtual opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::TextMapReader& r, bool http) const = 0;
};

// Ids as the header formats write them in hex: a span id of up to 16 digits, a trace id of up
// to 32 (the upper half first).
bool ParseHexID(std::string_view s, uint64_t& out);
bool ParseHexTraceID(std::string_view s, TraceID& out);

// What a propagator's extraction gives for what it read: a broken context (`broken`, or ids
// that name no span) is span_context_corrupted_error; a carrier without ids gives a context only
// when it carried baggage or a debug id, else none.
opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extracted(ContextData c,
                                                                           bool sawIDs,
                                                                           bool broken);

struct Options {
  std::shared_ptr<Reporter> SpanReporter;            // required
  std::shared_ptr<Sampler> TraceSampler;             // null: every trace is recorded
  std::shared_ptr<const Propagator> TextPropagator;  // required
  // Root spans get 128-bit trace ids.
  bool TraceID128Bit = false;
  // A server span started from a remote caller's context reuses the caller's span id.
  bool SharedRPCSpans = false;
  // Every trace is recorded and flagged for debugging.
  bool DebugTraces = false;
  // The tag that records the debug id a carrier asked for (empty: none).
  std::string DebugIDTag;
};

std::shared_ptr<opentracing::Tracer> NewTracer(Options options);

// Runs `close` when the process exits (the last registered first). A client whose reporting needs
// a static of its own (the HTTP client's background) creates that first and registers after,
// so that its reporter is closed before the static goes; `close` should hold only a weak
// reference to what it closes.
void CloseAtExit(std::function<void()> close);

// The process-wide current tracer: the tracing interface's global tracer (one that records
// nothing until a back-end is set up). Install through here, not through the interface, so
// that readers see the change: a thread keeps a copy and reading costs one atomic load.
void InstallGlobal(std::shared_ptr<opentracing::Tracer> tracer);
const std::shared_ptr<opentracing::Tracer>& Global();

}  // namespace clients::tracer
