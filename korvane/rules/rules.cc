/*
 * Turns rule texts into matchers and path modifiers on a frontend's route, or into the host names
 * they list. Both public methods run ParseRules, which splits the text and hands each entry to a
 * callback: Parse passes it on to Apply, ParseDomains just collects Host arguments. Entries are
 * applied as they are read, so a text that fails at its second entry has already changed the route
 * with its first. Host entries compare the host that RequestHostOf finds for the request and match
 * nothing when there is none.
 */
#include "korvane/rules/rules.h"

#include <algorithm>
#include <array>

#include "korvane/log/log.h"
#include "korvane/middlewares/request_host.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"

namespace korvane::rules {

namespace {

enum class Keyword {
  Host,
  HostRegexp,
  Path,
  PathStrip,
  PathStripRegex,
  PathPrefix,
  PathPrefixStrip,
  PathPrefixStripRegex,
  Method,
  Headers,
  HeadersRegexp,
  AddPrefix,
  ReplacePath,
  ReplacePathRegex,
  Query,
};

// Names are compared exactly, so "host" is an unknown function. A new keyword needs a row here, a
// larger array size and a case in Apply.
constexpr std::array<std::pair<std::string_view, Keyword>, 15> kKeywords = {{
    {"Host", Keyword::Host},
    {"HostRegexp", Keyword::HostRegexp},
    {"Path", Keyword::Path},
    {"PathStrip", Keyword::PathStrip},
    {"PathStripRegex", Keyword::PathStripRegex},
    {"PathPrefix", Keyword::PathPrefix},
    {"PathPrefixStrip", Keyword::PathPrefixStrip},
    {"PathPrefixStripRegex", Keyword::PathPrefixStripRegex},
    {"Method", Keyword::Method},
    {"Headers", Keyword::Headers},
    {"HeadersRegexp", Keyword::HeadersRegexp},
    {"AddPrefix", Keyword::AddPrefix},
    {"ReplacePath", Keyword::ReplacePath},
    {"ReplacePathRegex", Keyword::ReplacePathRegex},
    {"Query", Keyword::Query},
}};

// The non-empty pieces of `s` between `sep`s (Go's strings.FieldsFunc).
std::vector<std::string_view> Fields(std::string_view s, char sep) {
  // The pieces are views into `s`, so its text has to outlive them.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      end = s.size();
    }
    if (end > start) {
      out.push_back(s.substr(start, end - start));
    }
    // After the last piece this puts start one past s.size(), which ends the loop.
    start = end + 1;
  }
  return out;
}

// Runs the grammar over `expression` and calls onRule(keyword, arguments) per entry.
template <class OnRule>
base::Status ParseRules(std::string_view expression, OnRule&& onRule) {
  if (expression.empty()) {
    return base::NewError("empty rule");
  }
  for (std::string_view rule : Fields(expression, ';')) {
    std::vector<std::string_view> fields = Fields(rule, ':');
    // A rule of colons alone, such as "::", is not empty but has no fields, so fields[0] must wait
    // for this check.
    if (fields.empty()) {
      return base::Errorf("error parsing rule: '%s'", rule);
    }
    std::string_view name = base::strings::TrimSpace(fields[0]);
    auto kw = std::find_if(kKeywords.begin(), kKeywords.end(),
                           [&](const auto& k) { return k.first == name; });
    if (kw == kKeywords.end()) {
      return base::Errorf("error parsing rule: '%s'. Unknown function: '%s'", rule, fields[0]);
    }
    // Puts back the colons the split took out, so that "Path:/users/{id:[0-9]+}" keeps its
    // pattern. Empty fields are gone by now, which turns "/a::b" into "/a:b".
    std::string joined;
    for (size_t i = 1; i < fields.size(); i++) {
      if (i > 1) {
        joined.push_back(':');
      }
      joined += fields[i];
    }
    std::vector<std::string> args;
    // Pieces are dropped when empty before trimming, not after, so a blank one stays as an empty
    // string: "X-Env, " gives "X-Env" and "".
    for (std::string_view arg : Fields(joined, ',')) {
      args.emplace_back(base::strings::TrimSpace(arg));
    }
    if (args.empty()) {
      return base::Errorf("error parsing args from rule: '%s'", rule);
    }
    if (auto st = onRule(kw->second, std::move(args)); !st) {
      return base::Errorf("parsing error on rule: %v", st.error());
    }
  }
  return base::Ok();
}

// Longest first (bySize).
std::vector<std::string> BySize(std::vector<std::string> texts) {
  // Texts of equal length keep their rule order: "/a,/cd,/ab" becomes "/cd", "/ab", "/a".
  std::stable_sort(texts.begin(), texts.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return texts;
}

const std::string* RequestHost(const http::Request& r) {
  const std::string* host = middlewares::RequestHostOf(r);
  // An empty host counts as none, so a blank Host argument cannot match a request without a host.
  return host == nullptr || host->empty() ? nullptr : host;
}

class RequestHostKey final : public mux::MatchKey {
 public:
  std::optional<std::string_view> Of(const http::Request& r) const override {
    const std::string* host = RequestHost(r);
    return host == nullptr ? std::nullopt : std::optional<std::string_view>(*host);
  }
};

// Guards carry the address of this object, so it has to outlive the matchers that hand it out.
const RequestHostKey kRequestHostKey;

// Host entries: the canonical request host equals one of the names.
class HostMatcher final : public mux::Matcher {
 public:
  explicit HostMatcher(std::vector<std::string> names) : names_(std::move(names)) {}

  bool Match(const http::Request& r, mux::RouteMatch&) const override {
    const std::string* host = RequestHost(r);
    return host != nullptr && std::find(names_.begin(), names_.end(), *host) != names_.end();
  }
  std::optional<mux::Guard> GetGuard() const override {
    // The guard must name the same key and values that Match compares, or an indexed router would
    // answer differently from a scan. The flag is false for whole names, where PrefixMatcher sets
    // true.
    return mux::Guard{&kRequestHostKey, false, {names_.begin(), names_.end()}};
  }

 private:
  std::vector<std::string> names_;
};

// Host entries of a frontend with CNAME flattening: the request host or the last name of its
// CNAME chain equals one of the names, ignoring case. Matching without waiting (dry matching)
// compares the request host alone.
class FlatteningHostMatcher final : public mux::Matcher {
 public:
  // This class offers no guard: one on the request host would rule out an alias before its CNAME
  // chain is looked up.
  FlatteningHostMatcher(std::vector<std::string> names, std::shared_ptr<CNAMEFlattener> resolver)
      : plain_(names), names_(std::move(names)), resolver_(std::move(resolver)) {}

  bool Match(const http::Request& r, mux::RouteMatch& m) const override {
    return plain_.Match(r, m);
  }
  bool IsAsync() const override { return true; }

  http::Task<bool> MatchAsync(const http::Request& r, mux::RouteMatch& m) const override {
    const std::string* host = RequestHost(r);
    if (host == nullptr) {
      co_return false;
    }
    // The flag is asked again for each request, since Apply looked at it only when the route was
    // built.
    if (!resolver_->CnameFlattening()) {
      co_return plain_.Match(r, m);
    }
    auto [reqHost, flatHost] = co_await resolver_->CNAMEFlattenAsync(*host);
    for (const std::string& name : names_) {
      // Apply lower-cases the rule's names, but the names from the resolver may come in any case,
      // hence the folding.
      if (base::strings::EqualFold(reqHost, name) || base::strings::EqualFold(flatHost, name)) {
        co_return true;
      }
      log::Debugf("CNAMEFlattening: request %s which resolved to %s, is not matched to route %s",
                  reqHost, flatHost, name);
    }
    co_return false;
  }

 private:
  // Declared before names_ on purpose: members are initialised in this order, so plain_ copies the
  // names before names_ moves them away.
  HostMatcher plain_;
  std::vector<std::string> names_;
  std::shared_ptr<CNAMEFlattener> resolver_;
};

// Path prefixes without variables: a byte comparison instead of a regular expression.
class PrefixMatcher final : public mux::Matcher {
 public:
  explicit PrefixMatcher(std::string prefix) : prefix_(std::move(prefix)) {}
  bool Match(const http::Request& r, mux::RouteMatch&) const override {
    // Segments play no part: "/api" also takes "/apiary". An empty prefix takes every path, and
    // "api" without its slash misses "/api".
    return r.URL().Path.starts_with(prefix_);
  }
  std::optional<mux::Guard> GetGuard() const override {
    return mux::Guard{&mux::PathKey(), true, {prefix_}};
  }

 private:
  std::string prefix_;
};

// A template argument that does not compile stays on its sub-router route, where it never
// matches while the rest of the rule works; the operator hears of it here.
void WarnBroken(const mux::Route& owner, const mux::Route& arg, std::string_view keyword,
                std::string_view value) {
  // The error stays on the argument's own route and does not reach `owner`, so Parse still
  // succeeds. "Path:/{id:[0-9]{1,3}}" is cut at its comma into two such broken templates.
  if (const auto& err = arg.GetError()) {
    log::Warnf("Argument %q of %s in the rule of route %s never matches: %v", value, keyword,
               owner.GetName(), *err);
  }
}

// Applies one entry to the route; returns the route, or null when the entry is invalid.
mux::Route* Apply(Keyword kw, std::vector<std::string> args, types::ServerRoute& sr,
                  const std::shared_ptr<CNAMEFlattener>& resolver) {
  mux::Route* route = sr.Route;
  // Each argument becomes a route of one new sub-router, which makes the arguments alternatives. A
  // second entry adds a second sub-router that must match too, so "Path:/a;Path:/b" matches no
  // request. The frontend's own route is returned, because the handler goes there.
  auto subrouterWith = [&](std::string_view keyword, auto add) {
    mux::Router* sub = route->Subrouter();
    for (const std::string& arg : args) {
      WarnBroken(*route, *add(*sub, arg), keyword, arg);
    }
    return route;
  };
  auto templatePath = [](mux::Router& sub, const std::string& p) { return sub.Path(p); };
  auto plainPrefix = [](mux::Router& sub, const std::string& p) {
    // Only a brace calls for a template; other prefixes take the cheaper matcher, which also has a
    // guard.
    if (p.find('{') != std::string::npos) {
      return sub.PathPrefix(p);
    }
    return sub.NewRoute()->AddMatcher(std::make_shared<PrefixMatcher>(p));
  };
  auto templatePrefix = [](mux::Router& sub, const std::string& p) { return sub.PathPrefix(p); };

  switch (kw) {
    case Keyword::Host: {
      for (std::string& h : args) {
        h = base::strings::ToLower(h);
      }
      // Decided once, when the rule is applied: with flattening off the route gets the plain
      // matcher and the router stays synchronous.
      if (resolver && resolver->CnameFlattening()) {
        return route->AddMatcher(
            std::make_shared<FlatteningHostMatcher>(std::move(args), resolver));
      }
      return route->AddMatcher(std::make_shared<HostMatcher>(std::move(args)));
    }
    case Keyword::HostRegexp:
      return subrouterWith("HostRegexp",
                           [](mux::Router& sub, const std::string& h) { return sub.Host(h); });
    case Keyword::Path:
      return subrouterWith("Path", templatePath);
    case Keyword::PathStrip:
      // BySize gets a copy because `args` is still needed for the matchers. The list is assigned,
      // not appended: after "PathStrip:/a;PathPrefixStrip:/bb" only "/bb" is left to strip, though
      // both matchers stay.
      sr.StripPrefixes = BySize(args);
      return subrouterWith("PathStrip", templatePath);
    case Keyword::PathStripRegex:
      sr.StripPrefixesRegex = BySize(args);
      return subrouterWith("PathStripRegex", templatePath);
    case Keyword::PathPrefix:
      return subrouterWith("PathPrefix", plainPrefix);
    case Keyword::PathPrefixStrip:
      sr.StripPrefixes = BySize(args);
      return subrouterWith("PathPrefixStrip", plainPrefix);
    case Keyword::PathPrefixStripRegex:
      sr.StripPrefixesRegex = BySize(args);
      return subrouterWith("PathPrefixStripRegex", templatePrefix);
    case Keyword::Method:
      return route->Methods(std::move(args));
    case Keyword::Headers:
      return route->Headers(args);
    case Keyword::HeadersRegexp:
      return route->HeadersRegexp(args);
    case Keyword::AddPrefix:
      // ParseRules never passes an empty list, so back() is valid; of "/x,/y" the last one wins.
      sr.AddPrefix = args.back();
      return route;
    case Keyword::ReplacePath:
      sr.ReplacePath = args.back();
      return route;
    case Keyword::ReplacePathRegex:
      sr.ReplacePathRegex = args.back();
      return route;
    case Keyword::Query: {
      std::vector<std::string> pairs;
      for (const std::string& q : args) {
        // "page=1,sort=" becomes page, 1, sort and an empty value. "a=b=c" gives three pieces, for
        // which Queries returns null, and Parse reports an invalid expression.
        for (std::string& piece : base::strings::Split(q, "=")) {
          pairs.push_back(std::move(piece));
        }
      }
      return route->Queries(pairs);
    }
  }
  return nullptr;
}

class ResolverFlattener final : public CNAMEFlattener {
 public:
  explicit ResolverFlattener(std::shared_ptr<hostresolver::Resolver> r) : r_(std::move(r)) {}
  // Read from the shared resolver on every call, so a later change of its flag is seen.
  bool CnameFlattening() const override { return r_->CnameFlattening; }
  http::Task<std::pair<std::string, std::string>> CNAMEFlattenAsync(std::string host) override {
    return r_->CNAMEFlattenAsync(std::move(host));
  }

 private:
  std::shared_ptr<hostresolver::Resolver> r_;
};

}  // namespace

std::shared_ptr<CNAMEFlattener> Flattener(std::shared_ptr<hostresolver::Resolver> resolver) {
  // Null stays null, and Apply checks for it before asking about flattening.
  if (!resolver) {
    return nullptr;
  }
  return std::make_shared<ResolverFlattener>(std::move(resolver));
}

base::Result<mux::Route*> Rules::Parse(std::string_view expression) {
  mux::Route* result = nullptr;
  auto st = ParseRules(expression, [&](Keyword kw, std::vector<std::string> args) -> base::Status {
    result = Apply(kw, std::move(args), *Route, HostResolver);
    if (result == nullptr) {
      return base::Errorf("invalid expression: %s", expression);
    }
    // Matchers record their errors on the route. Checking after each entry stops at the one that
    // caused the error.
    if (const auto& err = result->GetError()) {
      return *err;
    }
    return base::Ok();
  });
  if (!st) {
    return base::Errorf("error parsing rule: %v", st.error());
  }
  // Text made of separators alone, such as ";;;", has no entries: ParseRules succeeds without
  // calling back, and the result is still null.
  if (result == nullptr) {
    return base::Errorf("error parsing rule: %v", base::NewError("empty rule"));
  }
  return result;
}

base::Result<std::vector<std::string>> Rules::ParseDomains(std::string_view expression) {
  std::vector<std::string> domains;
  // Tells a rule without Host entries, which gives an empty list, from one whose Host names are
  // all blank, such as "Host: ", which is an error.
  bool hostRule = false;
  auto st = ParseRules(expression, [&](Keyword kw, std::vector<std::string> args) -> base::Status {
    if (kw == Keyword::Host) {
      hostRule = true;
      for (std::string& a : args) {
        domains.push_back(std::move(a));
      }
    }
    return base::Ok();
  });
  if (!st) {
    return base::Errorf("error parsing domains: %v", st.error());
  }
  std::vector<std::string> clean;
  for (const std::string& d : domains) {
    std::string lower = base::strings::ToLower(d);
    if (!lower.empty()) {
      clean.push_back(std::move(lower));
    }
  }
  if (hostRule && clean.empty()) {
    return base::Errorf("unable to parse correctly the domains in the Host rule from %q",
                        expression);
  }
  return clean;
}

}  // namespace korvane::rules
