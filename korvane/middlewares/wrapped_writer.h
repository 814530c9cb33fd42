// The base of the middlewares' response-writer wrappers: everything goes to the wrapped writer,
// and the optional capabilities are offered as the middlewares' convention has it. When the
// wrapped writer lacks one, Flush does nothing, Hijack fails with the wrapper's own message and
// the close notification never comes; Abort is offered exactly when the wrapped writer has it.
#pragma once

#include <string>

#include "platform/base/context.h"
#include "platform/http/core/response_writer.h"

namespace korvane::middlewares {

class wrappedWriter : public http::ResponseWriter,
                      public http::Flusher,
                      public http::Hijacker,
                      public http::CloseNotifier {
 public:
  explicit wrappedWriter(http::ResponseWriter& rw) : rw_(rw) {}

  http::Header& Header() override { return rw_.Header(); }
  void WriteHeader(int code) override { rw_.WriteHeader(code); }
  http::Task<base::Result<size_t>> Write(std::string_view data) override { return rw_.Write(data); }

  http::Task<base::Status> Flush() override {
    if (http::Flusher* f = rw_.AsFlusher()) {
      return f->Flush();
    }
    return []() -> http::Task<base::Status> { co_return base::Ok(); }();
  }
  http::Task<base::Result<http::Hijacked>> Hijack() override {
    if (http::Hijacker* h = rw_.AsHijacker()) {
      return h->Hijack();
    }
    return [](base::Error e) -> http::Task<base::Result<http::Hijacked>> {
      co_return std::move(e);
    }(base::Error(NotAHijacker(rw_.TypeName())));
  }
  base::Context CloseNotify() override {
    if (http::CloseNotifier* c = rw_.AsCloseNotifier()) {
      return c->CloseNotify();
    }
    return base::Background();
  }

  http::Flusher* AsFlusher() override { return this; }
  http::Hijacker* AsHijacker() override { return this; }
  http::CloseNotifier* AsCloseNotifier() override { return this; }
  http::Aborter* AsAborter() override { return rw_.AsAborter(); }
  http::RoomWaiter* AsRoomWaiter() override { return rw_.AsRoomWaiter(); }

 protected:
  // The error of a take-over the wrapped writer cannot do, given its type name.
  virtual std::string NotAHijacker(std::string_view wrappedType) const = 0;
  http::ResponseWriter& rw_;
};

}  // namespace korvane::middlewares
