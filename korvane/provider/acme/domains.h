// The ACME provider's domain rules: which names a request may ask for, the one-time clean-up of
// the configured domains, and which names of a request no certificate serves yet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvane/provider/acme/provider.h"

namespace korvane::provider::acme {

// The names of `domain`, canonical and without a trailing dot. Fails when it has no name, or for
// a wildcard main name when wildcards are not allowed (host rules, on-demand requests), when
// `config` has no DNS challenge, or for a "*.*" main name.
base::Result<std::vector<std::string>> getValidDomains(const Configuration& config,
                                                       const types::Domain& domain,
                                                       bool wildcardAllowed);

// The configured domains without the duplicates and without the names an earlier domain or any
// wildcard domain already covers, logging a warning for each; `by` names who processes them in
// the duplicate warning.
types::Domains deleteUnnecessaryDomains(const types::Domains& domains,
                                        std::string_view by = "ACME provider");

// Whether `name` matches a name of one of the entries, each holding names joined with ",".
bool isDomainAlreadyChecked(std::string_view name, const std::vector<std::string>& existing);

// The names, in order, that no entry covers.
std::vector<std::string> searchUncheckedDomains(const std::vector<std::string>& names,
                                                const std::vector<std::string>& existing);

// Whether the request pairs a wildcard with its own base name ("*.b.c" and "b.c") under DNS-01:
// such orders are obtained with retries.
bool useCertificateWithRetry(const Configuration& config, const std::vector<std::string>& names);

// Whether `list` holds `s` exactly.
bool contains(const std::vector<std::string>& list, std::string_view s);

// A domain as the log prints it: "{main [san1 san2]}".
std::string formatDomain(const types::Domain& domain);

}  // namespace korvane::provider::acme
