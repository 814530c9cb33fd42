#include "druvel/connlimit/connlimit.h"

#include "platform/base/fmt.h"

namespace druvel::connlimit {

const base::ErrorIdentity kMaxConnError{"MaxConnError"};

base::Error MaxConnError(int64_t max) {
  return base::Error(base::Sprintf("max connections reached: %d", max), &kMaxConnError);
}

base::Status ConnLimiter::acquire(std::string_view source, int64_t amount) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(source);
  const int64_t current = it == connections_.end() ? 0 : it->second;
  if (current >= maxConnections_) {
    return MaxConnError(maxConnections_);
  }
  if (it == connections_.end()) {
    it = connections_.emplace(std::string(source), 0).first;
  }
  it->second += amount;
  totalConnections_ += amount;
  return base::Ok();
}

void ConnLimiter::release(std::string_view source, int64_t amount) {
  std::lock_guard lock(mutex_);
  totalConnections_ -= amount;
  auto it = connections_.find(source);
  if (it == connections_.end()) {
    return;
  }
  it->second -= amount;
  if (it->second == 0) {
    connections_.erase(it);
  }
}

int64_t ConnLimiter::connections(std::string_view source) const {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(source);
  return it == connections_.end() ? 0 : it->second;
}

int64_t ConnLimiter::totalConnections() const {
  std::lock_guard lock(mutex_);
  return totalConnections_;
}

size_t ConnLimiter::sources() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

}  // namespace druvel::connlimit
