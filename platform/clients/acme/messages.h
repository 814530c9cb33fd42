// The CA's answers as this client reads them (RFC 8555 section 7): the directory, account,
// order, authorization and challenge objects, problem documents, and the Link and Retry-After
// headers. Every decoder takes bytes from the network: anything malformed is an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace clients::acme {

struct Directory {
  std::string NewNonce;
  std::string NewAccount;
  std::string NewOrder;
  std::string RevokeCert;
  std::string KeyChange;
  std::string TermsOfService;  // meta.termsOfService
  bool ExternalAccountRequired = false;
};

struct Identifier {
  std::string Type;  // "dns"
  std::string Value;
};

struct Subproblem {
  std::string Type;
  std::string Detail;
  std::optional<acme::Identifier> Identifier;
};

// An RFC 7807 problem document.
struct Problem {
  std::string Type;
  std::string Detail;
  int Status = 0;
  std::vector<Subproblem> Subproblems;
};

// The account object; its JSON form (AccountJSON) leaves out what is empty.
struct Account {
  std::string Status;
  std::vector<std::string> Contact;
  bool TermsOfServiceAgreed = false;
  std::string Orders;
  bool OnlyReturnExisting = false;
  std::string ExternalAccountBinding;  // the JSON text as received, empty when absent
  // The whole object as received, members this client does not read included: what the
  // account's owner stores.
  std::string JSON;
};

struct Challenge {
  std::string Type;
  std::string URL;
  std::string Status;
  std::string Token;
  std::string Validated;
  std::optional<Problem> Error;
};

struct Authorization {
  acme::Identifier Identifier;
  std::string Status;
  std::string Expires;
  std::vector<Challenge> Challenges;
  bool Wildcard = false;
};

struct Order {
  std::string Status;
  std::string Expires;
  std::vector<Identifier> Identifiers;
  std::vector<std::string> Authorizations;
  std::string Finalize;
  std::string Certificate;
  std::optional<Problem> Error;
};

base::Result<Directory> ParseDirectory(std::string_view body);
base::Result<Account> ParseAccount(std::string_view body);
base::Result<Order> ParseOrder(std::string_view body);
base::Result<Authorization> ParseAuthorization(std::string_view body);
base::Result<Challenge> ParseChallenge(std::string_view body);
base::Result<Problem> ParseProblem(std::string_view body);

// {"status":...,"contact":[...],"termsOfServiceAgreed":true,...}, empty members left out.
std::string AccountJSON(const Account& a);

// "urn:ietf:params:acme:error:badNonce" and the like.
inline constexpr std::string_view kErrorPrefix = "urn:ietf:params:acme:error:";

// The problem as an error text: its type, detail and each subproblem with its identifier.
std::string ProblemText(const Problem& p);

struct Link {
  std::string URL;
  std::string Rel;
};
// Every link of Link header values (RFC 8288): <url>; rel="name", several per value.
std::vector<Link> ParseLinks(const std::vector<std::string_view>& values);

// A Retry-After value: delta-seconds or an HTTP date (measured from `now`, seconds since the
// epoch). Absent when it does not parse; a date in the past is zero.
std::optional<base::Duration> ParseRetryAfter(std::string_view value, int64_t now);

}  // namespace clients::acme
