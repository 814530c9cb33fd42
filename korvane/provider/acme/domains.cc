/*
 * Works on certificate domain names before an ACME request: it validates and normalises a domain's
 * names, trims overlaps between configured domains, and finds which names the existing
 * certificates do not cover. The functions keep no state and hand back new values, leaving their
 * inputs unchanged. Coverage is decided by types::MatchDomain, with the name first and the
 * possibly wildcard pattern second, so swapping the arguments would change the result.
 */
#include "korvane/provider/acme/domains.h"

#include "korvane/log/log.h"
#include "korvane/types/dynamic.h"
#include "platform/base/strings.h"

namespace korvane::provider::acme {

namespace {

// Whether `name` matches one of the names of `domain`.
bool matchesAny(std::string_view name, const types::Domain& domain) {
  for (const auto& n : domain.ToStrArray()) {
    if (types::MatchDomain(name, n)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Main a.com with SANs b.com and c.com reads "{a.com [b.com c.com]}".
std::string formatDomain(const types::Domain& domain) {
  return "{" + domain.Main + " [" + base::strings::Join(domain.SANs, " ") + "]}";
}

base::Result<std::vector<std::string>> getValidDomains(const Configuration& config,
                                                       const types::Domain& domain,
                                                       bool wildcardAllowed) {
  std::vector<std::string> names = domain.ToStrArray();
  if (names.empty()) {
    return base::Errorf(
        "unable to generate a certificate in ACME provider when no domain is given");
  }
  // These checks look at the main name only. A wildcard there needs the caller's permission and a
  // configured DNS challenge, and "*.*" is refused even with both.
  if (domain.Main.starts_with("*")) {
    std::string joined = base::strings::Join(names, ",");
    if (!wildcardAllowed) {
      return base::Errorf(
          "unable to generate a wildcard certificate in ACME provider for domain %q from a "
          "'Host' rule",
          joined);
    }
    if (!config.DNSChallenge) {
      return base::Errorf(
          "unable to generate a wildcard certificate in ACME provider for domain %q : ACME needs "
          "a DNSChallenge",
          joined);
    }
    if (domain.Main.starts_with("*.*")) {
      return base::Errorf(
          "unable to generate a wildcard certificate in ACME provider for domain %q : ACME does "
          "not allow '*.*' wildcard domain",
          joined);
    }
  }
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    std::string canonical = types::CanonicalDomain(name);
    std::string kept = canonical;
    // "a.com." is returned as "a.com"; the warning shows the form with the dot.
    if (kept.ends_with('.')) {
      kept.pop_back();
      log::Warnf("FQDN detected, please remove the trailing dot: %s", canonical);
    }
    out.push_back(std::move(kept));
  }
  return out;
}

// Compares each entry, in order, with all the others as they were configured, while its own copy
// `w` shrinks from one comparison to the next. For {a.com [b.com]} and {b.com [c.com]}, the first
// stays whole and the second comes out as {c.com []}.
types::Domains deleteUnnecessaryDomains(const types::Domains& domains, std::string_view by) {
  types::Domains out;
  for (size_t i = 0; i < domains.size(); i++) {
    types::Domain w = domains[i];
    bool dropped = false;
    for (size_t j = 0; j < domains.size() && !dropped; j++) {
      if (j == i) {
        continue;
      }
      const types::Domain& e = domains[j];
      if (e == w) {
        // Of equal entries the first is kept: the later one finds it at a lower index and is
        // dropped, while the first merely stops comparing.
        if (j < i) {
          log::Warnf(
              "The domain %v is duplicated in the configuration but will be process by %s only "
              "once.",
              formatDomain(w), by);
          dropped = true;
        }
        break;
      }
      std::vector<std::string> kept;
      for (const auto& n : w.ToStrArray()) {
        // An earlier entry takes a name through any of its names, a later one only through a
        // wildcard main name. So x.a.com leaves an entry even when *.a.com is configured after it.
        // The `e.Main != n` test keeps a wildcard from being removed by its own later repetition.
        if (j < i && matchesAny(n, e)) {
          log::Warnf(
              "Domain %q is duplicated in the configuration or validated by the domain %v. It "
              "will be processed once.",
              n, formatDomain(e));
        } else if (e.Main != n && e.Main.starts_with("*") && types::MatchDomain(n, e.Main)) {
          log::Warnf(
              "Domain %q will not be processed by ACME provider because it is validated by the "
              "wildcard %q",
              n, e.Main);
        } else {
          kept.push_back(n);
        }
      }
      // Other entries cover every remaining name, so nothing is left to request.
      if (kept.empty()) {
        dropped = true;
        break;
      }
      // The rest becomes the SAN list, an empty one when only the main name is left: a later
      // configured domain without SANs then no longer equals it.
      w.Set(kept);
    }
    if (!dropped) {
      out.push_back(std::move(w));
    }
  }
  return out;
}

// Each existing entry may hold several names joined by commas, and one that matches is enough.
bool isDomainAlreadyChecked(std::string_view name, const std::vector<std::string>& existing) {
  for (const auto& entry : existing) {
    for (const auto& n : base::strings::Split(entry, ",")) {
      if (types::MatchDomain(name, n)) {
        return true;
      }
    }
  }
  return false;
}

// Keeps the order of `names`; an empty result means no certificate has to be generated.
std::vector<std::string> searchUncheckedDomains(const std::vector<std::string>& names,
                                                const std::vector<std::string>& existing) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (!isDomainAlreadyChecked(n, existing)) {
      out.push_back(n);
    }
  }
  if (!out.empty()) {
    log::Debugf("Domains %q need ACME certificates generation for domains %q.", names,
                base::strings::Join(out, ","));
  } else {
    log::Debugf("No ACME certificate generation required for domains %q.", names);
  }
  return out;
}

bool useCertificateWithRetry(const Configuration& config, const std::vector<std::string>& names) {
  if (!config.DNSChallenge || names.size() <= 1) {
    return false;
  }
  for (const auto& n : names) {
    if (n.starts_with("*.")) {
      // The first wildcard found decides: {"*.a.com", "a.com"} gives true because the bare a.com
      // is listed too, {"*.a.com", "b.com"} gives false.
      std::string_view rest = std::string_view(n).substr(2);
      return !rest.empty() && contains(names, rest);
    }
  }
  return false;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& item : list) {
    if (item == s) {
      return true;
    }
  }
  return false;
}

}  // namespace korvane::provider::acme
