#include "platform/clients/prometheus/handler.h"

#include <zlib.h>

#include "platform/base/strings.h"
#include "platform/clients/prometheus/text.h"

namespace clients::prometheus {

namespace {

std::string Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

class MetricsHandler final : public http::Handler {
 public:
  explicit MetricsHandler(const Registry& registry) : registry_(registry) {}

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string body;
    WriteText(registry_.Gather(), body);
    if (GzipAccepted(r.Header.Get("Accept-Encoding"))) {
      if (std::string zipped = Gzip(body); !zipped.empty()) {
        body = std::move(zipped);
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

bool GzipAccepted(std::string_view acceptEncoding) {
  for (const std::string& part : base::strings::Split(acceptEncoding, ",")) {
    std::string_view p = base::strings::TrimSpace(std::string_view(part));
    if (p == "gzip" || p.starts_with("gzip;")) {
      return true;
    }
  }
  return false;
}

http::HandlerPtr HandlerFor(const Registry& registry) {
  return std::make_shared<MetricsHandler>(registry);
}

}  // namespace clients::prometheus
