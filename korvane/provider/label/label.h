// The label vocabulary of the container and orchestrator providers: typed readers of single
// labels (this file), the key catalogue (keys.h), segments (segment.h) and the builders of
// frontend and backend sections (builders.h). Docker, Rancher, ECS, Marathon, Mesos, Consul
// catalog and Service Fabric read their labels through here.
//
// Labels are set by whoever deploys a container, so no reader ever fails: an unreadable value
// falls back to the reader's default and the reason is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/reflect/containers.h"

namespace korvane::provider::label {

// Label name -> value; lookups are exact and case-sensitive.
using Labels = std::map<std::string, std::string, std::less<>>;

// The value when present and not empty, else `defaultValue` (silently).
std::string GetStringValue(const Labels& labels, std::string_view labelName,
                           std::string_view defaultValue);

// The typed readers below treat a present label with an empty value as present: it fails to
// parse and is reported. An absent label gives the default silently.
bool GetBoolValue(const Labels& labels, std::string_view labelName, bool defaultValue);
// Decimal with an optional sign, within 32 signed bits.
int32_t GetIntValue(const Labels& labels, std::string_view labelName, int32_t defaultValue);
int64_t GetInt64Value(const Labels& labels, std::string_view labelName, int64_t defaultValue);

// The value cut at commas with SplitAndTrimString; nil when the label is absent, a present
// empty list when nothing is left.
reflect::List<std::string> GetSliceStringValue(const Labels& labels, std::string_view labelName);

// Header pairs "name:value" separated by "||", names in canonical header form. Nil when no
// piece holds a ":"; pieces without one are skipped with a warning.
reflect::Map<std::string> ParseMapValue(std::string_view labelName, std::string_view values);
// ParseMapValue of the label's value; nil when the label is absent or empty.
reflect::Map<std::string> GetMapValue(const Labels& labels, std::string_view labelName);

// Every named label with its value; the first name that is absent or empty fails with
// "label not found: <name>".
base::Result<Labels> GetStringMultipleStrict(const Labels& labels,
                                             std::initializer_list<std::string_view> labelNames);

// Whether some label whose name starts with `prefix` has a non-empty value: how the builders
// tell a configured section from an absent one.
bool HasPrefix(const Labels& labels, std::string_view prefix);

// The pieces of `base` between occurrences of `sep`, trimmed of Unicode white space, empty
// pieces dropped: "a, b,,c " gives a, b, c.
std::vector<std::string> SplitAndTrimString(std::string_view base, std::string_view sep);

// Readers bound to one label, for the providers' template function maps ("getPriority" is
// GetFuncInt("korvane.frontend.priority", 0)). They log as the readers do.
std::function<std::string(const Labels&)> GetFuncString(std::string_view labelName,
                                                        std::string_view defaultValue);
std::function<int32_t(const Labels&)> GetFuncInt(std::string_view labelName, int32_t defaultValue);
std::function<bool(const Labels&)> GetFuncBool(std::string_view labelName, bool defaultValue);
std::function<reflect::List<std::string>(const Labels&)> GetFuncSliceString(
    std::string_view labelName);

}  // namespace korvane::provider::label
