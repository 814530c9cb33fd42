/*
 * Turns the percentages of an Ingress annotation into one weight per server instance.
 * newFractionalWeightAllocator does all the work up front: it parses the percentages, counts the
 * instances of each host, path and Service, then divides each path's 100 % among them. Any failure
 * on the way gives an error and no allocator. Afterwards getWeight is a plain lookup in the
 * finished map. Amounts stay integers in thousandths of a percent, and divisions drop the
 * fraction.
 */
#include "korvane/provider/kubernetes/weights.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "korvane/provider/kubernetes/annotations.h"
#include "korvane/provider/kubernetes/client.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "varsk/parse/parse.h"

namespace korvane::provider::kubernetes {

namespace {
constexpr int64_t kHundredPercent = 100000;

// A float truncated toward zero into 64 bits; out-of-range values saturate instead of being
// undefined.
int64_t truncate64(double f) {
  // NaN fails both range comparisons below and would reach the cast, whose result is then
  // undefined.
  if (std::isnan(f)) {
    return 0;
  }
  // The bound is 2^63, which a double holds exactly, while INT64_MAX would round up to it; hence
  // >= and not >.
  if (f >= 9.2233720368547758e18) {
    return INT64_MAX;
  }
  if (f <= -9.2233720368547758e18) {
    return INT64_MIN;
  }
  return static_cast<int64_t>(f);
}
}  // namespace

base::Result<percentageValue> percentageValue::newPercentageValueFromString(std::string_view text) {
  if (text.ends_with('%')) {
    text.remove_suffix(1);
  }
  auto f = varsk::parse::ParseFloat(text);
  if (!f) {
    return f.error();
  }
  // The text is in percent, so scaling by 100000 is 100 times too much, and the integer division
  // takes that back: 12.3456 gives 1234560, then 12345. The sign is not checked, so negative text
  // gives a negative value.
  return percentageValue(truncate64(*f * kHundredPercent) / 100);
}

percentageValue percentageValue::newPercentageValueFromFloat64(double f) {
  // Takes a fraction and not a percentage, so there is no division by 100: 0.5 gives 50000, which
  // is 50 %.
  return percentageValue(truncate64(f * kHundredPercent));
}

std::string percentageValue::String() const { return base::Sprintf("%.3f%%", toFloat64() * 100); }

int32_t percentageValue::computeWeight(int32_t count) const {
  if (count == 0) {
    return 0;
  }
  // The fraction is dropped: 100000 over 3 instances gives 33333 each, 99999 together. Results
  // outside 32 bits are clamped below, before the cast.
  double w = static_cast<double>(v_) / count;
  if (w >= 2147483647.0) {
    return INT32_MAX;
  }
  if (w <= -2147483648.0) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(w);
}

int32_t fractionalWeightAllocator::getWeight(std::string_view host, std::string_view path,
                                             std::string_view service) const {
  auto it = serviceWeights_.find(
      ingressService{std::string(host), std::string(path), std::string(service)});
  return it == serviceWeights_.end() ? 0 : it->second;
}

std::string fractionalWeightAllocator::String() const {
  std::vector<std::pair<const ingressService*, int32_t>> entries;
  entries.reserve(serviceWeights_.size());
  for (const auto& [k, w] : serviceWeights_) {
    entries.emplace_back(&k, w);
  }
  // Only Service names are compared. The map is already ordered by host and path, and the stable
  // sort keeps that order among entries with the same name.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first->service < b.first->service;
  });
  std::vector<std::string> parts;
  parts.reserve(entries.size());
  for (const auto& [k, w] : entries) {
    parts.push_back(base::Sprintf("%s: %s", k->service, percentageValue(w).String()));
  }
  return "[" + base::strings::Join(parts, " ") + "]";
}

base::Result<std::map<std::string, percentageValue>> getServicesPercentageWeights(
    const ::kubernetes::Ingress& ingress) {
  const auto& a = ingress.Meta.Annotations;
  auto it = a.find(getAnnotationName(a, annotation::kServiceWeights));
  // A missing annotation is parsed as empty text, so both cases take the same path.
  auto texts = parseStringMap(it == a.end() ? std::string_view() : std::string_view(it->second));
  if (!texts) {
    return texts.error();
  }
  std::map<std::string, percentageValue> weights;
  for (const auto& [service, text] : *texts) {
    auto v = percentageValue::newPercentageValueFromString(text);
    if (!v) {
      // One unreadable percentage rejects the whole annotation; no partial set of weights is
      // returned.
      return base::Errorf("invalid percentage value %q", text);
    }
    weights[service] = *v;
  }
  return weights;
}

base::Result<std::map<ingressService, int32_t>> getServiceInstanceCounts(
    const ::kubernetes::Ingress& ingress, Client& client) {
  std::map<ingressService, int32_t> counts;
  const std::string& ns = ingress.Meta.Namespace;
  for (const auto& rule : ingress.Rules) {
    if (!rule.HasHTTP) {
      continue;
    }
    for (const auto& path : rule.Paths) {
      const std::string& name = path.Backend.ServiceName;
      auto service = client.GetService(ns, name);
      if (!service) {
        return base::Errorf("failed to get service %s/%s: %v", ns, name, service.error().Message());
      }
      if (!*service) {
        return base::Errorf("service not found for %s/%s", ns, name);
      }
      ingressService key{rule.Host, path.Path, name};
      if ((*service)->Type == "ExternalName") {
        // An ExternalName Service counts as one instance, and its Endpoints are not looked up.
        counts[key] = 1;
        continue;
      }
      auto endpoints = client.GetEndpoints(ns, name);
      if (!endpoints) {
        return base::Errorf("failed to get endpoints %s/%s: %v", ns, name,
                            endpoints.error().Message());
      }
      if (!*endpoints) {
        return base::Errorf("endpoints not found for %s/%s", ns, name);
      }
      // The reference creates the entry at 0, so a Service without ready addresses is still
      // listed. Subsets add up: 2 and 1 addresses give 3.
      int32_t& count = counts[key];
      for (const auto& subset : (*endpoints)->Subsets) {
        count += static_cast<int32_t>(subset.Addresses.size());
      }
    }
  }
  return counts;
}

base::Result<fractionalWeightAllocator> newFractionalWeightAllocator(
    const ::kubernetes::Ingress& ingress, Client& client) {
  auto weights = getServicesPercentageWeights(ingress);
  if (!weights) {
    return weights.error();
  }
  auto counts = getServiceInstanceCounts(ingress, client);
  if (!counts) {
    return counts.error();
  }
  auto countOf = [&](const ingressService& k) {
    auto it = counts->find(k);
    return it == counts->end() ? 0 : it->second;
  };
  const percentageValue hundred(kHundredPercent);
  std::map<ingressService, int32_t> serviceWeights;
  for (const auto& rule : ingress.Rules) {
    if (!rule.HasHTTP) {
      continue;
    }
    // Both maps start afresh for each rule and are keyed by path, so every path of a rule has its
    // own 100 % to share out.
    std::map<std::string, percentageValue> remainder;
    std::map<std::string, std::vector<std::string>> omitted;
    for (const auto& path : rule.Paths) {
      const std::string& name = path.Backend.ServiceName;
      // Runs before the weight is looked up, so a path whose Services are all without a percentage
      // still gets an entry. try_emplace leaves the remainder alone when a later backend has the
      // same path.
      auto rest = remainder.try_emplace(path.Path, hundred).first;
      auto weight = weights->find(name);
      if (weight == weights->end()) {
        omitted[path.Path].push_back(name);
        continue;
      }
      ingressService key{rule.Host, path.Path, name};
      // The percentage is split among the instances: 70 % over 2 gives 35000 each.
      serviceWeights[key] = weight->second.computeWeight(countOf(key));
      rest->second = rest->second.sub(weight->second);
      // Checked after every subtraction: 70 % and then 40 % leaves -10000, which the error reports
      // as 110.000%. A Service's percentage is taken off even when it has no instances.
      if (rest->second.value() < 0) {
        return base::Errorf("percentage value %s must not exceed 100%%",
                            hundred.sub(rest->second).String());
      }
    }
    for (const auto& [path, rest] : remainder) {
      auto names = omitted.find(path);
      if (names == omitted.end() || names->second.empty()) {
        // Nobody is left to take the rest, so the percentages must add up exactly: 60 % and 30 %
        // leave 10000, and the error names 90.000%.
        if (rest.value() > 0) {
          return base::Errorf(
              "the sum of weights(%s) in the path %s%s must be 100%% when no omitted fractional "
              "service left",
              hundred.sub(rest).String(), rule.Host, path);
        }
        continue;
      }
      // The Services without a percentage are pooled, so each of their instances weighs the same.
      // With 40 % left and 1 and 3 instances, every instance gets 10000, which gives the Services
      // 10 % and 30 %. A total of 0 gives weight 0.
      int32_t total = 0;
      for (const auto& name : names->second) {
        total += countOf(ingressService{rule.Host, path, name});
      }
      for (const auto& name : names->second) {
        serviceWeights[ingressService{rule.Host, path, name}] = rest.computeWeight(total);
      }
    }
  }
  return fractionalWeightAllocator(std::move(serviceWeights));
}

}  // namespace korvane::provider::kubernetes
