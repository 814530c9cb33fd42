// The text exposition format, version 0.0.4: "# HELP" and "# TYPE" lines, one line per sample,
// histograms as _bucket{le="..."} lines with cumulative counts, then _sum and _count.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/clients/prometheus/prometheus.h"

namespace clients::prometheus {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

void WriteText(std::span<const MetricFamily> families, std::string& out);

// A sample value as the format writes it: "+Inf", "-Inf", "NaN", else the shortest decimal form.
void AppendFloat(std::string& out, double v);

}  // namespace clients::prometheus
