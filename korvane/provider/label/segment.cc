/*
 * Splits one flat label map into a map per segment by running keys through shared RE2 patterns.
 * ExtractKorvaneLabels files a matching key under its segment and any other key with the prefix
 * under the empty name, logs a copy with authentication values masked, then lets mergeDefault fold
 * the default labels into the named segments. ExtractServiceProperties uses the same match but
 * drops the default labels. The patterns are function-local statics, forced at load and only read
 * afterwards.
 */
#include "korvane/provider/label/segment.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/label/keys.h"

namespace korvane::provider::label {

namespace {

// Authentication values (users with their password hashes) never reach the debug log.
bool IsAuthKey(std::string_view key) {
  if (!key.starts_with(kPrefix)) {
    return false;
  }
  if (key.starts_with("korvane.frontend.auth.")) {
    return true;
  }
  // MaskAuth sees original keys as well as rewritten ones, so the segment form is tested too:
  // korvane.web.frontend.auth.basic has the property frontend.auth.basic.
  auto groups = SegmentPropertyPattern().FindStringSubmatch(key);
  return !groups.empty() && groups[2].starts_with("frontend.auth.");
}

Labels MaskAuth(const Labels& labels) {
  Labels masked = labels;
  for (auto& [key, value] : masked) {
    if (!value.empty() && IsAuthKey(key)) {
      value = "xxxx";
    }
  }
  return masked;
}

void mergeDefault(SegmentProperties& properties) {
  auto defaultIt = properties.find("");
  if (defaultIt == properties.end()) {
    return;
  }
  if (!defaultIt->second.empty()) {
    for (auto& [name, values] : properties) {
      if (name.empty()) {
        continue;
      }
      for (const auto& [key, value] : defaultIt->second) {
        values.try_emplace(key, value);  // the segment's own value wins
      }
    }
  }
  // The default entry exists here, so a size above one means a named segment. Erasing waits until
  // the loop has finished reading defaultIt; when alone, the entry stays even if empty.
  if (properties.size() > 1) {
    properties.erase(defaultIt);
  }
}

// Compiled when the library is loaded, so that a broken pattern shows at start.
[[maybe_unused]] const bool kPatternsCompiled =
    (SegmentPropertyPattern(), PortPattern(), ErrorPagePattern(), RateSetPattern(), true);

}  // namespace

KeyPattern::KeyPattern(std::string_view expression) {
  RE2::Options options;
  // Latin-1 reads every byte as one character, as the patterns' "." and "[^ .]" see an invalid
  // UTF-8 byte where it stands for U+FFFD; in UTF-8 mode RE2 would not match such keys at all.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  auto re =
      std::make_unique<const RE2>(re2::StringPiece(expression.data(), expression.size()), options);
  if (!re->ok()) {
    std::fprintf(stderr, "label pattern %.*s does not compile: %s\n",
                 static_cast<int>(expression.size()), expression.data(), re->error().c_str());
    std::abort();
  }
  re_ = std::move(re);
}

// Defined here because the header only declares RE2, and unique_ptr needs the complete type to
// delete it.
KeyPattern::~KeyPattern() = default;

std::vector<std::string> KeyPattern::FindStringSubmatch(std::string_view text) const {
  // Group 0 is the whole match and is not in RE2's count, so three groups give four entries.
  const int n = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                  groups.data(), n)) {
    return {};
  }
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    // A group that took no part has null data and becomes an empty string, which keeps the later
    // indexes in place.
    out.emplace_back(g.data() == nullptr ? std::string() : std::string(g.data(), g.size()));
  }
  return out;
}

// The lazy segment name grows until the rest is a complete property: korvane.a.b.weight gives a.b,
// since b.weight is none.
const KeyPattern& SegmentPropertyPattern() {
  static const KeyPattern p(
      R"(^korvane\.(?P<segment_name>.+?)\.(?P<property_name>port|portIndex|portName|weight|protocol|backend|frontend\.(.+))$)");
  return p;
}

const KeyPattern& PortPattern() {
  static const KeyPattern p(R"(^korvane\.(?P<segment_name>.+?)\.port$)");
  return p;
}

const KeyPattern& ErrorPagePattern() {
  static const KeyPattern p(R"(^korvane\.frontend\.errors\.(?P<name>[^ .]+)\.(?P<field>[^ .]+)$)");
  return p;
}

const KeyPattern& RateSetPattern() {
  static const KeyPattern p(
      R"(^korvane\.frontend\.rateLimit\.rateSet\.(?P<name>[^ .]+)\.(?P<field>[^ .]+)$)");
  return p;
}

std::vector<std::string> FindSegmentSubmatch(std::string_view name) {
  auto groups = SegmentPropertyPattern().FindStringSubmatch(name);
  // Without the prefix tests korvane.backend.healthcheck.port would read as the port of a segment
  // named backend.healthcheck.
  if (groups.empty() || name.starts_with("korvane.frontend.") ||
      name.starts_with("korvane.backend.")) {
    return {};
  }
  return groups;
}

SegmentProperties ExtractKorvaneLabels(const Labels& labels) {
  SegmentProperties result;
  // Created up front so that a map without any matching label still yields one, empty, default
  // segment.
  result.try_emplace("");
  for (const auto& [key, value] : labels) {
    if (!key.starts_with(kPrefix)) {
      continue;
    }
    auto groups = FindSegmentSubmatch(key);
    if (groups.empty()) {
      result[""].insert_or_assign(key, value);
      continue;
    }
    result[groups[1]].insert_or_assign(std::string(kPrefix) + groups[2], value);
  }
  // Logged before the merge, so the line shows each segment without inherited labels; the masked
  // copies are built only when debug is on.
  if (log::Current().IsLevelEnabled(log::Level::kDebug)) {
    log::Debugf("originLabels %v", MaskAuth(labels));
    SegmentProperties masked;
    for (const auto& [name, values] : result) {
      masked.emplace(name, MaskAuth(values));
    }
    log::Debugf("allLabels %v", masked);
  }
  mergeDefault(result);
  return result;
}

SegmentProperties ExtractServiceProperties(const Labels& labels) {
  SegmentProperties result;
  for (const auto& [key, value] : labels) {
    auto groups = FindSegmentSubmatch(key);
    if (!groups.empty()) {
      result[groups[1]].insert_or_assign(groups[2], value);
    }
  }
  return result;
}

std::vector<std::string> GetSegmentNames(const SegmentProperties& properties) {
  std::vector<std::string> names;
  names.reserve(properties.size());
  for (const auto& [name, values] : properties) {
    names.push_back(name);
  }
  return names;
}

}  // namespace korvane::provider::label
