/*
 * Renders gathered families as the text a Prometheus server reads, appending to the caller's
 * string. WriteText walks the families in the order given and builds each sample line from
 * AppendSample, which writes the name and labels, followed by the value. Nothing is sorted or
 * checked here, so names must already be valid.
 */
#include "platform/clients/prometheus/text.h"

#include "platform/base/fmt.h"

namespace clients::prometheus {

namespace {

// HELP text escapes backslash and line feed; label values also escape the double quote.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        // In HELP text a quote falls through and is copied as it is.
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out.push_back(c);
    }
  }
}

// The first pair opens the brace, so without labels and `le` nothing is written. `le` comes last
// and is not escaped, as it holds a formatted number or "+Inf".
void AppendLabels(std::string& out, const std::vector<LabelPair>& labels,
                  const std::string* le = nullptr) {
  bool any = false;
  for (const LabelPair& l : labels) {
    out.push_back(any ? ',' : '{');
    any = true;
    out += l.Name;
    out += "=\"";
    AppendEscaped(out, l.Value, true);
    out.push_back('"');
  }
  if (le != nullptr) {
    out += any ? ",le=\"" : "{le=\"";
    out += *le;
    out += "\"}";
    return;
  }
  if (any) {
    out.push_back('}');
  }
}

void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, const std::string* le) {
  // Ends with a blank; the caller must add the value and the line feed.
  out += name;
  out += suffix;
  AppendLabels(out, labels, le);
  out.push_back(' ');
}

}  // namespace

void AppendFloat(std::string& out, double v) { out += base::FormatFloat(v, 'g', -1, 64); }

void WriteText(std::span<const MetricFamily> families, std::string& out) {
  for (const MetricFamily& f : families) {
    // An empty help text drops the HELP line, but TYPE is still written.
    if (!f.Help.empty()) {
      out += "# HELP ";
      out += f.Name;
      out.push_back(' ');
      AppendEscaped(out, f.Help, false);
      out.push_back('\n');
    }
    out += "# TYPE ";
    out += f.Name;
    out.push_back(' ');
    out += TypeName(f.Type);
    out.push_back('\n');
    for (const Metric& m : f.Metrics) {
      if (f.Type != MetricType::kHistogram) {
        AppendSample(out, f.Name, "", m.Labels, nullptr);
        AppendFloat(out, m.Value);
        out.push_back('\n');
        continue;
      }
      std::string le;
      for (const Bucket& b : m.Buckets) {
        le.clear();
        AppendFloat(le, b.UpperBound);
        AppendSample(out, f.Name, "_bucket", m.Labels, &le);
        out += std::to_string(b.CumulativeCount);
        out.push_back('\n');
      }
      // The +Inf bucket and _count both come from SampleCount, so they agree.
      le = "+Inf";
      AppendSample(out, f.Name, "_bucket", m.Labels, &le);
      out += std::to_string(m.SampleCount);
      out.push_back('\n');
      AppendSample(out, f.Name, "_sum", m.Labels, nullptr);
      AppendFloat(out, m.SampleSum);
      out.push_back('\n');
      AppendSample(out, f.Name, "_count", m.Labels, nullptr);
      out += std::to_string(m.SampleCount);
      out.push_back('\n');
    }
  }
}

}  // namespace clients::prometheus
