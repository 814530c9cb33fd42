// The scrape endpoint: an HTTP handler that gathers a registry and answers in the text format,
// or in the protocol-buffer stream when the scraper prefers it, gzip-compressed when the
// scraper accepts it.
#pragma once

#include "platform/clients/prometheus/prometheus.h"
#include "platform/http/core/handler.h"

namespace clients::prometheus {

// `registry` must outlive the handler.
http::HandlerPtr HandlerFor(const Registry& registry);

// Whether the Accept values rank the protocol-buffer stream above the text format (the first
// listed wins a tie); without an Accept header, text.
bool DelimitedAccepted(const http::Request& r);

// Whether some Accept-Encoding value of the request offers gzip with a quality above zero.
bool GzipAccepted(const http::Request& r);

}  // namespace clients::prometheus
