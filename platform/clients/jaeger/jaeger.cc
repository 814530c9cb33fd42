/*
 * Builds a tracer that reports finished spans to a Jaeger agent as compact Thrift messages over
 * UDP. NewTracer joins a sampler, a reporter and a propagator; the propagator carries span
 * contexts and baggage in and out of text maps and HTTP headers. A finished span passes from
 * Report into the batcher, whose thread encodes it, packs it with others into packets below the
 * size limit and sends them. The process description is encoded once and repeated in each packet.
 * Delivery is one way: spans that are too large or fail to send are logged and dropped.
 */
#include "platform/clients/jaeger/jaeger.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/jaeger/sampler.h"
#include "platform/clients/tracer/batcher.h"
#include "platform/http/core/url.h"
#include "platform/thrift/compact.h"

namespace clients::jaeger {

namespace {

namespace strings = base::strings;
using thrift::compact::Type;
using thrift::compact::Writer;

// The agent reads datagrams of up to this size.
constexpr size_t kMaxPacketSize = 65000;
// Message header, batch and list headers and the closing stops, generously.
constexpr size_t kPacketOverhead = 64;

// These bits are used both in the header and in field 7 of the encoded span; a context that is
// sampled and debug gives 3.
constexpr uint8_t kFlagSampled = 1;
constexpr uint8_t kFlagDebug = 2;

// Borrows the characters, so the result is usable only as long as the memory behind s.
std::string_view View(opentracing::string_view s) { return {s.data(), s.size()}; }

std::string Or(const std::string& v, const char* fallback) { return v.empty() ? fallback : v; }

// "{trace-id}:{span-id}:{parent-span-id}:{flags}"; the trace id has up to 32 hex digits.
bool ParseContext(std::string_view s, tracer::ContextData& c) {
  const std::vector<std::string> parts = strings::Split(s, ":");
  if (parts.size() != 4) {
    return false;
  }
  // The fields are filled in as they are parsed, so after a failure c may already hold a trace id
  // or span id. Callers must go by the result, not by the contents of c.
  if (!tracer::ParseHexTraceID(parts[0], c.Trace)) {
    return false;
  }
  // Parsed as a 64-bit number and then held to one byte: "3" sets both flags, "1ff" is refused.
  uint64_t flags = 0;
  if (!tracer::ParseHexID(parts[1], c.SpanID) || !tracer::ParseHexID(parts[2], c.ParentID) ||
      !tracer::ParseHexID(parts[3], flags) || flags > 0xff) {
    return false;
  }
  c.Sampled = (flags & kFlagSampled) != 0;
  c.Debug = (flags & kFlagDebug) != 0;
  return c.Valid();
}

std::string Unescape(std::string_view v) {
  if (!strings::Contains(v, "%")) {
    return std::string(v);
  }
  // A value whose escapes cannot be decoded is kept as received instead of being lost.
  auto u = http::QueryUnescape(v);
  return u ? *u : std::string(v);
}

// Header names are matched in lower case, so the spelling used by the carrier does not matter. The
// trace header is also kept in its configured spelling, which is the one Inject writes.
class Propagator final : public tracer::Propagator {
 public:
  explicit Propagator(const HeadersConfig& h)
      : traceHeader_(Or(h.TraceContextHeaderName, "uber-trace-id")),
        debugHeader_(strings::ToLower(Or(h.JaegerDebugHeader, "jaeger-debug-id"))),
        baggageHeader_(strings::ToLower(Or(h.JaegerBaggageHeader, "jaeger-baggage"))),
        prefix_(strings::ToLower(Or(h.TraceBaggageHeaderPrefix, "uberctx-"))),
        traceHeaderLower_(strings::ToLower(traceHeader_)) {}

  // Writes the trace context first, then one entry per baggage item. The first failing Set ends
  // the work, so the carrier may be left with only some of the entries.
  opentracing::expected<void> Inject(const tracer::ContextData& c,
                                     const opentracing::TextMapWriter& w,
                                     bool http) const override {
    if (auto r = w.Set(traceHeader_, ContextString(c)); !r) {
      return r;
    }
    for (const auto& [k, v] : c.Items) {
      if (auto r = w.Set(prefix_ + k, http ? http::QueryEscape(v) : v); !r) {
        return r;
      }
    }
    return {};
  }

  // Collects everything in one pass over the carrier. A malformed trace context does not end the
  // pass; whether ids were seen and whether they were broken goes to tracer::Extracted along with
  // the collected data.
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::TextMapReader& r, bool http) const override {
    tracer::ContextData c;
    bool sawIDs = false;
    bool broken = false;
    auto each = r.ForeachKey([&](opentracing::string_view key,
                                 opentracing::string_view value) -> opentracing::expected<void> {
      const std::string k = strings::ToLower(View(key));
      // The three full names are tested before the prefix, so a configured debug or baggage header
      // that happens to start with the prefix is not taken for a baggage item.
      if (k == traceHeaderLower_) {
        sawIDs = true;
        broken = !ParseContext(http ? Unescape(View(value)) : std::string(View(value)), c);
      } else if (k == debugHeader_) {
        c.DebugID = std::string(View(value));
      } else if (k == baggageHeader_) {
        // "key1=value1, key2=value2"
        for (const std::string& pair : strings::Split(View(value), ",")) {
          const std::string_view kv = strings::TrimSpace(pair);
          // Only the first "=" separates, so "k=v=w" stores "v=w" under "k". A piece without "="
          // is skipped, and a repeated key keeps its last value.
          const size_t eq = kv.find('=');
          if (eq != std::string_view::npos) {
            c.Items[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
          }
        }
      } else if (k.starts_with(prefix_)) {
        // The item's key is cut from the lower-case name: with the default prefix, "Uberctx-User"
        // arrives as "user".
        c.Items[k.substr(prefix_.size())] = http ? Unescape(View(value)) : std::string(View(value));
      }
      return {};
    });
    if (!each) {
      return opentracing::make_unexpected(each.error());
    }
    return tracer::Extracted(std::move(c), sawIDs, broken);
  }

 private:
  // Must stay declared before traceHeaderLower_, which is initialised from it; members are
  // initialised in order of declaration.
  const std::string traceHeader_;
  const std::string debugHeader_;
  const std::string baggageHeader_;
  const std::string prefix_;
  const std::string traceHeaderLower_;
};

int64_t Micros(base::Time t) {
  // The cast cuts off the fraction: 1999 nanoseconds become 1 microsecond.
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// jaeger.thrift Tag: 1 key, 2 vType (STRING 0, DOUBLE 1, BOOL 2, LONG 3), 3 vStr, 4 vDouble,
// 5 vBool, 6 vLong.
void WriteTag(Writer& w, const tracer::Tag& t) {
  w.StructBegin();
  w.FieldBegin(Type::kBinary, 1);
  w.Binary(t.Key);
  // The type number goes out first, then just the one value field that belongs to it. A new
  // alternative in the tag's value must either convert to int64_t or get its own branch.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        w.FieldBegin(Type::kI32, 2);
        if constexpr (std::is_same_v<T, std::string>) {
          w.I32(0);
          w.FieldBegin(Type::kBinary, 3);
          w.Binary(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.I32(1);
          w.FieldBegin(Type::kDouble, 4);
          w.Double(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.I32(2);
          // The compact protocol keeps a boolean field's value in the field header itself, so
          // there is no separate FieldBegin here.
          w.BoolField(5, v);
        } else {
          w.I32(3);
          w.FieldBegin(Type::kI64, 6);
          w.I64(static_cast<int64_t>(v));
        }
      },
      t.Value);
  w.StructEnd();
}

// The field id is a parameter because the same list is field 10 of a span but field 2 of a log and
// of the process. The list header states the count, so exactly that many structs must follow.
void WriteTags(Writer& w, int16_t id, const std::vector<tracer::Tag>& tags) {
  w.FieldBegin(Type::kList, id);
  w.ListBegin(Type::kStruct, tags.size());
  for (const tracer::Tag& t : tags) {
    WriteTag(w, t);
  }
}

// jaeger.thrift Span: 1 traceIdLow, 2 traceIdHigh, 3 spanId, 4 parentSpanId, 5 operationName,
// 6 references, 7 flags, 8 startTime, 9 duration (microseconds), 10 tags, 11 logs.
std::string EncodeSpan(const tracer::FinishedSpan& s) {
  // Each span gets a writer of its own, so that its size is known before packing and its bytes can
  // be copied into a batch unchanged.
  Writer w;
  const tracer::ContextData& c = s.Context;
  w.StructBegin();
  w.FieldBegin(Type::kI64, 1);
  // Thrift has only signed integers; the cast keeps all 64 bits, so large ids merely look
  // negative.
  w.I64(static_cast<int64_t>(c.Trace.Low));
  w.FieldBegin(Type::kI64, 2);
  w.I64(static_cast<int64_t>(c.Trace.High));
  w.FieldBegin(Type::kI64, 3);
  w.I64(static_cast<int64_t>(c.SpanID));
  w.FieldBegin(Type::kI64, 4);
  w.I64(static_cast<int64_t>(c.ParentID));
  w.FieldBegin(Type::kBinary, 5);
  w.Binary(s.OperationName);
  // The parent is in parentSpanId; other references are listed (SpanRef: 1 refType CHILD_OF 0
  // or FOLLOWS_FROM 1, 2 traceIdLow, 3 traceIdHigh, 4 spanId).
  std::vector<const tracer::Reference*> refs;
  for (const tracer::Reference& r : s.References) {
    // Only a child-of reference matching both span id and trace id counts as the parent. A
    // follows-from reference to the same span is still listed, since parentSpanId cannot express
    // that kind.
    if (!(r.Type == opentracing::SpanReferenceType::ChildOfRef && r.SpanID == c.ParentID &&
          r.Trace == c.Trace)) {
      refs.push_back(&r);
    }
  }
  if (!refs.empty()) {
    w.FieldBegin(Type::kList, 6);
    w.ListBegin(Type::kStruct, refs.size());
    for (const tracer::Reference* r : refs) {
      w.StructBegin();
      w.FieldBegin(Type::kI32, 1);
      w.I32(r->Type == opentracing::SpanReferenceType::ChildOfRef ? 0 : 1);
      w.FieldBegin(Type::kI64, 2);
      w.I64(static_cast<int64_t>(r->Trace.Low));
      w.FieldBegin(Type::kI64, 3);
      w.I64(static_cast<int64_t>(r->Trace.High));
      w.FieldBegin(Type::kI64, 4);
      w.I64(static_cast<int64_t>(r->SpanID));
      w.StructEnd();
    }
  }
  w.FieldBegin(Type::kI32, 7);
  w.I32((c.Sampled ? kFlagSampled : 0) | (c.Debug ? kFlagDebug : 0));
  w.FieldBegin(Type::kI64, 8);
  w.I64(Micros(s.Start));
  w.FieldBegin(Type::kI64, 9);
  // A span shorter than a microsecond is reported with duration 0.
  w.I64(std::chrono::duration_cast<std::chrono::microseconds>(s.Duration).count());
  if (!s.Tags.empty()) {
    WriteTags(w, 10, s.Tags);
  }
  if (!s.Logs.empty()) {
    // Log: 1 timestamp (microseconds), 2 fields.
    w.FieldBegin(Type::kList, 11);
    w.ListBegin(Type::kStruct, s.Logs.size());
    for (const tracer::LogRecord& l : s.Logs) {
      w.StructBegin();
      w.FieldBegin(Type::kI64, 1);
      w.I64(Micros(l.Timestamp));
      WriteTags(w, 2, l.Fields);
      w.StructEnd();
    }
  }
  w.StructEnd();
  return w.Take();
}

// Process: 1 serviceName, 2 tags.
std::string EncodeProcess(const std::string& serviceName) {
  std::vector<tracer::Tag> tags;
  char host[256] = {};
  // The buffer is zeroed and one byte is held back, so the name is terminated even if it was cut.
  // If the call fails, the tag is left out and the list is written empty.
  if (gethostname(host, sizeof host - 1) == 0) {
    tags.push_back({"hostname", std::string(host)});
  }
  Writer w;
  w.StructBegin();
  w.FieldBegin(Type::kBinary, 1);
  w.Binary(serviceName);
  WriteTags(w, 2, tags);
  w.StructEnd();
  return w.Take();
}

// Agent.emitBatch(1: Batch batch), Batch: 1 process, 2 spans.
std::string EncodeBatch(const std::string& process, const std::vector<std::string>& spans,
                        size_t from, size_t to, int32_t seq) {
  // Encodes the half-open range [from, to) of spans, which lets the caller split one vector over
  // several packets without copying it.
  Writer w;
  w.MessageBegin("emitBatch", thrift::compact::MessageType::kOneway, seq);
  w.StructBegin();
  w.FieldBegin(Type::kStruct, 1);
  w.StructBegin();
  w.FieldBegin(Type::kStruct, 1);
  // The process and the spans are already complete structs with their own stop bytes, so they go
  // in raw, without StructBegin or StructEnd around them.
  w.Raw(process);
  w.FieldBegin(Type::kList, 2);
  w.ListBegin(Type::kStruct, to - from);
  for (size_t i = from; i < to; ++i) {
    w.Raw(spans[i]);
  }
  // Closes the Batch, and the next call closes the argument struct of emitBatch.
  w.StructEnd();
  w.StructEnd();
  return w.Take();
}

// Owns one connected UDP socket. Connecting sends nothing; it fixes the peer, so that Send needs
// no address.
class UDPSender {
 public:
  static base::Result<std::unique_ptr<UDPSender>> Dial(const std::string& hostport) {
    // The URL serves only to split the address into host and port.
    http::URL u;
    u.Host = hostport;
    const std::string host = u.Hostname();
    const std::string port = u.Port();
    if (port.empty()) {
      return base::Errorf("dial udp %s: missing port in address", hostport);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // getaddrinfo returns its own error codes, so the text comes from gai_strerror and not from
    // errno.
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return base::Errorf("dial udp %s: %s", hostport, gai_strerror(rc));
    }
    int fd = -1;
    int err = 0;
    // Tries the resolved addresses in turn and stops at the first that connects. If fd is still
    // negative afterwards, all have failed and err holds the last reason.
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        err = errno;
        continue;
      }
      if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        break;
      }
      // Saved before close, which may overwrite errno.
      err = errno;
      close(fd);
      fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) {
      return base::Errorf("dial udp %s: %s", hostport, std::strerror(err));
    }
    return std::unique_ptr<UDPSender>(new UDPSender(fd));
  }
  ~UDPSender() { close(fd_); }

  base::Status Send(std::string_view packet) {
    if (send(fd_, packet.data(), packet.size(), 0) < 0) {
      return base::Errorf("write udp: %s", std::strerror(errno));
    }
    return base::Ok();
  }

 private:
  explicit UDPSender(int fd) : fd_(fd) {}
  int fd_;
};

// What "Reporting span %+v" prints: the span's context in its header form.
struct SpanLabel {
  // Borrowed: the label must not outlive the span it was made from.
  const tracer::ContextData* c;
  std::string String() const { return ContextString(*c); }
};

// Report only queues; encoding and sending happen in Send on the batcher's thread, which is why
// seq_ is used without a lock.
class AgentReporter final : public tracer::Reporter {
 public:
  AgentReporter(std::unique_ptr<UDPSender> sender, std::string process,
                std::shared_ptr<const Logger> log, const ReporterConfig& c)
      : sender_(std::move(sender)),
        process_(std::move(process)),
        log_(std::move(log)),
        logSpans_(c.LogSpans),
        batcher_(tracer::BatcherOptions{.QueueSize = c.QueueSize,
                                        .BatchSize = c.QueueSize,
                                        .FlushInterval = c.BufferFlushInterval},
                 [this](std::vector<tracer::FinishedSpan>& spans) { Send(spans); }) {}

  void Report(tracer::FinishedSpan span) override {
    // Logging has to come before the move below, which takes the span's contents away.
    if (logSpans_) {
      log_->Info("Reporting span %+v", SpanLabel{&span.Context});
    }
    batcher_.Add(std::move(span));
  }

  void Close() override { batcher_.Close(); }

 private:
  // Runs on the batcher's thread only.
  void Send(std::vector<tracer::FinishedSpan>& spans) {
    std::vector<std::string> encoded;
    encoded.reserve(spans.size());
    const size_t fixed = kPacketOverhead + process_.size();
    // With a process of 100 bytes, 65000 - 164 = 64836 bytes remain for spans. The test keeps the
    // unsigned subtraction from wrapping; a process that fills the packet gives budget 0, and
    // every span is then refused.
    const size_t budget = fixed < kMaxPacketSize ? kMaxPacketSize - fixed : 0;
    for (const tracer::FinishedSpan& s : spans) {
      std::string e = EncodeSpan(s);
      // This also keeps the packing loop below going: each span that remains fits a packet alone,
      // so the loop takes at least one per round.
      if (e.size() > budget) {
        log_->Error(base::Sprintf("span %q of %d bytes is too large to send to the agent",
                                  s.OperationName, e.size()));
        continue;
      }
      encoded.push_back(std::move(e));
    }
    size_t from = 0;
    while (from < encoded.size()) {
      size_t to = from;
      size_t size = 0;
      // Fills packets greedily in order. With a budget of 100 and spans of 60, 30 and 20 bytes,
      // the first packet takes 60 and 30, the second 20.
      while (to < encoded.size() && size + encoded[to].size() <= budget) {
        size += encoded[to].size();
        ++to;
      }
      const std::string packet = EncodeBatch(process_, encoded, from, to, seq_++);
      // A failed packet is not retried; its spans are lost and the loop goes on to the next one.
      if (auto st = sender_->Send(packet); !st) {
        log_->Error(base::Sprintf("error when flushing the buffer: failed to send %d spans: %v",
                                  to - from, st.error()));
      }
      from = to;
    }
  }

  // Members are destroyed in reverse order, so batcher_ goes before the sender and the logger its
  // callback uses.
  std::unique_ptr<UDPSender> sender_;
  const std::string process_;
  std::shared_ptr<const Logger> log_;
  const bool logSpans_;
  int32_t seq_ = 0;
  // Last: its thread starts once everything it uses is in place.
  tracer::Batcher<tracer::FinishedSpan> batcher_;
};

}  // namespace

std::string ContextString(const tracer::ContextData& c) {
  // Span and parent ids are padded to 16 digits and the flags are not: span 1 without a parent,
  // sampled, ends in ":0000000000000001:0000000000000000:1". ParseContext reads this form back.
  return base::Sprintf("%s:%016x:%016x:%x", c.Trace.Hex(), c.SpanID, c.ParentID,
                       (c.Sampled ? kFlagSampled : 0) | (c.Debug ? kFlagDebug : 0));
}

base::Result<tracer::Started> NewTracer(const Configuration& c) {
  if (c.ServiceName.empty()) {
    return base::Errorf("no service name provided");
  }
  auto sampler = NewSampler(c.Sampler, c.ServiceName, c.Log, c.Clock);
  if (!sampler) {
    return std::unexpected(sampler.error());
  }
  auto sender = UDPSender::Dial(Or(c.Reporter.LocalAgentHostPort, "127.0.0.1:6831"));
  // The sampler already exists but no tracer has taken it over, so it has to be closed here before
  // returning the error.
  if (!sender) {
    (*sampler)->Close();
    return std::unexpected(sender.error());
  }
  // The host name is read at this point, once, and stays the same for the life of the reporter.
  auto reporter = std::make_shared<AgentReporter>(std::move(*sender), EncodeProcess(c.ServiceName),
                                                  c.Log, c.Reporter);
  // The tag for debug ids takes the header name as configured, while the propagator matches it in
  // lower case.
  auto t = tracer::NewTracer(tracer::Options{
      .SpanReporter = std::move(reporter),
      .TraceSampler = std::move(*sampler),
      .TextPropagator = std::make_shared<Propagator>(c.Headers),
      .DebugIDTag = Or(c.Headers.JaegerDebugHeader, "jaeger-debug-id"),
  });
  return tracer::Started{t, tracer::TracerCloser(t)};
}

}  // namespace clients::jaeger
