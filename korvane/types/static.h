// The records and value types the static configuration is made of: access-log and main-log
// settings, metrics back-ends, API statistics, the key-value cluster settings, ACME domains, DNS
// resolvers and provider constraints, with the text syntax of their command-line options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/reflect/reflect.h"
#include "varsk/parse/duration.h"

namespace korvane::types {

// A list option: one occurrence is split and appended; String renders the value for help.
class StatusCodes : public reflect::List<std::string> {
 public:
  using List::List;
  // Splits at "," and ";", dropping empty pieces.
  base::Status Set(std::string_view text);
  std::string String() const;  // "[a b]"
  const StatusCodes& Get() const { return *this; }
  void SetValue(StatusCodes v) { *this = std::move(v); }
};

// Field name -> "keep" or "drop".
class FieldNames : public reflect::Map<std::string> {
 public:
  using Map::Map;
  // Strips leading and trailing double quotes, then stores each name=mode word (a word without
  // "=" is ignored).
  base::Status Set(std::string_view text);
  std::string String() const;  // "map[name:mode ...]"
  const FieldNames& Get() const { return *this; }
  void SetValue(FieldNames v) { *this = std::move(v); }
};

// Header name -> "keep", "drop" or "redact"; the same syntax as FieldNames.
class FieldHeaderNames : public reflect::Map<std::string> {
 public:
  using Map::Map;
  base::Status Set(std::string_view text);
  std::string String() const;
  const FieldHeaderNames& Get() const { return *this; }
  void SetValue(FieldHeaderNames v) { *this = std::move(v); }
};

// Upper bounds of the latency histograms, in seconds.
class Buckets : public reflect::List<double> {
 public:
  using List::List;
  // Splits at "," and ";", dropping empty pieces; the first number that does not parse is
  // returned (the ones before it stay appended).
  base::Status Set(std::string_view text);
  std::string String() const;  // "[0.1 5]"
  const Buckets& Get() const { return *this; }
  void SetValue(Buckets v) { *this = std::move(v); }
};

class DNSResolvers : public reflect::List<std::string> {
 public:
  using List::List;
  // Splits at every ","; every piece is appended, empty ones too.
  base::Status Set(std::string_view text);
  std::string String() const;  // joined with ","
  const DNSResolvers& Get() const { return *this; }
  void SetValue(DNSResolvers v) { *this = std::move(v); }
  static std::string_view Type() { return "dnsresolvers"; }
};

struct AccessLogFilters {
  types::StatusCodes StatusCodes;
  bool RetryAttempts = false;
  varsk::parse::Duration MinDuration;
  bool operator==(const AccessLogFilters&) const = default;
};
REFLECT_DECLARE(AccessLogFilters);

struct FieldHeaders {
  std::string DefaultMode;
  FieldHeaderNames Names;
  bool operator==(const FieldHeaders&) const = default;
};
REFLECT_DECLARE(FieldHeaders);

struct AccessLogFields {
  std::string DefaultMode;
  FieldNames Names;
  std::optional<FieldHeaders> Headers;
  bool operator==(const AccessLogFields&) const = default;
};
REFLECT_DECLARE(AccessLogFields);

// Whether the access log keeps a field: without a record, yes; else by Names, falling back to
// the default mode (only the exact text "drop" drops).
bool Keep(const AccessLogFields* fields, std::string_view field);
// The mode of a header: "keep", "drop" or "redact".
std::string KeepHeader(const AccessLogFields* fields, std::string_view header);

struct AccessLog {
  std::string FilePath;
  std::string Format;
  std::optional<AccessLogFilters> Filters;
  std::optional<AccessLogFields> Fields;
  int64_t BufferingSize = 0;
  bool operator==(const AccessLog&) const = default;
};
REFLECT_DECLARE(AccessLog);

struct KorvaneLog {
  std::string FilePath;
  std::string Format;
  bool operator==(const KorvaneLog&) const = default;
};
REFLECT_DECLARE(KorvaneLog);

struct Prometheus {
  types::Buckets Buckets;
  std::string EntryPoint;
  bool operator==(const Prometheus&) const = default;
};
REFLECT_DECLARE(Prometheus);

struct Datadog {
  std::string Address;
  std::string PushInterval;  // duration text
  bool operator==(const Datadog&) const = default;
};
REFLECT_DECLARE(Datadog);

struct Statsd {
  std::string Address;
  std::string PushInterval;  // duration text
  bool operator==(const Statsd&) const = default;
};
REFLECT_DECLARE(Statsd);

struct InfluxDB {
  std::string Address;
  std::string Protocol;
  std::string PushInterval;  // duration text
  std::string Database;
  std::string RetentionPolicy;
  bool operator==(const InfluxDB&) const = default;
};
REFLECT_DECLARE(InfluxDB);

struct Metrics {
  std::optional<types::Prometheus> Prometheus;
  std::optional<types::Datadog> Datadog;
  std::optional<Statsd> StatsD;
  std::optional<types::InfluxDB> InfluxDB;
  bool operator==(const Metrics&) const = default;
};
REFLECT_DECLARE(Metrics);

struct Statistics {
  int32_t RecentErrors = 0;
  bool operator==(const Statistics&) const = default;
};
REFLECT_DECLARE(Statistics);

// The key-value client of the engine's cluster mode (a platform interface of the key-value
// providers); the cluster mode is not started by the distributed edition.
class KVClient;

struct Store {
  // The embedded client; its keys are the client's type name.
  reflect::Opaque<KVClient> Client;
  std::string Prefix;
  bool operator==(const Store&) const = default;
};
REFLECT_DECLARE(Store);

// Settings of the engine's key-value cluster mode.
struct Cluster {
  std::string Node;
  std::optional<types::Store> Store;
  bool operator==(const Cluster&) const = default;
};
REFLECT_DECLARE(Cluster);

// One certificate's names.
struct Domain {
  std::string Main;
  reflect::List<std::string> SANs;
  bool operator==(const Domain&) const = default;

  // An empty list changes nothing; otherwise Main is the first item and SANs the rest.
  void Set(const std::vector<std::string>& names);
  // Main when non-empty, then the SANs.
  std::vector<std::string> ToStrArray() const;
};
REFLECT_DECLARE(Domain);

class Domains : public reflect::List<Domain> {
 public:
  using List::List;
  // Splits at "," and ";", dropping empty pieces: the first is Main, the rest SANs; no piece
  // fails with "parse error ACME.Domain. Unable to parse %s".
  base::Status Set(std::string_view text);
  std::string String() const;  // "[{Main:m SANs:[s1 s2]}]"
  const Domains& Get() const { return *this; }
  void SetValue(Domains v) { *this = std::move(v); }
};

// A provider filter on tags: tag==pattern or tag!=pattern, the pattern a glob where "*" is any
// run of characters. Its text form is its JSON form.
struct Constraint {
  std::string Key;
  bool MustMatch = false;
  std::string Regex;
  bool operator==(const Constraint&) const = default;

  std::string String() const;
  std::string MarshalText() const { return String(); }
  base::Status UnmarshalText(std::string_view text);
  // Whether the pattern matches at least one of the tags.
  bool MatchConstraintWithAtLeastOneTag(const std::vector<std::string>& tags) const;
};

base::Result<Constraint> NewConstraint(std::string_view expression);

class Constraints : public reflect::List<std::optional<Constraint>> {
 public:
  using List::List;
  // Splits at every "," and parses each piece; the first failure is returned (the pieces before
  // it stay appended).
  base::Status Set(std::string_view text);
  std::string String() const;  // "[tag==a tag!=b]"
  const Constraints& Get() const { return *this; }
  void SetValue(Constraints v) { *this = std::move(v); }
  static std::string_view Type() { return "constraint"; }
};

}  // namespace korvane::types

BASE_TYPE_NAME(korvane::types::Constraint, "types.Constraint");
