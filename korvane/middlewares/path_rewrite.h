// The path rewriters of a route, outermost first: StripPrefixRegex, StripPrefix, AddPrefix,
// ReplacePathRegex, ReplacePath, then the frontend's chain. Each leaves the path it received in
// a request header for the backend and in the request's context, where the redirect middleware
// finds the path the client asked for.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mux/mux.h"
#include "platform/base/context.h"
#include "platform/http/core/handler.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace korvane::middlewares {

// The prefix AddPrefix added.
inline const base::ContextKey<std::string> AddPrefixKey("AddPrefix");
// The path before StripPrefix or StripPrefixRegex cut it.
inline const base::ContextKey<std::string> StripPrefixKey("StripPrefix");
// The path before ReplacePath or ReplacePathRegex replaced it.
inline const base::ContextKey<std::string> ReplacePathKey("ReplacePath");

// Puts `Prefix` in front of the path (and of its escaped form).
class AddPrefix final : public http::Handler {
 public:
  http::HandlerPtr Handler;
  std::string Prefix;

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  void SetHandler(http::HandlerPtr h) { Handler = std::move(h); }
};

// Cuts the first of `Prefixes` the path starts with (as text, not by segments) and sends the
// prefix as X-Forwarded-Prefix; a path that starts with none gets 404.
class StripPrefix final : public http::Handler {
 public:
  http::HandlerPtr Handler;
  std::vector<std::string> Prefixes;

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  void SetHandler(http::HandlerPtr h) { Handler = std::move(h); }
};

// As StripPrefix, with router path templates ("/api/{version}") that make the prefix.
class StripPrefixRegex final : public http::Handler {
 public:
  http::HandlerPtr Handler;

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  void SetHandler(http::HandlerPtr h) { Handler = std::move(h); }

 private:
  friend std::shared_ptr<StripPrefixRegex> NewStripPrefixRegex(
      http::HandlerPtr handler, const std::vector<std::string>& templates);
  http::Task<void> Strip(http::ResponseWriter& w, http::Request& r, std::string prefix);
  std::shared_ptr<mux::Router> router;
};

// One path-prefix route per template, in order.
std::shared_ptr<StripPrefixRegex> NewStripPrefixRegex(http::HandlerPtr handler,
                                                      const std::vector<std::string>& templates);

// Gives the next handler `Path` instead of the request's path; the request is unchanged after.
class ReplacePath final : public http::Handler {
 public:
  http::HandlerPtr Handler;
  std::string Path;

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
};

// Replaces every match of `Regexp` in the path by `Replacement` ("$1", "${name}" expanded) for
// the next handler; without an expression or a replacement, or when nothing matches, the
// request goes on unchanged.
class ReplacePathRegex final : public http::Handler {
 public:
  http::HandlerPtr Handler;
  std::shared_ptr<const re2::RE2> Regexp;
  std::string Replacement;

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
};

// The expression and the replacement are trimmed of white space; an expression that does not
// compile is logged ("Error compiling regular expression %s: %s") and leaves the rewriter
// without one.
http::HandlerPtr NewReplacePathRegexHandler(std::string_view expression,
                                            std::string_view replacement, http::HandlerPtr handler);

}  // namespace korvane::middlewares
