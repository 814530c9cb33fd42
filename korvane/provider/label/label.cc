/*
 * Reads typed values out of a sorted label map, where an absent label gives the default silently
 * and an unreadable one gives it after a log line. The single-label readers go through Find, whose
 * null result keeps an absent label apart from an empty one, and each reader then decides what
 * empty means. The list reader cuts its text with SplitAndTrimString, and the map reader passes
 * its text to ParseMapValue. GetStringMultipleStrict returns an error instead of falling back. The
 * GetFunc family binds a reader to a name for later calls.
 */
#include "korvane/provider/label/label.h"

#include <limits>
#include <utility>

#include "korvane/log/log.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"
#include "platform/base/strings.h"
#include "platform/http/core/header.h"
#include "varsk/parse/parse.h"

namespace korvane::provider::label {

namespace {

// The value of a label that is present, empty or not.
const std::string* Find(const Labels& labels, std::string_view name) {
  // The map's std::less<> comparator lets a string_view be looked up without building a
  // std::string. The pointer returned refers into the map, so it is good only while that entry
  // stays there.
  auto it = labels.find(name);
  return it == labels.end() ? nullptr : &it->second;
}

// The label read as Go's strconv.ParseInt(value, 10, the bits of T); when unreadable the
// default, and the failure logged.
template <class T>
T GetIntegerValue(const Labels& labels, std::string_view labelName, T defaultValue) {
  const std::string* raw = Find(labels, labelName);
  if (raw == nullptr) {
    return defaultValue;
  }
  // digits leaves out the sign bit, so the width is 31 + 1 = 32 or 63 + 1 = 64. ParseInt checks
  // the range at that width, which keeps the cast below from truncating: "2147483648" fails for
  // int32_t instead of wrapping.
  auto v = base::ParseInt(*raw, 10, std::numeric_limits<T>::digits + 1);
  if (v) {
    return static_cast<T>(*v);
  }
  log::Errorf("Unable to parse %q: %q, falling back to %v. %v", labelName, *raw, defaultValue,
              v.error());
  return defaultValue;
}

}  // namespace

std::string GetStringValue(const Labels& labels, std::string_view labelName,
                           std::string_view defaultValue) {
  const std::string* v = Find(labels, labelName);
  return v != nullptr && !v->empty() ? *v : std::string(defaultValue);
}

bool GetBoolValue(const Labels& labels, std::string_view labelName, bool defaultValue) {
  const std::string* raw = Find(labels, labelName);
  if (raw == nullptr) {
    return defaultValue;
  }
  auto v = varsk::parse::ParseBool(*raw);
  if (v) {
    return *v;
  }
  log::Errorf("Unable to parse %q: %q, falling back to %v. %v", labelName, *raw, defaultValue,
              v.error());
  return defaultValue;
}

int32_t GetIntValue(const Labels& labels, std::string_view labelName, int32_t defaultValue) {
  return GetIntegerValue<int32_t>(labels, labelName, defaultValue);
}

int64_t GetInt64Value(const Labels& labels, std::string_view labelName, int64_t defaultValue) {
  return GetIntegerValue<int64_t>(labels, labelName, defaultValue);
}

reflect::List<std::string> GetSliceStringValue(const Labels& labels, std::string_view labelName) {
  const std::string* raw = Find(labels, labelName);
  if (raw == nullptr) {
    return {};
  }
  // Wrapping the vector even when it has no elements gives a present empty list, which callers can
  // tell from the nil returned for an absent label.
  reflect::List<std::string> values(SplitAndTrimString(*raw, ","));
  if (values.empty()) {
    log::Debugf("Could not load %q.", labelName);
  }
  return values;
}

reflect::Map<std::string> ParseMapValue(std::string_view labelName, std::string_view values) {
  reflect::Map<std::string> result;
  for (const auto& piece : base::strings::Split(values, "||")) {
    // Only the first colon separates, so "x-custom-header:a:b" keeps "a:b" as its value.
    size_t colon = piece.find(':');
    if (colon == std::string::npos) {
      log::Warnf("Could not load %q: %q, skipping...", labelName, piece);
      continue;
    }
    std::string_view text = piece;
    // Trimming comes first because a name with a blank in it is not canonicalised: "X-OTHER " has
    // to become "X-OTHER" before it can become "X-Other". Names differing only in case then share
    // a key, and the later piece replaces the earlier.
    std::string key = http::CanonicalHeaderKey(base::strings::TrimSpace(text.substr(0, colon)));
    result.insert_or_assign(std::move(key),
                            std::string(base::strings::TrimSpace(text.substr(colon + 1))));
  }
  if (result.empty()) {
    log::Errorf("Could not load %q, skipping...", labelName);
    return {};
  }
  return result;
}

reflect::Map<std::string> GetMapValue(const Labels& labels, std::string_view labelName) {
  const std::string* raw = Find(labels, labelName);
  if (raw == nullptr) {
    return {};
  }
  if (raw->empty()) {
    log::Errorf("Missing value for %q, skipping...", labelName);
    return {};
  }
  return ParseMapValue(labelName, *raw);
}

base::Result<Labels> GetStringMultipleStrict(const Labels& labels,
                                             std::initializer_list<std::string_view> labelNames) {
  Labels found;
  // Names are checked in the caller's order, which decides the one the error reports. Values
  // collected before a failure are dropped.
  for (std::string_view name : labelNames) {
    const std::string* v = Find(labels, name);
    if (v == nullptr || v->empty()) {
      return base::Errorf("label not found: %s", name);
    }
    found.insert_or_assign(std::string(name), *v);
  }
  return found;
}

// The match is on plain text, not on dotted parts: "korvane.frontend.auth" also covers
// "korvane.frontend.authors". A caller that wants whole parts must end the prefix with a dot.
bool HasPrefix(const Labels& labels, std::string_view prefix) {
  // The map is sorted: every name with the prefix sits in one run starting at its lower bound.
  for (auto it = labels.lower_bound(prefix); it != labels.end() && it->first.starts_with(prefix);
       ++it) {
    if (!it->second.empty()) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> SplitAndTrimString(std::string_view base, std::string_view sep) {
  std::vector<std::string> trimmed;
  for (const auto& piece : base::strings::Split(base, sep)) {
    // s is a view of piece, so the text is copied into the result before the loop moves on.
    std::string_view s = base::strings::TrimSpace(std::string_view(piece));
    if (!s.empty()) {
      trimmed.emplace_back(s);
    }
  }
  return trimmed;
}

std::function<std::string(const Labels&)> GetFuncString(std::string_view labelName,
                                                        std::string_view defaultValue) {
  // The closure may outlive the text behind both views, so it holds its own strings.
  return [name = std::string(labelName), defaultValue = std::string(defaultValue)](
             const Labels& labels) { return GetStringValue(labels, name, defaultValue); };
}

std::function<int32_t(const Labels&)> GetFuncInt(std::string_view labelName, int32_t defaultValue) {
  return [name = std::string(labelName), defaultValue](const Labels& labels) {
    return GetIntValue(labels, name, defaultValue);
  };
}

std::function<bool(const Labels&)> GetFuncBool(std::string_view labelName, bool defaultValue) {
  return [name = std::string(labelName), defaultValue](const Labels& labels) {
    return GetBoolValue(labels, name, defaultValue);
  };
}

std::function<reflect::List<std::string>(const Labels&)> GetFuncSliceString(
    std::string_view labelName) {
  return [name = std::string(labelName)](const Labels& labels) {
    return GetSliceStringValue(labels, name);
  };
}

}  // namespace korvane::provider::label
