// The protocol-buffer exposition: MetricFamily messages, each preceded by its length as a
// varint, read as the bytes arrive and written from the registry's families.
#include <climits>
#include <limits>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/prometheus/parse.h"
#include "platform/clients/prometheus/proto/metrics.pb.h"

namespace clients::prometheus {

namespace pb = io::prometheus::client;

namespace {

// Builds the record for one decoded message. The family's type picks the submessage read from
// every metric, so a value stored under another kind is ignored, and a missing submessage reads as
// the protobuf defaults: zero, or no buckets and quantiles.
ScrapedFamily FromMessage(const pb::MetricFamily& mf) {
  ScrapedFamily f;
  f.Name = mf.name();
  f.Help = mf.help();
  // FamilyType carries the wire numbers, so a plain cast is enough; renumbering either enum would
  // mislabel families. An absent type reads as 0, kCounter.
  f.Type = static_cast<FamilyType>(mf.type());
  f.Metrics.reserve(mf.metric_size());
  for (const pb::Metric& pm : mf.metric()) {
    ScrapedMetric& m = f.Metrics.emplace_back();
    m.Labels.reserve(pm.label_size());
    for (const pb::LabelPair& l : pm.label()) {
      m.Labels.push_back({l.name(), l.value()});
    }
    // Presence is kept apart from the value: a timestamp of 0 is stored, while a missing one
    // leaves the optional empty.
    if (pm.has_timestamp_ms()) {
      m.TimestampMs = pm.timestamp_ms();
    }
    switch (f.Type) {
      case FamilyType::kCounter:
        m.Value = pm.counter().value();
        break;
      case FamilyType::kGauge:
        m.Value = pm.gauge().value();
        break;
      case FamilyType::kUntyped:
        m.Value = pm.untyped().value();
        break;
      case FamilyType::kSummary:
        m.SampleCount = pm.summary().sample_count();
        m.SampleSum = pm.summary().sample_sum();
        for (const pb::Quantile& q : pm.summary().quantile()) {
          m.Quantiles.push_back({q.quantile(), q.value()});
        }
        break;
      case FamilyType::kHistogram:
        m.SampleCount = pm.histogram().sample_count();
        m.SampleSum = pm.histogram().sample_sum();
        // Buckets are taken as sent, with counts already cumulative; no "+Inf" bucket is added
        // when the sender left it out.
        for (const pb::Bucket& b : pm.histogram().bucket()) {
          m.Buckets.push_back({b.upper_bound(), b.cumulative_count()});
        }
        break;
    }
  }
  return f;
}

// Buffers the bytes of a message that has not fully arrived and hands each family over from within
// Feed. The first failure is stored and ends all further parsing.
class DelimitedParser final : public Parser {
 public:
  // Decodes as many whole messages as the buffer holds. `pos` is the start of the first undecoded
  // message and moves only past a complete one, so a cut inside a length or a body leaves both in
  // the buffer, to be read again from the length on the next call.
  base::Status Feed(std::string_view bytes, const FamilySink& sink) override {
    if (err_) {
      return *err_;
    }
    buf_.append(bytes);
    size_t pos = 0;
    while (pos < buf_.size()) {
      uint64_t length = 0;
      size_t n = 0;
      bool complete = false;
      // Each byte gives seven bits, lowest group first, and a set high bit means another byte
      // follows. The bytes 0xAC 0x02 give 44 + (2 << 7) = 300. At most ten bytes are read, so the
      // shift stays at or below 63.
      for (; pos + n < buf_.size() && n < 10; ++n) {
        auto b = static_cast<unsigned char>(buf_[pos + n]);
        length |= static_cast<uint64_t>(b & 0x7f) << (7 * n);
        if ((b & 0x80) == 0) {
          complete = true;
          // The break skips the loop's own increment, so the last byte is counted here; `n` then
          // is the size of the length prefix.
          ++n;
          break;
        }
      }
      // Ten bytes without an end can never become a valid length, whereas a shorter run only means
      // that the buffer ended first and the rest may still come.
      if (!complete) {
        if (n == 10) {
          err_ = base::Error("invalid varint: the message length has more than ten bytes");
          return *err_;
        }
        break;
      }
      // Tested before waiting for the body, so an oversized length fails at once instead of being
      // buffered for. It also makes the cast to int below lossless.
      if (length > INT_MAX) {
        err_ = base::Errorf("message of %d bytes is too large", length);
        return *err_;
      }
      // `pos + n` never exceeds the buffer size, so the subtraction cannot wrap. A length of 0
      // passes and decodes as an empty message.
      if (buf_.size() - pos - n < length) {
        break;
      }
      pb::MetricFamily mf;
      if (!mf.ParseFromArray(buf_.data() + pos + n, static_cast<int>(length))) {
        err_ = base::Error("unable to decode a MetricFamily message");
        return *err_;
      }
      pos += n + length;
      sink(FromMessage(mf));
    }
    // Removing the consumed bytes once, after the loop, moves the unfinished tail a single time
    // rather than once per message.
    buf_.erase(0, pos);
    return base::Ok();
  }

  // Feed has already handed over every complete message, so the sink is not needed here. Any byte
  // left belongs to a message cut short; an empty body is a valid stream of no families.
  base::Status Finish(const FamilySink&) override {
    if (err_) {
      return *err_;
    }
    if (!buf_.empty()) {
      err_ = base::Error("unexpected EOF");
      return *err_;
    }
    return base::Ok();
  }

 private:
  // After a successful Feed this is empty or begins with the first byte of a message's length.
  std::string buf_;
  // Set at the first failure and never cleared; both methods test it before anything else.
  std::optional<base::Error> err_;
};

// The inverse of the loop in Feed: 300 goes out as 0xAC (the low bits 0x2C plus the continuation
// bit), then 0x02. Values below 128, zero included, take one byte.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace

const std::string_view kDelimitedContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

std::string_view FamilyTypeName(FamilyType t) {
  switch (t) {
    case FamilyType::kCounter:
      return "COUNTER";
    case FamilyType::kGauge:
      return "GAUGE";
    case FamilyType::kSummary:
      return "SUMMARY";
    case FamilyType::kUntyped:
      return "UNTYPED";
    case FamilyType::kHistogram:
      return "HISTOGRAM";
  }
  // Reached only by a value outside the enumerators, which a cast from an integer can produce.
  return "UNKNOWN";
}

// The media type and the parameter names are compared without regard to case, the two values
// exactly. Parameters may come in any order, others are ignored, and the last one counts when a
// name is repeated.
bool IsDelimitedContentType(std::string_view contentType) {
  size_t semi = contentType.find(';');
  if (!base::strings::EqualFoldASCII(base::strings::Trim(contentType.substr(0, semi), " \t"),
                                     "application/vnd.google.protobuf")) {
    return false;
  }
  bool delimited = false;
  bool family = false;
  // `semi` always refers to the current start of `contentType`, and npos means the last parameter
  // has been read. It is advanced before the checks, so the continue below cannot loop on the same
  // parameter.
  while (semi != std::string_view::npos) {
    contentType.remove_prefix(semi + 1);
    semi = contentType.find(';');
    std::string_view param = base::strings::Trim(contentType.substr(0, semi), " \t");
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    std::string_view name = base::strings::Trim(param.substr(0, eq), " \t");
    std::string_view value = base::strings::Trim(param.substr(eq + 1), " \t");
    // The size test keeps a lone quote from being taken as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (base::strings::EqualFoldASCII(name, "encoding")) {
      delimited = value == "delimited";
    } else if (base::strings::EqualFoldASCII(name, "proto")) {
      family = value == "io.prometheus.client.MetricFamily";
    }
  }
  return delimited && family;
}

std::unique_ptr<Parser> NewDelimitedParser() { return std::make_unique<DelimitedParser>(); }

std::unique_ptr<Parser> ParserFor(std::string_view contentType) {
  if (IsDelimitedContentType(contentType)) {
    return NewDelimitedParser();
  }
  return NewTextParser();
}

// Appends to `out` without clearing it, so successive calls build one longer stream.
void WriteDelimited(std::span<const MetricFamily> families, std::string& out) {
  std::string message;
  for (const MetricFamily& f : families) {
    pb::MetricFamily mf;
    mf.set_name(f.Name);
    // An empty help is left off the wire and reads back as an empty string all the same.
    if (!f.Help.empty()) {
      mf.set_help(f.Help);
    }
    for (const Metric& m : f.Metrics) {
      pb::Metric* pm = mf.add_metric();
      for (const LabelPair& l : m.Labels) {
        pb::LabelPair* pl = pm->add_label();
        pl->set_name(l.Name);
        pl->set_value(l.Value);
      }
      switch (f.Type) {
        case MetricType::kCounter:
          pm->mutable_counter()->set_value(m.Value);
          break;
        case MetricType::kGauge:
          pm->mutable_gauge()->set_value(m.Value);
          break;
        case MetricType::kUntyped:
          pm->mutable_untyped()->set_value(m.Value);
          break;
        case MetricType::kHistogram: {
          pb::Histogram* h = pm->mutable_histogram();
          h->set_sample_count(m.SampleCount);
          h->set_sample_sum(m.SampleSum);
          for (const Bucket& b : m.Buckets) {
            pb::Bucket* bucket = h->add_bucket();
            bucket->set_upper_bound(b.UpperBound);
            bucket->set_cumulative_count(b.CumulativeCount);
          }
          // The "+Inf" bucket too, as the text form writes it.
          pb::Bucket* inf = h->add_bucket();
          inf->set_upper_bound(std::numeric_limits<double>::infinity());
          // Bucket counts are cumulative, so the unbounded bucket equals the sample count: buckets
          // of 2 and 3 with 4 samples get a third one of 4.
          inf->set_cumulative_count(m.SampleCount);
          break;
        }
      }
    }
    mf.set_type(f.Type == MetricType::kCounter     ? pb::COUNTER
                : f.Type == MetricType::kGauge     ? pb::GAUGE
                : f.Type == MetricType::kHistogram ? pb::HISTOGRAM
                                                   : pb::UNTYPED);
    message.clear();
    mf.SerializeToString(&message);
    // The length goes before the body, so the message is serialized into its own string first to
    // learn its size.
    AppendVarint(out, message.size());
    out += message;
  }
}

}  // namespace clients::prometheus
