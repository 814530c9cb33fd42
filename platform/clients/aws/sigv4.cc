/*
 * Computes an AWS Signature Version 4 and adds it to a request as headers. Sign first adds the
 * date and token headers, then has StringToSign hash the text from CanonicalRequest, and signs
 * that with a key derived from the secret, date, region and service. The helpers above them bring
 * path, query and headers into one fixed form, because the receiver rebuilds the same text and a
 * single differing byte changes the signature. Nothing is kept between calls.
 */
#include "platform/clients/aws/sigv4.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"

namespace aws {

namespace {

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return base::hex::EncodeToString(std::string_view(reinterpret_cast<char*>(md), sizeof(md)));
}

// Returns the raw 32 bytes, not hex, since Sign uses them as the key of the next step. The length
// is passed on because the bytes may include zeros.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which bytes above
// 127 would be as signed chars.
bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// A "%" is encoded like other reserved bytes, so "%20" becomes "%2520"; canonicalQuery therefore
// decodes first. Paths keep their slashes, while in a query "/" becomes "%2F".
std::string encode(std::string_view s, bool keepSlash) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += base::Sprintf("%%%02X", c);
    }
  }
  return out;
}

std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands, so "100%" later encodes to
    // "100%25". A "+" is not read as a space.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = base::hex::DigitValue(s[i + 1]);
      int lo = base::hex::DigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string canonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) {
      // Empty parts, as in "a=1&&b=2", add no parameter.
      continue;
    }
    size_t eq = part.find('=');
    // Decoding before encoding gives one spelling whatever the sender chose: "%7e" and "~" both
    // end as "~". Without "=" the whole part is the key and the value is empty, so "k" becomes
    // "k=".
    std::string key = encode(decode(part.substr(0, eq)), false);
    std::string value =
        eq == std::string_view::npos ? std::string() : encode(decode(part.substr(eq + 1)), false);
    params.emplace_back(std::move(key), std::move(value));
  }
  // Pairs sort by encoded key, then value. Sorting joined text would differ: "a-=1" comes before
  // "a=1" because "-" is less than "=", yet key "a" comes before "a-".
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) {
      out.push_back('&');
    }
    out += k + "=" + v;
  }
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string trimValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A run of blanks is only noted here and written once another character follows, so one at
      // the end is never written: "  x   y  " becomes "x y".
      blank = !out.empty();
      continue;
    }
    if (blank) {
      out.push_back(' ');
      blank = false;
    }
    out.push_back(c);
  }
  return out;
}

// The map gives the byte order of lowercase names that both the header lines and the name list
// need.
std::map<std::string, std::string> canonicalHeaders(const SignedRequest& req) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : req.Headers) {
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A repeated name, in whatever case, joins its values with commas in the order given: "x-a: 1"
    // and "X-A: 2" become "x-a:1,2".
    auto [it, fresh] = headers.emplace(key, trimValue(value));
    if (!fresh) {
      it->second += "," + trimValue(value);
    }
  }
  return headers;
}

std::string signedHeaderNames(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [k, v] : headers) {
    if (!out.empty()) {
      out.push_back(';');
    }
    out += k;
  }
  return out;
}

}  // namespace

std::string CanonicalRequest(const SignedRequest& req) {
  auto headers = canonicalHeaders(req);
  std::string out = req.Method + "\n";
  // Encoded once more, as every service but the object store expects.
  out += encode(req.Path.empty() ? "/" : req.Path, true) + "\n";
  out += canonicalQuery(req.Query) + "\n";
  for (const auto& [k, v] : headers) {
    out += k + ":" + v + "\n";
  }
  // Each header line already ends in a newline, so this one makes the blank line that closes the
  // header block.
  out += "\n" + signedHeaderNames(headers) + "\n" + sha256Hex(req.Body);
  return out;
}

std::string StringToSign(const SignedRequest& req, std::string_view scope,
                         std::string_view amzDate) {
  return base::Sprintf("AWS4-HMAC-SHA256\n%s\n%s\n%s", amzDate, scope,
                       sha256Hex(CanonicalRequest(req)));
}

// Meant to run once per request: a second call would append another date and also sign the first
// Authorization header.
void Sign(SignedRequest& req, const Credentials& creds, std::string_view region,
          std::string_view service, base::Time now) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd(day);
  // The time since midnight is split into parts: 1440938160 is 45360 seconds into its day, so
  // 12:36:00.
  const std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(now - day));
  const std::string date =
      base::Sprintf("%04d%02d%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  const std::string amzDate =
      base::Sprintf("%sT%02d%02d%02dZ", date, hms.hours().count(), hms.minutes().count(),
                    static_cast<int64_t>(hms.seconds().count()));
  // Date and token go in before the canonical request is built, so the signature covers them;
  // Authorization is added last and is not covered.
  req.Headers.emplace_back("X-Amz-Date", amzDate);
  if (!creds.SessionToken.empty()) {
    req.Headers.emplace_back("X-Amz-Security-Token", creds.SessionToken);
  }
  const std::string scope = base::Sprintf("%s/%s/%s/aws4_request", date, region, service);
  // Each result is the key of the next step. Date, region and service must be the ones in the
  // scope, or the receiver derives another key.
  std::string key = hmac("AWS4" + creds.SecretAccessKey, date);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  const std::string signature =
      base::hex::EncodeToString(hmac(key, StringToSign(req, scope, amzDate)));
  std::string authorization =
      base::Sprintf("AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s",
                    creds.AccessKeyID, scope, signedHeaderNames(canonicalHeaders(req)), signature);
  req.Headers.emplace_back("Authorization", std::move(authorization));
}

}  // namespace aws
