// Reading a scrape: parsers of the text exposition 0.0.4 and of the length-delimited
// protocol-buffer MetricFamily stream, both fed the body piece by piece as it arrives and both
// giving the same records (the data model of the protocol-buffer form). The cluster's metrics
// collection reads the data nodes' answers with them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/clients/prometheus/prometheus.h"

namespace clients::prometheus {

// The metric types as the data model numbers them.
enum class FamilyType : int32_t {
  kCounter = 0,
  kGauge = 1,
  kSummary = 2,
  kUntyped = 3,
  kHistogram = 4,
};

// "COUNTER", "GAUGE", "SUMMARY", "UNTYPED", "HISTOGRAM".
std::string_view FamilyTypeName(FamilyType t);

struct Quantile {
  double Rank = 0;  // the quantile, in [0, 1]
  double Value = 0;
  bool operator==(const Quantile&) const = default;
};

// One series of a scrape.
struct ScrapedMetric {
  std::vector<LabelPair> Labels;  // in the order of the answer
  double Value = 0;               // counters, gauges, untyped
  uint64_t SampleCount = 0;       // summaries, histograms
  double SampleSum = 0;
  std::vector<Quantile> Quantiles;
  std::vector<Bucket> Buckets;  // as exposed, "+Inf" included when it is
  std::optional<int64_t> TimestampMs;
  bool operator==(const ScrapedMetric&) const = default;
};

struct ScrapedFamily {
  std::string Name;
  std::string Help;
  FamilyType Type = FamilyType::kCounter;  // what an absent type means on the wire
  std::vector<ScrapedMetric> Metrics;
  bool operator==(const ScrapedFamily&) const = default;
};

using FamilySink = std::function<void(ScrapedFamily&& family)>;

// An answer's body in one of the formats. After a failure every later call returns the same
// error; families handed to the sink before it stay valid.
class Parser {
 public:
  virtual ~Parser() = default;
  // The next bytes of the body; the families complete so far may go to `sink`.
  virtual base::Status Feed(std::string_view bytes, const FamilySink& sink) = 0;
  // The body ended: the rest goes to `sink`.
  virtual base::Status Finish(const FamilySink& sink) = 0;
};

// The text format hands every family over at Finish, in the order of their first line, without
// the families that have no sample.
std::unique_ptr<Parser> NewTextParser();
// The protocol-buffer stream hands each family over as soon as its message is complete.
std::unique_ptr<Parser> NewDelimitedParser();

// "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited"
extern const std::string_view kDelimitedContentType;

// Whether a Content-Type value names the protocol-buffer stream: media type
// "application/vnd.google.protobuf" with encoding "delimited" and proto
// "io.prometheus.client.MetricFamily".
bool IsDelimitedContentType(std::string_view contentType);

// The delimited parser for the protocol-buffer stream, the text parser for anything else.
std::unique_ptr<Parser> ParserFor(std::string_view contentType);

// Writes the families as the protocol-buffer stream; histograms carry the "+Inf" bucket, as in
// the text form.
void WriteDelimited(std::span<const MetricFamily> families, std::string& out);

}  // namespace clients::prometheus
