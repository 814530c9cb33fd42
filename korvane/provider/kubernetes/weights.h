// Server weights of the Ingress builder: every server weighs 1, unless the Ingress splits the
// traffic of a host and path between its Services with "ingress.kubernetes.io/service-weights";
// then each Service's percentage is divided among its instances, and the Services without one
// share what is left in proportion to their instance counts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/base/error.h"
#include "platform/clients/kubernetes/objects.h"

namespace korvane::provider::kubernetes {

class Client;

// Thousandths of a percent: 100 % is 100000.
class percentageValue {
 public:
  constexpr percentageValue() = default;
  constexpr explicit percentageValue(int64_t v) : v_(v) {}
  // "12.3456%" and "12.3456" both give 12345; the number is read as a 64-bit float.
  static base::Result<percentageValue> newPercentageValueFromString(std::string_view text);
  // 1.0 gives 100000.
  static percentageValue newPercentageValueFromFloat64(double f);

  int64_t value() const { return v_; }
  // "%.3f%%": 12345 gives 12.345%.
  std::string String() const;
  double toFloat64() const { return static_cast<double>(v_) / 100000; }
  // The weight of one of `count` instances; 0 for none.
  int32_t computeWeight(int32_t count) const;

  percentageValue add(percentageValue o) const { return percentageValue(v_ + o.v_); }
  percentageValue sub(percentageValue o) const { return percentageValue(v_ - o.v_); }
  bool operator==(const percentageValue&) const = default;

 private:
  int64_t v_ = 0;
};

struct ingressService {
  std::string host;
  std::string path;
  std::string service;
  auto operator<=>(const ingressService&) const = default;
};

class weightAllocator {
 public:
  virtual ~weightAllocator() = default;
  virtual int32_t getWeight(std::string_view host, std::string_view path,
                            std::string_view service) const = 0;
};

class defaultWeightAllocator final : public weightAllocator {
 public:
  int32_t getWeight(std::string_view, std::string_view, std::string_view) const override {
    return 1;
  }
};

class fractionalWeightAllocator final : public weightAllocator {
 public:
  explicit fractionalWeightAllocator(std::map<ingressService, int32_t> serviceWeights)
      : serviceWeights_(std::move(serviceWeights)) {}
  // The stored weight; 0 for a Service the allocator does not know.
  int32_t getWeight(std::string_view host, std::string_view path,
                    std::string_view service) const override;
  // "[svc-a: 5.000% svc-b: 30.000%]", by Service name.
  std::string String() const;
  const std::map<ingressService, int32_t>& weights() const { return serviceWeights_; }

 private:
  std::map<ingressService, int32_t> serviceWeights_;
};

// The Service percentages of the Ingress's "service-weights" annotation.
base::Result<std::map<std::string, percentageValue>> getServicesPercentageWeights(
    const ::kubernetes::Ingress& ingress);
// The ready instances per host, path and Service of every rule path (an ExternalName Service
// counts as one).
base::Result<std::map<ingressService, int32_t>> getServiceInstanceCounts(
    const ::kubernetes::Ingress& ingress, Client& client);
base::Result<fractionalWeightAllocator> newFractionalWeightAllocator(
    const ::kubernetes::Ingress& ingress, Client& client);

}  // namespace korvane::provider::kubernetes
