// Label sets from arbitrary text, one "key=value" per line (the whole text is also read as one map
// value and one list): the readers, the segment split and every builder must never fail, and what
// they return must keep the shapes the templates rely on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/log/log.h"
#include "korvane/provider/label/builders.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/label/segment.h"
#include "platform/base/strings.h"

namespace {

using namespace korvane::provider::label;

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

bool Trimmed(std::string_view s) { return base::strings::TrimSpace(s) == s; }

void BuildAll(const Labels& labels) {
  GetWhiteList(labels);
  GetRedirect(labels);
  GetTLSClientCert(labels);
  GetAuth(labels);
  GetHeaders(labels);
  GetMaxConn(labels);
  GetHealthCheck(labels);
  GetResponseForwarding(labels);
  GetBuffering(labels);
  GetCircuitBreaker(labels);
  GetLoadBalancer(labels);
  for (const auto& [name, page] : GetErrorPages(labels)) {
    Check(!name.empty() && name.find_first_of(" .") == std::string::npos && page.has_value());
  }
  if (auto limit = GetRateLimit(labels)) {
    Check(!limit->ExtractorFunc.empty());
    for (const auto& [name, rate] : limit->RateSet) {
      Check(!name.empty() && name.find_first_of(" .") == std::string::npos && rate.has_value());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Nothing is formatted above the panic level: the fuzzer measures the parsing, not the log.
  static const bool quiet = [] {
    korvane::log::SetLevel(korvane::log::Level::kPanic);
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto map = ParseMapValue("korvane.frontend.headers.customRequestHeaders", text);
  Check(map.IsNil() || !map.empty());
  for (const auto& [key, value] : map) {
    Check(Trimmed(value));
  }
  for (const auto& piece : SplitAndTrimString(text, ",")) {
    Check(!piece.empty() && Trimmed(piece) && piece.find(',') == std::string::npos);
  }

  Labels labels;
  for (const auto& line : base::strings::Split(text, "\n")) {
    size_t eq = line.find('=');
    labels.insert_or_assign(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
  }
  BuildAll(labels);

  auto segments = ExtractKorvaneLabels(labels);
  Check(!segments.empty());
  Check(segments.size() == 1 || !segments.contains(""));
  for (const auto& [name, values] : segments) {
    for (const auto& [key, value] : values) {
      Check(key.starts_with(kPrefix));
    }
    BuildAll(values);
  }
  for (const auto& [name, values] : ExtractServiceProperties(labels)) {
    Check(!name.empty() && !values.empty());
  }
  return 0;
}
