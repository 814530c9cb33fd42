// The status-remembering response writer that the request metrics recorders and the statistics
// recorder put around the rest of the chain: everything goes to the wrapped writer, the last
// status written is kept (200 when none was).
#pragma once

#include <string>

#include "korvane/middlewares/wrapped_writer.h"

namespace korvane::middlewares {

class responseRecorder final : public wrappedWriter {
 public:
  using wrappedWriter::wrappedWriter;

  int statusCode = 200;

  void WriteHeader(int code) override {
    rw_.WriteHeader(code);
    statusCode = code;
  }
  std::string_view TypeName() const override { return "*middlewares.responseRecorder"; }

 protected:
  std::string NotAHijacker(std::string_view wrappedType) const override {
    return std::string(wrappedType) + " is not a http.Hijacker";
  }
};

}  // namespace korvane::middlewares
