// The outermost wrapper of every backend's forwarder: requests other than PUT and POST reach
// the forwarder with a writer that offers no close notification, so that the forwarder does
// not give up on a pipelined request when the client half-closes its connection.
#pragma once

#include <memory>

#include "platform/http/handler.h"

namespace korvane::middlewares::pipelining {

class Pipelining final : public http::Handler {
 public:
  explicit Pipelining(http::HandlerPtr next) : next(std::move(next)) {}
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  const http::HandlerPtr next;
};

inline std::shared_ptr<Pipelining> NewPipelining(http::HandlerPtr next) {
  return std::make_shared<Pipelining>(std::move(next));
}

// Passes everything on to W except close notification; flushing does nothing and taking the
// connection over fails (naming W's type) when W cannot do them.
class writerWithoutCloseNotify final : public http::ResponseWriter,
                                       public http::Flusher,
                                       public http::Hijacker {
 public:
  explicit writerWithoutCloseNotify(http::ResponseWriter& w) : W(w) {}

  http::Header& Header() override { return W.Header(); }
  void WriteHeader(int code) override { W.WriteHeader(code); }
  http::Task<base::Result<size_t>> Write(std::string_view data) override { return W.Write(data); }
  http::Task<base::Status> Flush() override;
  http::Task<base::Result<http::Hijacked>> Hijack() override;

  http::Flusher* AsFlusher() override { return this; }
  http::Hijacker* AsHijacker() override { return this; }
  http::Aborter* AsAborter() override { return W.AsAborter(); }
  std::string_view TypeName() const override { return "*pipelining.writerWithoutCloseNotify"; }

  http::ResponseWriter& W;
};

}  // namespace korvane::middlewares::pipelining
