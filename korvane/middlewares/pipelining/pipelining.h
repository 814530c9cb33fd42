// The outermost wrapper of every backend's forwarder: requests other than PUT and POST reach
// the forwarder with a writer that offers no close notification, so that the forwarder does
// not give up on a pipelined request when the client half-closes its connection.
#pragma once

#include <memory>

#include "korvane/middlewares/wrapped_writer.h"
#include "platform/http/core/handler.h"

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

// Passes everything on to the wrapped writer except close notification; flushing does nothing
// and taking the connection over fails (naming the wrapped writer's type) when the wrapped
// writer cannot do them.
class writerWithoutCloseNotify final : public wrappedWriter {
 public:
  explicit writerWithoutCloseNotify(http::ResponseWriter& w) : wrappedWriter(w) {}

  http::CloseNotifier* AsCloseNotifier() override { return nullptr; }
  std::string_view TypeName() const override { return "*pipelining.writerWithoutCloseNotify"; }

 protected:
  std::string NotAHijacker(std::string_view wrappedType) const override;
};

}  // namespace korvane::middlewares::pipelining
