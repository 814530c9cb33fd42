// StatsD and DogStatsD push clients: the values recorded between two pushes are kept per series
// and written out at each push as datagrams of lines "name:value|c" (counter: the sum since the
// last push), "|g" (gauge: the value, sent when it changed), "|ms" (timing) or "|h" (DogStatsD
// histogram: every observation). DogStatsD adds the bound labels as tags ("|#name:value,...");
// StatsD has no tags, so every label set of a metric adds into one series.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace clients::statsd {

enum class Dialect { kStatsD, kDogStatsD };

// The payload size that fits an Ethernet frame with IPv6 and UDP headers.
inline constexpr size_t kMaxPacket = 1432;

namespace internal {
struct Slot;
class Store;
}  // namespace internal

// What the three handles share: the series they record into and the labels bound so far.
class Handle {
 protected:
  Handle(std::shared_ptr<internal::Store> store, std::shared_ptr<internal::Slot> slot,
         std::vector<std::string> labels)
      : store_(std::move(store)), slot_(std::move(slot)), labels_(std::move(labels)) {}
  std::shared_ptr<internal::Slot> Bind(std::span<const std::string_view> more,
                                       std::vector<std::string>& labels) const;

  std::shared_ptr<internal::Store> store_;
  std::shared_ptr<internal::Slot> slot_;
  std::vector<std::string> labels_;
  friend class Client;
};

class Counter : Handle {
 public:
  // A handle bound to the labels bound so far followed by `labelNamesValues`.
  Counter With(std::span<const std::string_view> labelNamesValues) const;
  void Add(double delta) const;

 private:
  using Handle::Handle;
  friend class Client;
};

class Gauge : Handle {
 public:
  Gauge With(std::span<const std::string_view> labelNamesValues) const;
  void Set(double value) const;
  void Add(double delta) const;

 private:
  using Handle::Handle;
  friend class Client;
};

// Timings (StatsD "|ms") and histograms (DogStatsD "|h"): every observation is sent.
class Timing : Handle {
 public:
  Timing With(std::span<const std::string_view> labelNamesValues) const;
  void Observe(double value) const;

 private:
  using Handle::Handle;
  friend class Client;
};

class Client {
 public:
  // `prefix` goes in front of every name ("korvane.").
  Client(std::string prefix, Dialect dialect);

  Counter NewCounter(std::string_view name);
  Gauge NewGauge(std::string_view name);
  Timing NewTiming(std::string_view name);
  Timing NewHistogram(std::string_view name);

  // The lines recorded since the last call, packed into datagrams of at most `maxPacket` bytes
  // (a longer line goes alone). Counters and timings start again from nothing.
  std::vector<std::string> Flush(size_t maxPacket = kMaxPacket);
  // Flush, then send each datagram to `address` ("host:port") over UDP.
  base::Status WriteTo(std::string_view address);

 private:
  std::shared_ptr<internal::Store> store_;
};

}  // namespace clients::statsd
