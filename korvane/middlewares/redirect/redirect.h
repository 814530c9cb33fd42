// korvane/middlewares/redirect: sends clients to another entry point of the proxy (its scheme
// and port) or to a URL made from the request URL by a regular expression and a replacement,
// which may read the request through template actions. Built for entry points with a redirect
// and for frontends whose Redirect setting asks for one.
#pragma once

#include <string_view>

#include "korvane/configuration/entrypoints.h"
#include "korvane/middlewares/chain/chain.h"
#include "platform/base/error.h"

namespace korvane::middlewares::redirect {

// A redirect to `dstEntryPoint`: scheme "https" when it has TLS settings, else "http", the same
// host and request URI, and the port of its Address, which must have one ("bad Address format
// %q").
base::Result<ChainedHandlerPtr> NewEntryPointHandler(const configuration::EntryPoint& dstEntryPoint,
                                                     bool permanent);

// A redirect of the URLs `expression` matches to `replacement`, in which "$1" and "${name}"
// stand for groups of the match and template actions may read the request ({{.Request.Host}}).
// Only the configured replacement is read as a template: text taken from the request is never
// interpreted. Fails with the expression's compile error.
base::Result<ChainedHandlerPtr> NewRegexHandler(std::string_view expression,
                                                std::string_view replacement, bool permanent);

}  // namespace korvane::middlewares::redirect
