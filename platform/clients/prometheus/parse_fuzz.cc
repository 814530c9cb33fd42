// Scrape answers come from other nodes: any body must give families or an error, in either
// format, and the way the body is cut into pieces on arrival must not change the outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/clients/prometheus/parse.h"

namespace {

namespace prom = clients::prometheus;

void AppendBits(std::string& out, double v) {
  char bits[sizeof v];
  std::memcpy(bits, &v, sizeof v);
  out.append(bits, sizeof bits);
}

// Every field of the families, doubles by their bits (so that NaN equals itself).
std::string Dump(const prom::ScrapedFamily& f) {
  std::string out = f.Name + '\0' + f.Help + '\0' + std::to_string(static_cast<int>(f.Type));
  for (const prom::ScrapedMetric& m : f.Metrics) {
    for (const prom::LabelPair& l : m.Labels) {
      out += l.Name + '\0' + l.Value + '\0';
    }
    AppendBits(out, m.Value);
    AppendBits(out, m.SampleSum);
    out += std::to_string(m.SampleCount) + ';' + std::to_string(m.TimestampMs.value_or(-1));
    for (const prom::Quantile& q : m.Quantiles) {
      AppendBits(out, q.Rank);
      AppendBits(out, q.Value);
    }
    for (const prom::Bucket& b : m.Buckets) {
      AppendBits(out, b.UpperBound);
      out += std::to_string(b.CumulativeCount);
    }
  }
  return out;
}

// The families and the outcome, the body fed in pieces of `piece` bytes (0: at once).
std::string Run(prom::Parser& p, std::string_view body, size_t piece) {
  std::string out;
  prom::FamilySink sink = [&](prom::ScrapedFamily&& f) { out += Dump(f) + '\n'; };
  base::Status st = base::Ok();
  if (piece == 0) {
    st = p.Feed(body, sink);
  } else {
    for (size_t i = 0; i < body.size() && st; i += piece) {
      st = p.Feed(body.substr(i, piece), sink);
    }
  }
  if (st) {
    st = p.Finish(sink);
  }
  out += st ? "ok" : "error";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
  for (int delimited = 0; delimited < 2; ++delimited) {
    auto whole = delimited ? prom::NewDelimitedParser() : prom::NewTextParser();
    auto pieces = delimited ? prom::NewDelimitedParser() : prom::NewTextParser();
    std::string a = Run(*whole, body, 0);
    std::string b = Run(*pieces, body, piece);
    // A family goes out once it is complete, whatever the cut.
    if (a != b) {
      std::abort();
    }
  }
  return 0;
}
