// Header and URL copies, and ProxyWriter: a response writer that records the status and the
// length of what passes through it, for layers that act on the answer (rebalancer, breaker).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "platform/http/core/http.h"

namespace druvel::utils {

// Appends every value of `src`, under the name as `src` stores it, after what `dst` holds.
void CopyHeaders(http::Header& dst, const http::Header& src);
// Deletes each name (in any letter case).
void RemoveHeaders(http::Header& h, std::initializer_list<std::string_view> names);
void RemoveHeaders(http::Header& h, std::span<const std::string_view> names);
// A copy of every component; balancers hand one server URL to many requests, so callers that
// change a URL copy it first.
http::URL CopyURL(const http::URL& u);

// Owned by one request; passes everything on to the wrapped writer and offers flushing, hijacking
// and close notification whatever the wrapped writer offers (doing nothing, or failing, when it
// does not).
class ProxyWriter final : public http::ResponseWriter,
                          public http::Flusher,
                          public http::Hijacker,
                          public http::CloseNotifier {
 public:
  explicit ProxyWriter(http::ResponseWriter& w) : w_(w) {}
  ProxyWriter(const ProxyWriter&) = delete;
  ProxyWriter& operator=(const ProxyWriter&) = delete;

  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int statusCode) override;
  // Counts the whole buffer, even when the wrapped writer takes less of it.
  http::Task<base::Result<size_t>> Write(std::string_view data) override;

  http::Flusher* AsFlusher() override { return this; }
  http::Hijacker* AsHijacker() override { return this; }
  http::CloseNotifier* AsCloseNotifier() override { return this; }
  http::Aborter* AsAborter() override { return w_.AsAborter(); }
  http::RoomWaiter* AsRoomWaiter() override { return w_.AsRoomWaiter(); }
  std::string_view TypeName() const override { return "*utils.ProxyWriter"; }

  // The status given to WriteHeader, or 200 when none was.
  int StatusCode() const { return code_ == 0 ? http::StatusOK : code_; }
  int64_t GetLength() const { return length_; }

  // Flushes the wrapped writer when it can; succeeds doing nothing otherwise.
  http::Task<base::Status> Flush() override;
  // The wrapped writer's notification, or a context that never ends.
  base::Context CloseNotify() override;
  // The wrapped writer's connection, or an error naming the wrapped writer's type.
  http::Task<base::Result<http::Hijacked>> Hijack() override;

 private:
  http::ResponseWriter& w_;
  int code_ = 0;
  int64_t length_ = 0;
};

inline ProxyWriter NewProxyWriter(http::ResponseWriter& w) { return ProxyWriter(w); }

}  // namespace druvel::utils
