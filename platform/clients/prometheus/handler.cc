#include "platform/clients/prometheus/handler.h"

#include "platform/clients/prometheus/text.h"
#include "platform/gzip/gzip.h"

namespace clients::prometheus {

namespace {

class MetricsHandler final : public http::Handler {
 public:
  explicit MetricsHandler(const Registry& registry) : registry_(registry) {}

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string body;
    WriteText(registry_.Gather(), body);
    if (GzipAccepted(r)) {
      if (auto zipped = gzip::Compress(body)) {
        body = std::move(*zipped);
        w.Header().Set("Content-Encoding", "gzip");
      }
    }
    w.Header().Set("Content-Type", kTextContentType);
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    co_await w.Write(body);
  }

 private:
  const Registry& registry_;
};

}  // namespace

bool GzipAccepted(const http::Request& r) {
  for (std::string_view value : r.Header.ValuesOf("Accept-Encoding")) {
    if (gzip::Accepted(value)) {
      return true;
    }
  }
  return false;
}

http::HandlerPtr HandlerFor(const Registry& registry) {
  return std::make_shared<MetricsHandler>(registry);
}

}  // namespace clients::prometheus
