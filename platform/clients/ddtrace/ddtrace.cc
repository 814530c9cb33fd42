/*
 * Connects an OpenTracing tracer to a Datadog agent. NewTracer joins three parts: a propagator
 * that carries trace ids in headers, a sampler that sets each trace's priority, and a reporter
 * that queues finished spans and sends them in batches as MessagePack. The sampler is shared
 * between the tracer and the reporter: the agent's answer to a batch brings new sampling rates,
 * which the reporter stores in the sampler for later decisions.
 */
#include "platform/clients/ddtrace/ddtrace.h"

#include <map>
#include <nlohmann/json.hpp>

#include "platform/base/atomic_shared_ptr.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"
#include "platform/base/strings.h"
#include "platform/clients/tracer/batcher.h"
#include "platform/http/client/client.h"
#include "platform/http/core/body.h"
#include "platform/http/core/url.h"
#include "platform/msgpack/msgpack.h"

namespace clients::ddtrace {

namespace {

namespace strings = base::strings;

constexpr const char* kPriorityMetric = "_sampling_priority_v1";
// Knuth's multiplicative hash spreads trace ids evenly for the rate comparison.
constexpr uint64_t kKnuthFactor = 1111111111111111111ULL;

std::string_view View(opentracing::string_view s) { return {s.data(), s.size()}; }

// An empty setting counts as not set, so a header name or prefix can never be empty.
std::string Or(const std::string& v, const char* fallback) { return v.empty() ? fallback : v; }

// The identifiers as strconv.ParseUint(v, 10, 64) reads them.
bool ParseID(std::string_view s, uint64_t& out) {
  auto v = base::ParseUint(s, 10, 64);
  if (v) {
    out = *v;
  }
  return v.has_value();
}

// Writes and reads the trace context as text fields. Names are written as configured but compared
// in lower case, because HTTP header names may arrive in any case.
class Propagator final : public tracer::Propagator {
 public:
  explicit Propagator(const PropagatorConfig& c)
      : trace_(Or(c.TraceHeader, "x-datadog-trace-id")),
        parent_(Or(c.ParentHeader, "x-datadog-parent-id")),
        priority_(Or(c.PriorityHeader, "x-datadog-sampling-priority")),
        prefix_(Or(c.BaggagePrefix, "ot-baggage-")),
        traceLower_(strings::ToLower(trace_)),
        parentLower_(strings::ToLower(parent_)),
        priorityLower_(strings::ToLower(priority_)),
        prefixLower_(strings::ToLower(prefix_)) {}

  opentracing::expected<void> Inject(const tracer::ContextData& c,
                                     const opentracing::TextMapWriter& w, bool) const override {
    // Only the low 64 bits of the trace id travel, as a decimal number: trace 123 and span 456
    // become "123" and "456". The priority is left out when none was set.
    std::vector<std::pair<std::string, std::string>> fields = {
        {trace_, std::to_string(c.Trace.Low)}, {parent_, std::to_string(c.SpanID)}};
    if (c.SamplingPriority) {
      fields.emplace_back(priority_, std::to_string(*c.SamplingPriority));
    }
    for (const auto& [k, v] : c.Items) {
      fields.emplace_back(prefix_ + k, v);
    }
    for (const auto& [k, v] : fields) {
      // The first failed write ends the call; fields written before it stay in the carrier.
      if (auto r = w.Set(k, v); !r) {
        return r;
      }
    }
    return {};
  }

  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::TextMapReader& r, bool) const override {
    tracer::ContextData c;
    // Every trace is sent, so a continued one is sampled as well, whatever its priority says.
    c.Sampled = true;
    bool haveTrace = false;
    bool haveParent = false;
    bool bad = false;
    auto each = r.ForeachKey([&](opentracing::string_view key,
                                 opentracing::string_view value) -> opentracing::expected<void> {
      const std::string k = strings::ToLower(View(key));
      const std::string_view v = View(value);
      if (k == traceLower_) {
        haveTrace = true;
        // A bad number does not stop the loop; it is remembered and judged together with the other
        // fields at the end.
        bad = bad || !ParseID(v, c.Trace.Low);
      } else if (k == parentLower_) {
        haveParent = true;
        bad = bad || !ParseID(v, c.SpanID);
      } else if (k == priorityLower_) {
        // Kept in an int: a larger number is out of range, not cut.
        if (auto p = base::Atoi(v, 32)) {
          c.SamplingPriority = static_cast<int>(*p);
        } else {
          bad = true;
        }
      } else if (k.starts_with(prefixLower_)) {
        // The key comes from the lower-cased name, so "ot-baggage-User" arrives as "user"; the
        // value is kept as it is.
        c.Items[k.substr(prefixLower_.size())] = std::string(v);
      }
      return {};
    });
    if (!each) {
      return opentracing::make_unexpected(each.error());
    }
    // One id without the other counts as bad: a trace id alone gives true, true. Baggage alone
    // gives false, false, so there is no trace to continue.
    return tracer::Extracted(std::move(c), haveTrace || haveParent, bad || haveTrace != haveParent);
  }

 private:
  // Declared before the lower-case copies, which the constructor computes from them.
  const std::string trace_, parent_, priority_, prefix_;
  const std::string traceLower_, parentLower_, priorityLower_, prefixLower_;
};

// Rates by "service:<name>,env:<env>", as the agent answers them.
using Rates = std::map<std::string, double, std::less<>>;

// Every trace is sent; with priority sampling its priority (1 keep, 0 drop) tells the agent
// whether to keep it, by the agent's rate for this service.
class PrioritySampler final : public tracer::Sampler {
 public:
  PrioritySampler(bool enabled, std::string key)
      : enabled_(enabled), key_(std::move(key)), rates_(std::make_shared<const Rates>()) {}

  tracer::SamplingDecision Decide(const tracer::TraceID& trace, std::string_view) override {
    // Without priority sampling no priority is set, so neither the header nor the metric is
    // written.
    if (!enabled_) {
      return {.Sampled = true};
    }
    const double rate = Rate();
    // The product wraps at 64 bits and is compared with the rate's share of that range. Trace id 1
    // gives 1111111111111111111, about 0.06 of the range: kept at rate 0.5, dropped at 0.05. Rates
    // from 1 up are handled first because 2^64 does not fit the cast. The same id and rate always
    // give the same decision.
    const bool keep = rate >= 1 || trace.Low * kKnuthFactor <
                                       static_cast<uint64_t>(rate * 18446744073709551616.0);
    return {.Sampled = true, .Priority = keep ? 1 : 0};
  }

  // Replaces the whole map in one step, so a Decide running on another thread sees either the old
  // rates or the new ones, never a mix.
  void SetRates(Rates r) { rates_.Store(std::make_shared<const Rates>(std::move(r))); }

 private:
  double Rate() const {
    const std::shared_ptr<const Rates> r = rates_.Load();
    // First the rate for this service and environment, then the agent's general one under empty
    // names. Until an answer has brought either, the rate is 1 and everything is kept.
    for (const std::string_view key : {std::string_view(key_), std::string_view("service:,env:")}) {
      if (auto it = r->find(key); it != r->end()) {
        return it->second;
      }
    }
    return 1;
  }

  const bool enabled_;
  const std::string key_;
  base::AtomicSharedPtr<const Rates> rates_;
};

// Collects finished spans in a batcher, whose thread calls Send for each batch.
class AgentReporter final : public tracer::Reporter {
 public:
  AgentReporter(Options o, std::shared_ptr<PrioritySampler> sampler)
      : o_(std::move(o)),
        url_("http://" + Or(o_.AgentAddr, "localhost:8126") + "/v0.4/traces"),
        sampler_(std::move(sampler)),
        batcher_(
            tracer::BatcherOptions{
                .QueueSize = 10000, .BatchSize = 1000, .FlushInterval = o_.FlushInterval},
            [this](std::vector<tracer::FinishedSpan>& spans) { Send(spans); }) {}

  void Report(tracer::FinishedSpan span) override { batcher_.Add(std::move(span)); }
  void Close() override { batcher_.Close(); }

 private:
  void WriteSpan(qvmsgpack::Writer& w, const tracer::FinishedSpan& s) const {
    std::string service = o_.ServiceName;
    std::string resource = s.OperationName;
    std::string type;
    int32_t error = 0;
    std::map<std::string, std::string> meta;
    std::map<std::string, double> metrics;
    // Global tags go in first, so a span's own tag of the same name replaces them.
    for (const auto& [k, v] : o_.GlobalTags) {
      meta[k] = v;
    }
    for (const tracer::Tag& t : s.Tags) {
      const std::string text = tracer::TagText(t.Value);
      if (t.Key == "service.name") {
        service = text;
      } else if (t.Key == "resource.name") {
        resource = text;
      } else if (t.Key == "span.type") {
        type = text;
      } else if (t.Key == "error") {
        const bool* b = std::get_if<bool>(&t.Value);
        // A boolean counts by its value, anything else by having text: false gives 0, but the
        // string "false" gives 1.
        error = b != nullptr ? *b : !text.empty();
      } else if (t.Key == "http.status_code" || std::holds_alternative<std::string>(t.Value) ||
                 std::holds_alternative<bool>(t.Value)) {
        // Text and booleans go to meta, numbers to metrics, except the status code, which stays
        // text. The erase keeps a key in one map only, so a tag set to "a" and later to 5 is sent
        // just as the number.
        meta[t.Key] = text;
        metrics.erase(t.Key);
      } else {
        std::visit(
            [&](const auto& n) {
              // The visitor is compiled for every type a tag can hold, and a string has no cast to
              // double; strings never get here at run time.
              if constexpr (!std::is_same_v<std::decay_t<decltype(n)>, std::string>) {
                metrics[t.Key] = static_cast<double>(n);
              }
            },
            t.Value);
        meta.erase(t.Key);
      }
    }
    if (s.Context.SamplingPriority) {
      metrics[kPriorityMetric] = *s.Context.SamplingPriority;
    }
    // Must equal the number of name and value pairs written below, with meta and metrics as one
    // each; a new field needs a higher count, or the agent misreads the rest.
    w.MapHeader(12);
    w.String("trace_id");
    w.Uint(s.Context.Trace.Low);
    w.String("span_id");
    w.Uint(s.Context.SpanID);
    w.String("parent_id");
    w.Uint(s.Context.ParentID);
    w.String("name");
    w.String(s.OperationName);
    w.String("resource");
    w.String(resource);
    w.String("service");
    w.String(service);
    w.String("type");
    w.String(type);
    w.String("start");
    w.Int(s.Start.time_since_epoch().count());
    w.String("duration");
    w.Int(s.Duration.count());
    w.String("error");
    w.Int(error);
    w.String("meta");
    w.MapHeader(meta.size());
    for (const auto& [k, v] : meta) {
      w.String(k);
      w.String(v);
    }
    w.String("metrics");
    w.MapHeader(metrics.size());
    for (const auto& [k, v] : metrics) {
      w.String(k);
      w.Double(v);
    }
  }

  // Runs on the batcher's thread only.
  void Send(std::vector<tracer::FinishedSpan>& spans) {
    // The intake takes a list of traces, each a list of its spans.
    std::vector<std::vector<const tracer::FinishedSpan*>> traces;
    // Maps a trace id to its place in traces: spans of A, B, A become [[A, A], [B]]. Only this
    // batch is grouped, so a trace whose spans finish in different batches goes out in several
    // requests.
    std::map<std::pair<uint64_t, uint64_t>, size_t> index;
    for (const tracer::FinishedSpan& s : spans) {
      const auto key = std::make_pair(s.Context.Trace.High, s.Context.Trace.Low);
      auto [it, added] = index.emplace(key, traces.size());
      if (added) {
        traces.emplace_back();
      }
      // Pointers are enough, as spans stays unchanged until this function returns.
      traces[it->second].push_back(&s);
    }
    qvmsgpack::Writer w;
    w.ArrayHeader(traces.size());
    for (const auto& trace : traces) {
      w.ArrayHeader(trace.size());
      for (const tracer::FinishedSpan* s : trace) {
        WriteSpan(w, *s);
      }
    }
    if (o_.Debug && o_.DebugLog) {
      o_.DebugLog(base::Sprintf("Datadog Tracer: sending %d traces (%d spans) to %s", traces.size(),
                                spans.size(), url_));
    }
    auto u = http::Parse(url_);
    if (!u) {
      Fail(u.error());
      return;
    }
    http::Request req;
    req.SetMethod("PUT");
    // The host is read before the URL is moved into the request.
    req.SetHost(u->Host);
    req.SetURL(std::move(*u));
    req.Header.Set("Content-Type", "application/msgpack");
    req.Header.Set("X-Datadog-Trace-Count", std::to_string(traces.size()));
    req.Header.Set("Datadog-Meta-Lang", "cpp");
    std::string body = w.Take();
    // The length is taken before the body is moved away.
    req.ContentLength = static_cast<int64_t>(body.size());
    req.Body = std::make_shared<http::StringBody>(std::move(body));
    http::Client client;
    // The call blocks the batcher's thread, so this bounds how long a silent agent can hold up
    // later batches.
    client.Timeout = std::chrono::seconds(10);
    auto res = client.Do(std::move(req));
    if (!res) {
      // The batch is given up: Send reports nothing back to the batcher, so OnError is the only
      // sign of the loss.
      Fail(res.error());
      return;
    }
    if (res->StatusCode != 200) {
      Fail(base::Errorf("the agent at %s answered %s", url_, res->Status));
      return;
    }
    ReadRates(http::BodyText(*res));
  }

  // {"rate_by_service": {"service:a,env:b": 0.5, ...}}
  void ReadRates(std::string_view answer) {
    if (!o_.PrioritySampling) {
      return;
    }
    const nlohmann::json doc = nlohmann::json::parse(answer, nullptr, false);
    // The document is const, where indexing a missing key is undefined, so contains has to be
    // asked first. An answer without rates leaves the old ones in force.
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("rate_by_service") ||
        !doc["rate_by_service"].is_object()) {
      return;
    }
    // Built anew each time: a service the agent no longer lists loses its rate and falls back to
    // the general one.
    Rates rates;
    for (const auto& [k, v] : doc["rate_by_service"].items()) {
      if (v.is_number()) {
        rates[k] = v.get<double>();
      }
    }
    sampler_->SetRates(std::move(rates));
  }

  void Fail(const base::Error& e) const {
    if (o_.OnError) {
      o_.OnError(e);
    }
  }

  // Declared first because url_ and the batcher's settings are read from it.
  const Options o_;
  const std::string url_;
  std::shared_ptr<PrioritySampler> sampler_;
  // Last: its thread starts once everything it uses is in place.
  tracer::Batcher<tracer::FinishedSpan> batcher_;
};

}  // namespace

std::shared_ptr<opentracing::Tracer> NewTracer(Options o) {
  std::string env;
  for (const auto& [k, v] : o.GlobalTags) {
    if (k == "env") {
      env = v;
    }
  }
  // This key must match the agent's spelling, as in "service:shop,env:prod"; without an "env" tag
  // it ends in "env:".
  auto sampler = std::make_shared<PrioritySampler>(
      o.PrioritySampling, base::Sprintf("service:%s,env:%s", o.ServiceName, env));
  auto propagator = std::make_shared<Propagator>(o.Propagator);
  // The options are moved here, so the sampler and the propagator have to read theirs before.
  auto reporter = std::make_shared<AgentReporter>(std::move(o), sampler);
  // Traces still queued at exit are sent while the HTTP client can still send them.
  (void)http::BackgroundContext();
  // A weak pointer, so that the exit hook does not keep the reporter alive once the tracer is
  // gone; in that case it does nothing.
  tracer::CloseAtExit([weak = std::weak_ptr<AgentReporter>(reporter)] {
    if (auto live = weak.lock()) {
      live->Close();
    }
  });
  return tracer::NewTracer(tracer::Options{
      .SpanReporter = std::move(reporter),
      .TraceSampler = std::move(sampler),
      .TextPropagator = std::move(propagator),
  });
}

}  // namespace clients::ddtrace
