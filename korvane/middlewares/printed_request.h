// A request as debug lines print it with %+v: its fields by name, with the values of the
// credential headers (Authorization, Proxy-Authorization, Cookie) masked. Built only when the
// line is written.
#pragma once

#include "platform/base/fmt.h"
#include "platform/http/core/request.h"

namespace korvane::middlewares {

struct PrintedRequest {
  const http::Request& r;
};

void GoFormat(base::Formatter& f, const PrintedRequest& p);

}  // namespace korvane::middlewares
