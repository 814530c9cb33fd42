// The scrape endpoint: an HTTP handler that gathers a registry and answers in the text format,
// gzip-compressed when the scraper accepts it.
#pragma once

#include "platform/clients/prometheus/prometheus.h"
#include "platform/http/handler.h"

namespace clients::prometheus {

// `registry` must outlive the handler.
http::HandlerPtr HandlerFor(const Registry& registry);

// Whether some Accept-Encoding value of the request offers gzip with a quality above zero.
bool GzipAccepted(const http::Request& r);

}  // namespace clients::prometheus
