// Signature Version 4 of the cloud APIs: the canonical request (method, path, sorted query,
// signed headers with trimmed values, body hash), the string to sign over the credential scope
// (date, region, service), and the HMAC-SHA256 key chain that signs it. Sign adds
// "X-Amz-Date", "X-Amz-Security-Token" (session credentials) and "Authorization".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.h"

namespace aws {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  bool Valid() const { return !AccessKeyID.empty() && !SecretAccessKey.empty(); }
};

struct SignedRequest {
  std::string Method = "GET";
  std::string Path = "/";  // as sent, percent-encoded
  std::string Query;       // as sent, without "?"
  // Every header field is signed; "Host" must be among them.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// The parts of a signature, kept apart so that tests can check each step.
std::string CanonicalRequest(const SignedRequest& req);
std::string StringToSign(const SignedRequest& req, std::string_view scope,
                         std::string_view amzDate);

// Signs `req` in place for `region` and `service` at `now`.
void Sign(SignedRequest& req, const Credentials& creds, std::string_view region,
          std::string_view service, base::Time now);

}  // namespace aws
