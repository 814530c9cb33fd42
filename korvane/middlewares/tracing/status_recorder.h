// statusCodeRecoder: the writer the tracing middlewares hand on, so that they can tag their span
// with the status the client received. It passes every capability of the writer it wraps on as
// that writer offers it (so one type serves with and without close notification); an abort is
// passed on and remembered, since the span of an answer cut short is a failed one.
#pragma once

#include <string_view>

#include "platform/http/core/response_writer.h"

namespace korvane::middlewares::tracing {

class statusCodeRecoder final : public http::ResponseWriter, private http::Aborter {
 public:
  explicit statusCodeRecoder(http::ResponseWriter& w)
      : w_(w), closeNotify_(w.AsCloseNotifier() != nullptr) {}

  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    // The client gets the first final status, or 200 once the body has started.
    if (!committed_ && code >= 200) {
      status_ = code;
      committed_ = true;
    }
    w_.WriteHeader(code);
  }
  http::Task<base::Result<size_t>> Write(std::string_view data) override {
    committed_ = true;
    return w_.Write(data);
  }

  http::Flusher* AsFlusher() override { return w_.AsFlusher(); }
  http::Hijacker* AsHijacker() override { return w_.AsHijacker(); }
  http::CloseNotifier* AsCloseNotifier() override { return w_.AsCloseNotifier(); }
  http::Aborter* AsAborter() override { return w_.AsAborter() != nullptr ? this : nullptr; }
  http::RoomWaiter* AsRoomWaiter() override { return w_.AsRoomWaiter(); }
  std::string_view TypeName() const override {
    return closeNotify_ ? "*tracing.statusCodeWithCloseNotify"
                        : "*tracing.statusCodeWithoutCloseNotify";
  }

  // 200 unless a status was written first.
  int Status() const { return status_; }
  bool Aborted() const { return aborted_; }

 private:
  void Abort() override {
    aborted_ = true;
    w_.AsAborter()->Abort();
  }

  http::ResponseWriter& w_;
  const bool closeNotify_;
  int status_ = 200;
  bool committed_ = false;
  bool aborted_ = false;
};

}  // namespace korvane::middlewares::tracing
