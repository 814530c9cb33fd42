/*
 * Reports finished spans to a Zipkin collector as JSON over HTTP and carries span contexts between
 * processes in B3 headers. A finished span goes to the Recorder, which adds the local endpoint and
 * passes it to the collector; the collector queues it, and the batcher's callback later posts a
 * whole batch as one JSON array. The collector URL's path picks the v1 or v2 form. Setup runs in
 * that order backwards: first the collector, then a recorder on it, then a tracer on the recorder.
 * Failed posts surface through the OnError callback, not through the spans' callers.
 */
#include "platform/clients/zipkin/zipkin.h"

#include <charconv>

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/tracer/batcher.h"
#include "platform/http/client/client.h"
#include "platform/http/core/url.h"

namespace clients::zipkin {

namespace {

namespace strings = base::strings;

// Copies nothing, so the view is good only as long as the text behind `s`.
std::string_view View(opentracing::string_view s) { return {s.data(), s.size()}; }

// Whole microseconds since the clock's epoch, the unit Zipkin uses for timestamps; any finer part
// is cut off.
int64_t Micros(base::Time t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// --- B3 propagation ---------------------------------------------------------------------------

constexpr std::string_view kTraceID = "x-b3-traceid";
// These names are lower-case because Extract lowers each key before comparing, which makes the
// match independent of case. Inject writes the customary mixed-case spelling.
constexpr std::string_view kSpanID = "x-b3-spanid";
constexpr std::string_view kParentID = "x-b3-parentspanid";
constexpr std::string_view kSampled = "x-b3-sampled";
constexpr std::string_view kFlags = "x-b3-flags";
constexpr std::string_view kBaggagePrefix = "ot-baggage-";

// Holds no state, so one instance can serve calls from several threads at once.
class B3Propagator final : public tracer::Propagator {
 public:
  opentracing::expected<void> Inject(const tracer::ContextData& c,
                                     const opentracing::TextMapWriter& w,
                                     bool http) const override {
    // Span ids are padded to 16 hex digits, so id 8 goes out as 0000000000000008. Collecting the
    // fields first leaves a single place below that handles the carrier's errors.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"X-B3-TraceId", c.Trace.Hex()}, {"X-B3-SpanId", base::Sprintf("%016x", c.SpanID)}};
    if (c.ParentID != 0) {
      fields.emplace_back("X-B3-ParentSpanId", base::Sprintf("%016x", c.ParentID));
    }
    // Debug implies sampled, and then the sampling header is left out.
    if (c.Debug) {
      fields.emplace_back("X-B3-Flags", "1");
    } else {
      // A refusal is written out as "0" and not left out, because Extract takes a missing decision
      // as a yes.
      fields.emplace_back("X-B3-Sampled", c.Sampled ? "1" : "0");
    }
    for (const auto& [k, v] : c.Items) {
      // Header values cannot hold arbitrary text, so baggage is escaped for HTTP and left as it is
      // for other carriers. Extract reverses this under the same flag, so the two must change
      // together.
      fields.emplace_back(std::string(kBaggagePrefix) + k, http ? http::QueryEscape(v) : v);
    }
    for (const auto& [k, v] : fields) {
      // The first failure ends the injection; fields already set stay in the carrier.
      if (auto r = w.Set(k, v); !r) {
        return r;
      }
    }
    return {};
  }

  // Gathers the fields in one pass, in whatever order the carrier gives them. A malformed id just
  // sets `bad` and the scan goes on; the verdict is left to tracer::Extracted, once it is known
  // which ids were there.
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::TextMapReader& r, bool http) const override {
    tracer::ContextData c;
    bool haveTrace = false;
    bool haveSpan = false;
    bool bad = false;
    // Stays empty when the header is missing, which must be told apart from an explicit refusal.
    std::optional<bool> sampled;
    auto each = r.ForeachKey([&](opentracing::string_view key,
                                 opentracing::string_view value) -> opentracing::expected<void> {
      const std::string k = strings::ToLower(View(key));
      const std::string_view v = View(value);
      if (k == kTraceID) {
        haveTrace = true;
        bad = bad || !tracer::ParseHexTraceID(v, c.Trace);
      } else if (k == kSpanID) {
        haveSpan = true;
        bad = bad || !tracer::ParseHexID(v, c.SpanID);
      } else if (k == kParentID) {
        bad = bad || !tracer::ParseHexID(v, c.ParentID);
      } else if (k == kSampled) {
        // Any other text, "0" and "false" included, counts as a refusal.
        sampled = v == "1" || v == "true";
      } else if (k == kFlags) {
        c.Debug = v == "1";
      } else if (k.starts_with(kBaggagePrefix)) {
        std::string item(v);
        if (http) {
          auto u = http::QueryUnescape(v);
          // Text that does not unescape is kept as it came, so one odd baggage value does not cost
          // the caller's trace.
          item = u ? *u : item;
        }
        // The key is cut from the lowered name, so baggage keys come back in lower case:
        // "ot-baggage-userID" yields "userid". A repeated key keeps its last value.
        c.Items[k.substr(kBaggagePrefix.size())] = std::move(item);
      }
      return {};
    });
    if (!each) {
      return opentracing::make_unexpected(each.error());
    }
    // Without a decision from the caller the trace is recorded.
    c.Sampled = c.Debug || sampled.value_or(true);
    // The trace id and span id count only as a pair: one without the other marks the context as
    // broken, even if it parsed well.
    return tracer::Extracted(std::move(c), haveTrace || haveSpan, bad || haveTrace != haveSpan);
  }
};

// --- JSON -------------------------------------------------------------------------------------

std::string EventText(const tracer::LogRecord& l) {
  // A lone `event` field gives its bare value, so event "happened" becomes just "happened". Any
  // other set of fields is joined, as in "event=retry n=2"; values are not quoted, so the text is
  // for reading, not for parsing back.
  if (l.Fields.size() == 1 && l.Fields[0].Key == "event") {
    return tracer::TagText(l.Fields[0].Value);
  }
  std::vector<std::string> parts;
  for (const tracer::Tag& f : l.Fields) {
    parts.push_back(f.Key + "=" + tracer::TagText(f.Value));
  }
  return strings::Join(parts, " ");
}

// Writes the members of one JSON object into a borrowed string and places the commas between them.
// The caller writes the braces, and each nested object needs a writer of its own, since the comma
// state belongs to one object. After a bare Key, the value must be appended to the same string
// before the next member.
class JSONWriter {
 public:
  explicit JSONWriter(std::string& out) : out_(out) {}
  void Key(std::string_view k) {
    if (!first_) {
      out_ += ',';
    }
    first_ = false;
    base::AppendJSONString(out_, k);
    out_ += ':';
  }
  void String(std::string_view k, std::string_view v) {
    Key(k);
    base::AppendJSONString(out_, v);
  }
  void Int(std::string_view k, int64_t v) {
    Key(k);
    out_ += std::to_string(v);
  }
  void True(std::string_view k) {
    Key(k);
    out_ += "true";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// An empty address or port 0 means unknown and is left out, while the service name is written in
// every case.
void WriteEndpoint(std::string& out, const Endpoint& e) {
  out += '{';
  JSONWriter w(out);
  w.String("serviceName", e.ServiceName);
  if (!e.IPv4.empty()) {
    w.String("ipv4", e.IPv4);
  }
  if (!e.IPv6.empty()) {
    w.String("ipv6", e.IPv6);
  }
  if (e.Port != 0) {
    w.Int("port", e.Port);
  }
  out += '}';
}

// Gives the upper-case name the v2 form uses, so "server" becomes "SERVER". The match is exact: a
// missing or different kind gives an empty result, and TagMap then keeps span.kind as an ordinary
// tag.
std::string Kind(const tracer::FinishedSpan& s) {
  const tracer::TagValue* k = s.FindTag("span.kind");
  if (k == nullptr) {
    return "";
  }
  const std::string v = tracer::TagText(*k);
  if (v == "client" || v == "server" || v == "producer" || v == "consumer") {
    return strings::ToUpper(v);
  }
  return "";
}

// The members both forms begin with. A zero parent marks a root span, whose parentId is left out
// rather than written as zeros.
void WriteIDs(JSONWriter& w, const tracer::FinishedSpan& s) {
  const tracer::ContextData& c = s.Context;
  w.String("traceId", c.Trace.Hex());
  w.String("id", base::Sprintf("%016x", c.SpanID));
  if (c.ParentID != 0) {
    w.String("parentId", base::Sprintf("%016x", c.ParentID));
  }
  w.String("name", s.OperationName);
}

// Tags are a map: the last value of a key wins. A kind the format has a field for is left out.
std::map<std::string_view, std::string> TagMap(const tracer::FinishedSpan& s,
                                               const std::string& kind) {
  // The keys are views into the span's tags, so the map must not outlive the span.
  std::map<std::string_view, std::string> tags;
  for (const tracer::Tag& t : s.Tags) {
    if (!(t.Key == "span.kind" && !kind.empty())) {
      tags[t.Key] = tracer::TagText(t.Value);
    }
  }
  return tags;
}

// Cuts to whole microseconds, then raises the result to at least 1: 400 ns gives 1, and 2700 ns
// gives 2.
int64_t DurationMicros(const tracer::FinishedSpan& s) {
  // Zipkin reads zero as "unknown"; a span that took less still took some time.
  return std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(s.Duration).count());
}

// One span in the v2 form.
void WriteV2(std::string& out, const tracer::FinishedSpan& s, const Endpoint& local) {
  out += '{';
  JSONWriter w(out);
  WriteIDs(w, s);
  const std::string kind = Kind(s);
  if (!kind.empty()) {
    w.String("kind", kind);
  }
  w.Int("timestamp", Micros(s.Start));
  w.Int("duration", DurationMicros(s));
  if (s.Context.Debug) {
    w.True("debug");
  }
  // Tells Zipkin that the client reported a span under this same id, so that the two halves are
  // joined.
  if (s.Shared) {
    w.True("shared");
  }
  w.Key("localEndpoint");
  // Appends straight to `out`, right behind the name and colon that Key has just written there.
  WriteEndpoint(out, local);
  if (!s.Logs.empty()) {
    w.Key("annotations");
    out += '[';
    for (size_t i = 0; i < s.Logs.size(); ++i) {
      // JSONWriter separates members, not array elements, so the commas between annotations are
      // placed by hand.
      out += i > 0 ? ",{" : "{";
      JSONWriter a(out);
      a.Int("timestamp", Micros(s.Logs[i].Timestamp));
      a.String("value", EventText(s.Logs[i]));
      out += '}';
    }
    out += ']';
  }
  const auto tags = TagMap(s, kind);
  if (!tags.empty()) {
    w.Key("tags");
    out += '{';
    JSONWriter t(out);
    for (const auto& [k, v] : tags) {
      t.String(k, v);
    }
    out += '}';
  }
  out += '}';
}

// One span in the v1 form: the kind becomes the core annotations ("sr"/"ss" on the server side,
// "cs"/"cr" on the client side) and tags become binary annotations.
void WriteV1(std::string& out, const tracer::FinishedSpan& s, const Endpoint& local) {
  out += '{';
  JSONWriter w(out);
  WriteIDs(w, s);
  const std::string kind = Kind(s);
  // The side that shares the caller's span leaves its timing to the caller.
  if (!s.Shared) {
    w.Int("timestamp", Micros(s.Start));
    w.Int("duration", DurationMicros(s));
  }
  if (s.Context.Debug) {
    w.True("debug");
  }
  std::vector<std::pair<int64_t, std::string>> annotations;
  // The kind is expressed by a pair of annotations at the span's two ends: a server span that
  // starts at 1000 and lasts 250 gets "sr" at 1000 and "ss" at 1250. They are written for shared
  // spans too, which keeps the server's own times although its timestamp and duration are left out
  // above.
  const int64_t start = Micros(s.Start);
  if (kind == "SERVER" || kind == "CLIENT") {
    const bool server = kind == "SERVER";
    annotations.emplace_back(start, server ? "sr" : "cs");
    annotations.emplace_back(start + DurationMicros(s), server ? "ss" : "cr");
  }
  for (const tracer::LogRecord& l : s.Logs) {
    annotations.emplace_back(Micros(l.Timestamp), EventText(l));
  }
  w.Key("annotations");
  out += '[';
  for (size_t i = 0; i < annotations.size(); ++i) {
    out += i > 0 ? ",{" : "{";
    JSONWriter a(out);
    a.Int("timestamp", annotations[i].first);
    a.String("value", annotations[i].second);
    a.Key("endpoint");
    // This form has no endpoint on the span itself, so each annotation and each tag repeats it.
    WriteEndpoint(out, local);
    out += '}';
  }
  out += ']';
  auto tags = TagMap(s, kind);
  // A span with no side names its local component, so it still carries its service.
  if (kind.empty() && !tags.contains("lc")) {
    tags["lc"] = "";
  }
  w.Key("binaryAnnotations");
  out += '[';
  bool first = true;
  for (const auto& [k, v] : tags) {
    out += first ? "{" : ",{";
    first = false;
    JSONWriter a(out);
    a.String("key", k);
    a.String("value", v);
    a.Key("endpoint");
    WriteEndpoint(out, local);
    out += '}';
  }
  out += "]}";
}

// --- collector and recorder -------------------------------------------------------------------

struct Item {
  // A queued span with the endpoint it was recorded under. Sharing the endpoint avoids a copy per
  // span and keeps it alive if the recorder goes before the batch is sent.
  tracer::FinishedSpan Span;
  std::shared_ptr<const Endpoint> Local;
};

class HTTPCollectorImpl final : public HTTPCollector {
 public:
  // The batcher's callback holds a plain `this`, so the object must neither move nor go away while
  // the batcher can still send.
  HTTPCollectorImpl(std::string url, bool v1, CollectorOptions o)
      : url_(std::move(url)),
        v1_(v1),
        onError_(std::move(o.OnError)),
        batcher_(tracer::BatcherOptions{.QueueSize = o.MaxBacklog,
                                        .BatchSize = o.BatchSize,
                                        .FlushInterval = o.BatchInterval},
                 [this](std::vector<Item>& batch) { Send(batch); }) {}

  void Collect(tracer::FinishedSpan span, std::shared_ptr<const Endpoint> local) override {
    // Runs on the thread that finished the span and must not hold it up, so a span the queue turns
    // away is given up.
    batcher_.Add(Item{std::move(span), std::move(local)});
  }
  base::Status Close() override {
    // Failures while the last batches go out reach OnError; the status returned here does not
    // reflect them.
    batcher_.Close();
    return base::Ok();
  }

 private:
  // Runs as the batcher's callback and makes one POST per batch. The members it reads are const,
  // so it needs no lock.
  void Send(std::vector<Item>& batch) {
    std::string body = "[";
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i > 0) {
        body += ',';
      }
      if (v1_) {
        WriteV1(body, batch[i].Span, *batch[i].Local);
      } else {
        WriteV2(body, batch[i].Span, *batch[i].Local);
      }
    }
    body += ']';
    http::Client client;
    // A collector that does not answer holds up sending for at most ten seconds per batch, while
    // new spans gather in the queue up to its limit.
    client.Timeout = std::chrono::seconds(10);
    auto res = client.Post(url_, "application/json", std::move(body));
    // No answer at all and an answer outside 200 to 299 are both reported, and in neither case
    // does Send try the batch again.
    if (!res) {
      Fail(res.error());
    } else if (res->StatusCode < 200 || res->StatusCode >= 300) {
      Fail(base::Errorf("collector %s answered %s", url_, res->Status));
    }
  }

  void Fail(const base::Error& e) const {
    if (onError_) {
      onError_(e);
    }
  }

  const std::string url_;
  const bool v1_;
  const std::function<void(const base::Error&)> onError_;
  // Last: its thread starts once everything it uses is in place.
  tracer::Batcher<Item> batcher_;
};

class Recorder final : public tracer::Reporter {
 public:
  Recorder(std::shared_ptr<HTTPCollector> c, bool debug, Endpoint local)
      : collector_(std::move(c)),
        debug_(debug),
        local_(std::make_shared<const Endpoint>(std::move(local))) {}

  void Report(tracer::FinishedSpan span) override {
    // Marks just the span being reported. Sampling and the headers sent to other processes are
    // long settled by now and do not change.
    if (debug_) {
      span.Context.Debug = true;
    }
    collector_->Collect(std::move(span), local_);
  }
  // Closes the collector itself, so other recorders on the same collector stop reporting as well.
  void Close() override { (void)collector_->Close(); }

 private:
  std::shared_ptr<HTTPCollector> collector_;
  const bool debug_;
  std::shared_ptr<const Endpoint> local_;
};

}  // namespace

base::Result<std::shared_ptr<HTTPCollector>> HTTPCollector::New(const std::string& url,
                                                                CollectorOptions o) {
  // Parsing serves to check the URL and to read its path; posts go to the text as it was given.
  auto u = http::Parse(url);
  if (!u) {
    return std::unexpected(u.error());
  }
  if ((u->Scheme != "http" && u->Scheme != "https") || u->Host.empty()) {
    return base::Errorf("zipkin collector URL %q: want an http or https URL", url);
  }
  // Trailing slashes do not matter, so /api/v1/spans/ is still v1. Any other path, such as
  // /api/v2/spans, gets the v2 form.
  const bool v1 = strings::HasSuffix(strings::TrimRight(u->Path, "/"), "/api/v1/spans");
  auto c = std::make_shared<HTTPCollectorImpl>(url, v1, std::move(o));
  // Spans still queued at exit are sent while the HTTP client can still send them.
  (void)http::BackgroundContext();
  // The weak pointer lets the collector be freed before the process exits, in which case the hook
  // does nothing.
  tracer::CloseAtExit([weak = std::weak_ptr<HTTPCollectorImpl>(c)] {
    if (auto live = weak.lock()) {
      (void)live->Close();
    }
  });
  return std::shared_ptr<HTTPCollector>(std::move(c));
}

std::shared_ptr<tracer::Reporter> NewRecorder(std::shared_ptr<HTTPCollector> collector, bool debug,
                                              const std::string& hostPort,
                                              const std::string& serviceName) {
  http::URL u;
  u.Host = hostPort;
  Endpoint local{.ServiceName = serviceName};
  // With the port split off, a colon still in the host means an IPv6 address.
  const std::string host = u.Hostname();
  (strings::Contains(host, ":") ? local.IPv6 : local.IPv4) = host;
  const std::string port = u.Port();
  // If the text is missing, not a number or too large, from_chars leaves Port as it was
  // initialised.
  std::from_chars(port.data(), port.data() + port.size(), local.Port);
  return std::make_shared<Recorder>(std::move(collector), debug, std::move(local));
}

base::Result<std::shared_ptr<opentracing::Tracer>> NewTracer(
    std::shared_ptr<tracer::Reporter> recorder, TracerOptions o) {
  if (recorder == nullptr) {
    return base::Errorf("zipkin tracer: no recorder");
  }
  // No sampler is set, so traces that begin here are recorded, while one continued from a caller
  // follows the decision in its headers.
  return tracer::NewTracer(tracer::Options{
      .SpanReporter = std::move(recorder),
      .TextPropagator = std::make_shared<B3Propagator>(),
      .TraceID128Bit = o.TraceID128Bit,
      .SharedRPCSpans = o.ClientServerSameSpan,
      .DebugTraces = o.DebugMode,
  });
}

}  // namespace clients::zipkin
