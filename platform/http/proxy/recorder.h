// Recorder: an in-memory ResponseWriter that keeps the status, the header map and the body of an
// answer. The forwarder's error path answers into one and turns it into a Response; tests use it
// to look at what a handler wrote.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/core/request.h"
#include "platform/http/core/response_writer.h"

namespace http {

class Recorder final : public ResponseWriter, public Flusher {
 public:
  Recorder() = default;

  // What has been recorded so far. Code is 200 until WriteHeader says otherwise.
  int Code = 200;
  http::Header HeaderMap;
  std::string Body;
  bool Flushed = false;

  http::Header& Header() override { return HeaderMap; }
  // The first call wins; the header map is captured as it stands at that moment.
  void WriteHeader(int statusCode) override;
  // Appends to Body. Without an earlier WriteHeader the status becomes 200, and a missing
  // Content-Type is sniffed from these bytes (unless a Transfer-Encoding is set).
  Task<base::Result<size_t>> Write(std::string_view data) override;
  Task<base::Status> Flush() override;
  Flusher* AsFlusher() override { return this; }
  std::string_view TypeName() const override { return "*httptest.ResponseRecorder"; }

  bool WroteHeader() const { return wroteHeader_; }

  // The recorded answer as a client would receive it: status "%03d <text>", the header map as
  // captured when the header was written, the body, Content-Length from its header (-1 when
  // absent), and the trailers (keys announced in "Trailer" and keys prefixed "Trailer:").
  Response Result() const;

 private:
  void WriteHeaderFor(std::string_view firstBytes);

  bool wroteHeader_ = false;
  http::Header snapshot_;
};

}  // namespace http
