/*
 * Answers a scrape by gathering the registry into a string, in a format chosen from the Accept
 * header, and sending it in one write. Accept entries naming neither format are passed over, and
 * text is the fallback, so a request is never refused over its Accept header. Compression is
 * decided separately and applied to the finished body.
 */
#include "platform/clients/prometheus/handler.h"

#include "platform/base/strings.h"
#include "platform/clients/prometheus/parse.h"
#include "platform/clients/prometheus/text.h"
#include "platform/gzip/gzip.h"

namespace clients::prometheus {

namespace {

class MetricsHandler final : public http::Handler {
 public:
  explicit MetricsHandler(const Registry& registry) : registry_(registry) {}

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string body;
    const bool delimited = DelimitedAccepted(r);
    if (delimited) {
      WriteDelimited(registry_.Gather(), body);
    } else {
      WriteText(registry_.Gather(), body);
    }
    if (GzipAccepted(r)) {
      // When compression gives no result the plain body is sent, and Content-Encoding stays unset
      // to match.
      if (auto zipped = gzip::Compress(body)) {
        body = std::move(*zipped);
        w.Header().Set("Content-Encoding", "gzip");
      }
    }
    w.Header().Set("Content-Type", delimited ? kDelimitedContentType : kTextContentType);
    // Set after compression, since the length must be that of the bytes actually sent.
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    co_await w.Write(body);
  }

 private:
  const Registry& registry_;
};

// The quality of one Accept entry ("type/subtype;params;q=0.5"), 1 without a q parameter.
double Quality(std::string_view entry) {
  for (size_t semi = entry.find(';'); semi != std::string_view::npos; semi = entry.find(';')) {
    entry.remove_prefix(semi + 1);
    std::string_view param = base::strings::TrimSpace(entry.substr(0, entry.find(';')));
    if (param.starts_with("q=")) {
      // The copy gives strtod the terminating null a view lacks. Text that is not a number yields
      // 0, which rules the entry out.
      return std::strtod(std::string(param.substr(2)).c_str(), nullptr);
    }
  }
  return 1;
}

// Whether a text entry is one this handler writes: text/plain of version 0.0.4 or without one.
bool TextEntry(std::string_view entry) {
  std::string_view type = base::strings::TrimSpace(entry.substr(0, entry.find(';')));
  if (type != "text/plain") {
    return false;
  }
  size_t v = entry.find("version=");
  // The 8 is the length of "version=". Without a later semicolon the count is huge and substr
  // stops at the end of the entry.
  return v == std::string_view::npos ||
         base::strings::TrimSpace(entry.substr(v + 8, entry.find(';', v) - v - 8)) == "0.0.4";
}

}  // namespace

bool DelimitedAccepted(const http::Request& r) {
  double best = 0;
  bool delimited = false;
  for (std::string_view value : r.Header.ValuesOf("Accept")) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view entry = value.substr(0, comma);
      value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
      const bool proto = IsDelimitedContentType(entry);
      if (!proto && !TextEntry(entry)) {
        continue;
      }
      // The strict comparison keeps the earlier entry on a tie and, as `best` starts at 0, never
      // picks an entry with q=0.
      if (double q = Quality(entry); q > best) {
        best = q;
        delimited = proto;
      }
    }
  }
  return delimited;
}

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
