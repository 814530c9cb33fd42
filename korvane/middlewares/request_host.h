// The canonical request host: the request-host normaliser at the end of every entry point's
// middleware chain attaches it to the request's context, and the Host rule matcher
// (korvane/rules) reads it. A request that carries none never matches a Host rule.
#pragma once

#include <string>

#include "platform/base/context.h"

namespace korvane::middlewares {

// The Host value without its port, white space trimmed, lower-cased.
inline const base::ContextKey<std::string> RequestHostKey("request-host");

}  // namespace korvane::middlewares
