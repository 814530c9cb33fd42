#include "korvane/middlewares/redirect/redirect.h"

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "druvel/utils/handler.h"
#include "korvane/middlewares/path_rewrite.h"
#include "korvane/middlewares/request_state.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/http/core/status.h"
#include "platform/regexp/regexp.h"
#include "platform/tmpl/template.h"

namespace korvane::middlewares::redirect {

namespace {

constexpr std::string_view kGroupFunc = "regexGroup";
// The longest redirect URL made.
constexpr size_t kMaxURL = 64 << 10;

// The groups of the match whose replacement is being executed; execution is synchronous, so a
// worker thread runs one at a time.
thread_local std::span<const std::string_view> tGroups;

// Where the action that starts at `start` ("{{") ends: past its "}}", skipping what quoted
// texts, raw texts, character constants and comments hold; npos when it does not end.
size_t ActionEnd(std::string_view s, size_t start) {
  size_t i = start + 2;
  std::string_view rest = s.substr(i);
  if (rest.starts_with("- ")) {
    rest.remove_prefix(2);
  }
  if (rest.starts_with("/*")) {
    const size_t close = s.find("*/", static_cast<size_t>(rest.data() - s.data()) + 2);
    if (close == std::string_view::npos) {
      return close;
    }
    i = close + 2;
  }
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      i++;
      while (i < s.size() && s[i] != c) {
        i += s[i] == '\\' ? 2 : 1;
      }
      i++;
    } else if (c == '`') {
      i = s.find('`', i + 1);
      if (i == std::string_view::npos) {
        return i;
      }
      i++;
    } else if (s.compare(i, 2, "}}") == 0) {
      return i + 2;
    } else {
      i++;
    }
  }
  return std::string_view::npos;
}

// The replacement as template text: each group reference outside the actions becomes a call
// that prints that group of the current match; the actions stay as they are.
std::string TemplateSource(const RE2& re, std::string_view replacement) {
  std::vector<std::string> calls(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  for (size_t k = 0; k < calls.size(); k++) {
    calls[k] = base::Sprintf("{{%s %d}}", kGroupFunc, k);
  }
  const std::vector<std::string_view> groups(calls.begin(), calls.end());
  std::string out;
  size_t pos = 0;
  while (pos < replacement.size()) {
    const size_t open = replacement.find("{{", pos);
    regexp::Expand(out, re, replacement.substr(pos, open - pos), groups);
    if (open == std::string_view::npos) {
      break;
    }
    const size_t end = ActionEnd(replacement, open);
    out.append(replacement.substr(open, end == std::string_view::npos ? end : end - open));
    pos = end;
  }
  return out;
}

// The request as the replacement's actions see it: read-only values, nothing that reads the
// body or touches the connection.
tmpl::Value RequestView(const http::Request& r) {
  const http::URL& u = r.URL();
  auto up = std::make_shared<const http::URL>(u);
  auto url = tmpl::NewRecord("*url.URL",
                             {{"Scheme", u.Scheme},
                              {"Opaque", u.Opaque},
                              {"Host", u.Host},
                              {"Path", u.Path},
                              {"RawPath", u.RawPath},
                              {"RawQuery", u.RawQuery},
                              {"Fragment", u.Fragment}},
                             {{"String", tmpl::Func([up]() { return up->String(); })},
                              {"EscapedPath", tmpl::Func([up]() { return up->EscapedPath(); })},
                              {"RequestURI", tmpl::Func([up]() { return up->RequestURI(); })},
                              {"Hostname", tmpl::Func([up]() { return up->Hostname(); })},
                              {"Port", tmpl::Func([up]() { return up->Port(); })}});
  const http::Header* h = &r.Header;
  auto header = tmpl::NewRecord(
      "http.Header", {},
      {{"Get", tmpl::Func([h](std::string key) { return std::string(h->Get(key)); })},
       {"Values", tmpl::Func([h](std::string key) {
          std::vector<std::string> out;
          for (std::string_view v : h->ValuesOf(key)) {
            out.emplace_back(v);
          }
          return out;
        })}});
  tmpl::Value tls;
  if (r.TLS) {
    tls = tmpl::NewRecord("*tls.ConnectionState",
                          {{"Version", r.TLS->Version},
                           {"HandshakeComplete", r.TLS->HandshakeComplete},
                           {"DidResume", r.TLS->DidResume},
                           {"ServerName", r.TLS->ServerName},
                           {"NegotiatedProtocol", r.TLS->NegotiatedProtocol}});
  } else {
    tls = tmpl::NilObject("*tls.ConnectionState", {"Version", "HandshakeComplete", "DidResume",
                                                   "ServerName", "NegotiatedProtocol"});
  }
  const std::string userAgent(r.UserAgent());
  const std::string referer(r.Referer());
  return tmpl::NewRecord("*http.Request",
                         {{"Method", r.Method()},
                          {"URL", url},
                          {"Proto", r.Proto()},
                          {"ProtoMajor", r.ProtoMajor()},
                          {"ProtoMinor", r.ProtoMinor()},
                          {"Header", header},
                          {"ContentLength", r.ContentLength},
                          {"Close", r.Close},
                          {"Host", r.Host()},
                          {"RemoteAddr", r.RemoteAddr},
                          {"RequestURI", r.RequestURI()},
                          {"TLS", tls}},
                         {{"UserAgent", tmpl::Func([userAgent]() { return userAgent; })},
                          {"Referer", tmpl::Func([referer]() { return referer; })}});
}

bool isXForwardedHTTPS(const http::Request& r) {
  return r.Header.Get(http::KnownHeader::kXForwardedProto) == "https";
}

std::string rawURL(const http::Request& r) {
  const bool https = r.TLS != nullptr || isXForwardedHTTPS(r);
  return base::Sprintf("%s://%s%s", https ? "https" : "http", r.Host(), r.RequestURI());
}

// Answers with a redirect to `location`: 302 or 301 (permanent) for GET, 307 or 308 for the
// other methods, with the status text as the body.
http::Task<void> moveHandler(http::ResponseWriter& w, http::Request& r, const http::URL& location,
                             bool permanent) {
  w.Header().Set("Location", location.String());
  int status = permanent ? http::StatusMovedPermanently : http::StatusFound;
  if (r.Method() != "GET") {
    status = permanent ? http::StatusPermanentRedirect : http::StatusTemporaryRedirect;
  }
  return WriteStatusText(w, status);
}

class handler final : public ChainedHandler {
 public:
  handler(std::shared_ptr<const RE2> re, std::string replacement, bool permanent)
      : regexp_(std::move(re)), replacement_(std::move(replacement)), permanent_(permanent) {
    tmpl::FuncMap funcs;
    funcs.emplace(kGroupFunc, tmpl::Func([](int64_t k) -> std::string {
                    if (k < 0 || static_cast<size_t>(k) >= tGroups.size() ||
                        tGroups[static_cast<size_t>(k)].data() == nullptr) {
                      return {};
                    }
                    return std::string(tGroups[static_cast<size_t>(k)]);
                  }));
    template_.Funcs(funcs);
    parsed_ = template_.Parse(TemplateSource(*regexp_, replacement_));
  }

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override {
    std::string oldURL = rawURL(r);
    if (!regexp::MatchString(*regexp_, oldURL)) {
      return next.ServeHTTP(w, r);
    }
    return Redirect(w, r, next, std::move(oldURL));
  }

 private:
  // Writes the old URL with the replacement executed for every match of the expression; the
  // text between matches is copied as it is.
  base::Status applyString(std::string_view oldURL, std::string& out,
                           const http::Request& r) const {
    if (!parsed_) {
      return parsed_.error();
    }
    const tmpl::Value data =
        tmpl::NewRecord("struct { Request *http.Request }", {{"Request", RequestView(r)}});
    std::optional<base::Error> failure;
    out = regexp::ReplaceAllFunc(
        *regexp_, oldURL, [&](std::string& o, std::span<const std::string_view> groups) {
          if (failure) {
            return;
          }
          // Each execution is bounded; so is their sum, which the number of matches in the
          // client's URL would not be.
          if (o.size() > kMaxURL) {
            failure = base::Errorf("redirect URL longer than %d bytes", kMaxURL);
            return;
          }
          tGroups = groups;
          auto st = template_.Execute(o, data);
          tGroups = {};
          if (!st) {
            failure = st.error();
          }
        });
    if (failure) {
      return *failure;
    }
    return base::Ok();
  }

  http::Task<void> Redirect(http::ResponseWriter& w, http::Request& r, http::Handler& next,
                            std::string oldURL) const {
    std::string newURL;
    if (auto st = applyString(oldURL, newURL, r); !st) {
      co_await druvel::utils::DefaultErrorHandler->ServeHTTP(w, r, st.error());
      co_return;
    }
    auto parsed = http::Parse(newURL);
    if (!parsed) {
      // A URL that does not parse counts as a network kind of failure: 502.
      base::Error err = parsed.error();
      err.WithIdentity(&base::kNetwork);
      co_await druvel::utils::DefaultErrorHandler->ServeHTTP(w, r, err);
      co_return;
    }
    if (regexp::ReplaceAllString(*regexp_, oldURL, replacement_) == oldURL) {
      // No redirect: the request goes on with the URL the replacement made, and keeps the path
      // the rewriters in front gave it.
      r.SetRequestURI(parsed->RequestURI());
      r.SetURL(std::move(*parsed));
      co_await next.ServeHTTP(w, r);
      co_return;
    }
    // The client is sent to the path it asked for, not to the one the rewriters made.
    const base::Context& ctx = r.Context();
    if (const std::string* p = ctx.Value(StripPrefixKey); p != nullptr && !p->empty()) {
      parsed->Path = *p;
    }
    if (const std::string* p = ctx.Value(AddPrefixKey); p != nullptr && !p->empty()) {
      parsed->Path = base::strings::Replace(parsed->Path, *p, "", 1);
    }
    if (const std::string* p = ctx.Value(ReplacePathKey); p != nullptr && !p->empty()) {
      parsed->Path = *p;
    }
    co_await moveHandler(w, r, *parsed, permanent_);
  }

  std::shared_ptr<const RE2> regexp_;
  std::string replacement_;
  bool permanent_;
  tmpl::Template template_ = tmpl::Template::Restricted("t");
  base::Status parsed_;
};

}  // namespace

base::Result<ChainedHandlerPtr> NewRegexHandler(std::string_view expression,
                                                std::string_view replacement, bool permanent) {
  auto re = regexp::Compile(expression);
  if (!re) {
    return re.error();
  }
  return std::make_shared<handler>(std::move(*re), std::string(replacement), permanent);
}

base::Result<ChainedHandlerPtr> NewEntryPointHandler(const configuration::EntryPoint& dstEntryPoint,
                                                     bool permanent) {
  static const RE2 kPort("(:\\d+)");
  std::string port;
  if (!RE2::PartialMatch(dstEntryPoint.Address, kPort, &port)) {
    return base::Errorf("bad Address format %q", dstEntryPoint.Address);
  }
  const std::string scheme = dstEntryPoint.TLS ? "https" : "http";
  // The old URL always starts with its scheme. Were the scheme optional, "http" itself could
  // stand for the host of a URL whose host is written in brackets (an IPv6 address), and such a
  // request would be sent to "https://http:443://[...]"; it passes instead.
  return NewRegexHandler(R"(^(?:https?:\/\/)([\w\._-]+)(?::\d+)?(.*)$)",
                         scheme + "://${1}" + port + "${2}", permanent);
}

}  // namespace korvane::middlewares::redirect
