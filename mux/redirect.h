// The router's own answers: the strict-slash redirect and the path-cleaning check, and the
// redirect answer that handlers mounted on a router give.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/core/handler.h"

namespace mux {

// A handler answering every request with `code` and Location `url`, as Go's
// http.RedirectHandler does (a relative target is resolved against the request path and
// cleaned; GET answers carry a short HTML body).
http::HandlerPtr RedirectHandler(std::string url, int code);

// Answers `r` as RedirectHandler(url, code) does.
http::Task<void> Redirect(http::ResponseWriter& w, const http::Request& r, std::string url,
                          int code);

// Whether CleanPath(p) == p, without building the cleaned text.
bool IsCleanPath(std::string_view p);

}  // namespace mux
