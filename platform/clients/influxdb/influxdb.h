// InfluxDB 1.x clients: points in the line protocol, written in batches over UDP or to the HTTP
// "/write" endpoint, and InfluxQL statements sent to the HTTP "/query" endpoint. Beside them, a
// metrics store that keeps counters, gauges and histograms between pushes and gathers them into
// one batch of points per push.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace clients::influxdb {

using FieldValue = std::variant<double, int64_t, std::string, bool>;
using TagSet = std::map<std::string, std::string, std::less<>>;

struct Point {
  std::string Measurement;
  TagSet Tags;
  std::vector<std::pair<std::string, FieldValue>> Fields;
  base::Time Time;
};

// Appends the point as one line of the line protocol, without the line feed; the time stamp in
// nanoseconds. Measurement, tag keys, tag values and field keys have ",", "=" and " " escaped
// (the measurement only "," and " "); string fields are quoted. A line feed cannot be written
// inside a tag, so it becomes a blank.
void AppendLine(std::string& out, const Point& p);

struct BatchPointsConfig {
  std::string Database;
  std::string RetentionPolicy;
};

struct BatchPoints {
  BatchPointsConfig Config;
  std::vector<Point> Points;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual base::Status Write(const BatchPoints& batch) = 0;
  // Runs a statement without database or retention policy; the error of the call, or the first
  // error the answer reports.
  virtual base::Status Query(std::string_view command) = 0;
};

struct HTTPConfig {
  std::string Addr;  // "http://host:8086"
  base::Duration Timeout{0};
};
// Fails when Addr is not an http or https URL.
base::Result<std::unique_ptr<Client>> NewHTTPClient(const HTTPConfig& config);

struct UDPConfig {
  std::string Addr;          // "host:port"
  size_t PayloadSize = 512;  // bytes per datagram; a longer line goes alone
};
base::Result<std::unique_ptr<Client>> NewUDPClient(const UDPConfig& config);

namespace internal {
struct Series;
class Store;
}  // namespace internal

// Counters are written as the field "count" (the sum since the last push), gauges as "value"
// (when changed), histograms as "count", "sum" and the quantiles "p50", "p90", "p95" and "p99"
// of the observations since the last push.
class Counter;
class Gauge;
class Histogram;

class Metric {
 public:
  // The tags of this series (global tags, then the bound labels, the later value winning).
  const TagSet& BoundTags() const;

 protected:
  Metric(std::shared_ptr<internal::Store> store, std::shared_ptr<internal::Series> series)
      : store_(std::move(store)), series_(std::move(series)) {}
  std::shared_ptr<internal::Series> Rebind(std::span<const std::string_view> labels) const;
  std::shared_ptr<internal::Store> store_;
  std::shared_ptr<internal::Series> series_;
  friend class Influx;
};

class Counter : public Metric {
 public:
  Counter With(std::span<const std::string_view> labelNamesValues) const {
    return Counter(store_, Rebind(labelNamesValues));
  }
  void Add(double delta) const;

 private:
  using Metric::Metric;
  friend class Influx;
};

class Gauge : public Metric {
 public:
  Gauge With(std::span<const std::string_view> labelNamesValues) const {
    return Gauge(store_, Rebind(labelNamesValues));
  }
  void Set(double value) const;
  void Add(double delta) const;

 private:
  using Metric::Metric;
  friend class Influx;
};

class Histogram : public Metric {
 public:
  Histogram With(std::span<const std::string_view> labelNamesValues) const {
    return Histogram(store_, Rebind(labelNamesValues));
  }
  void Observe(double value) const;

 private:
  using Metric::Metric;
  friend class Influx;
};

class Influx {
 public:
  Influx(TagSet tags, BatchPointsConfig config);

  Counter NewCounter(std::string_view name);
  Gauge NewGauge(std::string_view name);
  Histogram NewHistogram(std::string_view name);

  // What was recorded since the last call, as points stamped `now`, in a batch with the
  // store's configuration.
  BatchPoints Gather(base::Time now);
  const BatchPointsConfig& Config() const { return config_; }

 private:
  std::shared_ptr<internal::Store> store_;
  BatchPointsConfig config_;
};

}  // namespace clients::influxdb
