/*
 * Obtains certificates from an ACME CA. Client::New reads the directory of endpoints, Register
 * creates the account, and Obtain places an order, proves control of each name through an
 * installed solver, submits a CSR and downloads the chain; Renew goes through Obtain again. Signed
 * requests go through Post, which takes a nonce for each attempt and, except when registering,
 * needs the account URL first. The mutex guards the nonces, the registration and the solvers, and
 * it is released before requests, solver calls and sleeps, which can take long.
 */
#include "platform/clients/acme/client.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/base/file.h"
#include "platform/base/strings.h"
#include "platform/clients/acme/jws.h"
#include "platform/clients/acme/log.h"
#include "platform/http/client/client.h"
#include "platform/http/client/tls_client.h"
#include "platform/http/core/url.h"

namespace clients::acme {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// A CA rejects a nonce now and then (and a test CA on purpose, often); each rejection brings a
// fresh one, so a few more tries are cheap, but the number stays bounded.
constexpr int kBadNonceRetries = 20;
// Directory, account, order, authorization and problem documents are small; a certificate
// chain is a few kilobytes.
constexpr size_t kMaxAnswerBytes = 1 << 20;
// Nonces kept for later requests; each answer brings one and each request takes one.
constexpr size_t kMaxNonces = 32;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Invalid UTF-8, in an e-mail address for example, is replaced on output; by default dump would
// throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// How long to wait before the next look: what Retry-After asks, else the interval, never past
// the deadline.
base::Duration NextWait(const http::Header& h, base::Duration interval,
                        Clock::time_point deadline) {
  base::Duration wait = interval;
  if (auto ra = ParseRetryAfter(h.Get("Retry-After"), UnixNow())) {
    wait = *ra;
  }
  const auto left = std::chrono::duration_cast<base::Duration>(deadline - Clock::now());
  // With an interval of 5 s, a Retry-After of 30 and 12 s left, the wait is 12 s. Once the
  // deadline has passed the remainder is negative and is raised to zero.
  return std::max(base::Duration::zero(), std::min(wait, left));
}

}  // namespace

// Holds its own copy of the headers and the body, so it stays usable after the HTTP response is
// gone.
struct Client::Answer {
  int Status = 0;
  http::Header Header;
  std::string Body;
};

// Takes its root certificates from the first system bundle that yields one, then adds those from
// the files the operator names. System paths differ between machines, so a missing one is passed
// over, whereas an unusable file named on purpose is an error here and not a puzzling TLS failure
// later.
base::Result<std::shared_ptr<const http::Client>> DefaultHTTPClient() {
  auto pool = std::make_shared<http::CertPool>();
  std::vector<std::string> system;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
    system.emplace_back(f);
  }
  system.emplace_back(X509_get_default_cert_file());
  system.emplace_back("/etc/ssl/certs/ca-certificates.crt");
  for (const auto& path : system) {
    // Stops at the first usable bundle, so SSL_CERT_FILE takes the place of the default ones and
    // is not added to them.
    if (auto pem = base::ReadFile(path); pem && pool->AppendCertsFromPEM(*pem)) {
      break;
    }
  }
  if (const char* extra = std::getenv(kCACertificatesEnv); extra != nullptr && *extra != '\0') {
    // The variable holds paths separated by colons, and empty parts are skipped, so "a::b" names
    // two files.
    for (const std::string& path : base::strings::Split(extra, ":")) {
      if (path.empty()) {
        continue;
      }
      auto pem = base::ReadFile(path);
      if (!pem) {
        return base::Errorf("acme: cannot read %s named by %s: %v", path, kCACertificatesEnv,
                            pem.error());
      }
      if (!pool->AppendCertsFromPEM(*pem)) {
        return base::Errorf("acme: no certificate in %s named by %s", path, kCACertificatesEnv);
      }
    }
  }
  http::TransportOptions options;
  options.Proxy = http::ProxyFromEnvironment();
  options.TLSClient = http::TLSClientConfig{.RootCAs = std::move(pool)};
  auto transport = http::Transport::New(std::move(options));
  if (!transport) {
    return transport.error();
  }
  auto client = std::make_shared<http::Client>();
  client->Transport = *transport;
  client->Timeout = std::chrono::seconds(30);
  client->MaxBodyBytes = kMaxAnswerBytes;
  return std::shared_ptr<const http::Client>(std::move(client));
}

// Returns a client only after the directory has been fetched and parsed, so it needs the network.
// The settings are checked before any request is sent. The key must be RSA because the account's
// requests are signed with RS256.
base::Result<std::unique_ptr<Client>> Client::New(Config config) {
  if (config.CADirURL.empty()) {
    return base::NewError("acme: no directory URL");
  }
  if (!config.User.Key.IsRSA()) {
    return base::NewError("acme: the account key must be an RSA key");
  }
  std::unique_ptr<Client> c(new Client());
  if (config.HTTPClient) {
    // The body limit is lowered on a copy, so the caller's client keeps its own. A tighter limit
    // set by the caller stays in force.
    auto copy = std::make_shared<http::Client>(*config.HTTPClient);
    copy->MaxBodyBytes = std::min(copy->MaxBodyBytes, kMaxAnswerBytes);
    c->http_ = std::move(copy);
  } else {
    auto h = DefaultHTTPClient();
    if (!h) {
      return h.error();
    }
    c->http_ = std::move(*h);
  }
  auto thumbprint = Thumbprint(config.User.Key);
  if (!thumbprint) {
    return thumbprint.error();
  }
  c->thumbprint_ = std::move(*thumbprint);
  // Has to follow the thumbprint, which still reads the key from the parameter, and precede the
  // Get below, which reads the user agent from config_.
  c->config_ = std::move(config);
  auto dir = c->Get(c->config_.CADirURL);
  if (!dir) {
    return dir.error();
  }
  if (dir->Status != 200) {
    return base::Errorf("acme: the directory %s answered %d", c->config_.CADirURL, dir->Status);
  }
  auto parsed = ParseDirectory(dir->Body);
  if (!parsed) {
    return parsed.error();
  }
  c->directory_ = std::move(*parsed);
  return c;
}

Client::~Client() = default;

// Returns a copy taken under the lock, so a Register running at the same time cannot change it
// under the caller. It is empty until there is an account.
std::optional<Registration> Client::GetRegistration() const {
  std::lock_guard lock(mutex_);
  return config_.User.Registration;
}

void Client::SetHTTP01Provider(std::shared_ptr<ChallengeProvider> provider) {
  std::lock_guard lock(mutex_);
  http01_ = std::move(provider);
}

void Client::SetTLSALPN01Provider(std::shared_ptr<ChallengeProvider> provider) {
  std::lock_guard lock(mutex_);
  tlsalpn01_ = std::move(provider);
}

// The solver and its options change under one lock, and SolveAuthorization copies both under the
// same one, so it cannot pair a new solver with old options.
void Client::SetDNS01Provider(std::shared_ptr<ChallengeProvider> provider, DNS01Options options) {
  std::lock_guard lock(mutex_);
  dns01_ = std::move(provider);
  dns01Options_ = std::move(options);
}

// Sends an unsigned request, which serves for the directory and, as HEAD, for a nonce; other reads
// are signed posts with an empty payload. An HTTP error status is still a successful result here,
// and judging it is left to the caller.
base::Result<Client::Answer> Client::Get(const std::string& url, bool head) const {
  auto u = http::Parse(url);
  if (!u) {
    return u.error();
  }
  http::Request req;
  req.SetMethod(head ? "HEAD" : "GET");
  req.SetURL(*u);
  if (!config_.UserAgent.empty()) {
    req.Header.Set("User-Agent", config_.UserAgent);
  }
  auto res = http_->Do(std::move(req));
  if (!res) {
    return res.error();
  }
  return Answer{res->StatusCode, res->Header, std::string(http::BodyText(*res))};
}

// Hands out the nonce stored last, the least likely to have expired, and removes it, because a
// nonce is good for one request. When none is stored it asks the CA, after the lock has been
// released.
base::Result<std::string> Client::Nonce() {
  {
    std::lock_guard lock(mutex_);
    if (!nonces_.empty()) {
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
  }
  auto res = Get(directory_.NewNonce, true);
  if (!res) {
    return res.error();
  }
  std::string nonce(res->Header.Get("Replay-Nonce"));
  if (nonce.empty()) {
    return base::Errorf("acme: %s gave no nonce (status %d)", directory_.NewNonce, res->Status);
  }
  return nonce;
}

// Signs and sends a request and returns answers below 400; others become errors worded from the
// CA's problem document. With withJWK the key ID stays empty, which makes SignJWS put the public
// key in the header, as a new account needs. Otherwise the account URL names the key, and without
// one nothing is sent.
base::Result<Client::Answer> Client::Post(const std::string& url, const std::string& payload,
                                          bool withJWK) {
  auto u = http::Parse(url);
  if (!u) {
    return u.error();
  }
  std::string keyID;
  if (!withJWK) {
    std::lock_guard lock(mutex_);
    if (!config_.User.Registration || config_.User.Registration->URI.empty()) {
      return base::NewError("acme: the account is not registered");
    }
    keyID = config_.User.Registration->URI;
  }
  for (int attempt = 0;; attempt++) {
    auto nonce = Nonce();
    if (!nonce) {
      return nonce.error();
    }
    // Signed again for each attempt, since the nonce is part of the protected header.
    auto body = SignJWS(config_.User.Key, payload, url, *nonce, keyID);
    if (!body) {
      return body.error();
    }
    http::Request req;
    req.SetMethod("POST");
    req.SetURL(*u);
    req.Header.Set("Content-Type", "application/jose+json");
    if (!config_.UserAgent.empty()) {
      req.Header.Set("User-Agent", config_.UserAgent);
    }
    // The length has to be read before the next line moves the body away.
    req.ContentLength = int64_t(body->size());
    req.Body = std::make_shared<http::StringBody>(std::move(*body));
    auto res = http_->Do(std::move(req));
    if (!res) {
      return res.error();
    }
    // Error answers bring nonces too. After a refusal the fresh one goes to the back, where Nonce
    // takes from, so the next attempt uses it unless another thread is quicker. A full store drops
    // its oldest from the front.
    if (auto fresh = res->Header.Get("Replay-Nonce"); !fresh.empty()) {
      std::lock_guard lock(mutex_);
      if (nonces_.size() >= kMaxNonces) {
        nonces_.erase(nonces_.begin());
      }
      nonces_.emplace_back(fresh);
    }
    Answer a{res->StatusCode, res->Header, std::string(http::BodyText(*res))};
    if (a.Status < 400) {
      return a;
    }
    auto problem = ParseProblem(a.Body);
    if (!problem) {
      return base::Errorf("acme: %s answered %d", url, a.Status);
    }
    // A problem document may leave out the status, so the HTTP status is filled in for the
    // message.
    if (problem->Status == 0) {
      problem->Status = a.Status;
    }
    // Only a refused nonce is worth repeating. Attempts count from 0, so 20 retries make at most
    // 21 requests.
    if (problem->Type == std::string(kErrorPrefix) + "badNonce" && attempt < kBadNonceRetries) {
      Logf("acme: the CA refused a nonce, trying again with a fresh one");
      continue;
    }
    return base::NewError(ProblemText(*problem));
  }
}

base::Result<Registration> Client::Register(bool termsOfServiceAgreed) {
  // Starts as an object so that a registration without terms or e-mail is sent as {} and not as
  // null.
  Json payload = Json::object();
  if (termsOfServiceAgreed) {
    payload["termsOfServiceAgreed"] = true;
  }
  if (!config_.User.Email.empty()) {
    payload["contact"] = Json::array({"mailto:" + config_.User.Email});
  }
  Logf("acme: registering the account");
  auto res = Post(directory_.NewAccount, Dump(payload), true);
  if (!res) {
    return res.error();
  }
  auto account = ParseAccount(res->Body);
  if (!account) {
    return account.error();
  }
  // The CA accepted what was asked; a member its answer leaves out is what was sent.
  if (termsOfServiceAgreed) {
    account->TermsOfServiceAgreed = true;
  }
  if (account->Contact.empty() && !config_.User.Email.empty()) {
    account->Contact = {"mailto:" + config_.User.Email};
  }
  // The account URL comes in the Location header and not in the body. Later posts use it as their
  // key ID, so a registration without it is refused.
  Registration reg{std::move(*account), std::string(res->Header.Get("Location"))};
  if (reg.URI.empty()) {
    return base::NewError("acme: the CA gave no account URL");
  }
  // Stored only after everything has succeeded, so a failed call leaves an earlier registration in
  // place.
  std::lock_guard lock(mutex_);
  config_.User.Registration = reg;
  return reg;
}

// Proves control of one name: it reads the authorization, presents the answer to a challenge,
// tells the CA to look, polls for the verdict and cleans up. Once Present has been called,
// failures are kept in a result and the later steps are skipped, with no early return, so that
// CleanUp is reached after a failure too.
base::Status Client::SolveAuthorization(const std::string& url) {
  auto res = Post(url, "");
  if (!res) {
    return res.error();
  }
  auto authz = ParseAuthorization(res->Body);
  if (!authz) {
    return authz.error();
  }
  const std::string domain = authz->Identifier.Value;
  // A CA may reuse an earlier proof, and then no solver is needed.
  if (authz->Status == "valid") {
    Logf("acme: %s: the authorization is already valid", domain);
    return base::Ok();
  }
  if (authz->Status != "pending") {
    return base::Errorf("acme: the authorization of %q is %s", domain, authz->Status);
  }
  std::shared_ptr<ChallengeProvider> provider;
  // Points into the parsed authorization, which therefore has to stay unchanged to the end of the
  // method. The polling below parses into a variable of its own.
  const Challenge* chosen = nullptr;
  DNS01Options dnsOptions;
  {
    // The shared pointer is copied under the lock, so a solver that is replaced meanwhile stays
    // alive until this authorization is done.
    std::lock_guard lock(mutex_);
    // The first offered challenge with an installed solver is taken, so with several solvers the
    // CA's order decides.
    for (const auto& ch : authz->Challenges) {
      if (ch.Type == ChallengeHTTP01 && http01_) {
        provider = http01_;
      } else if (ch.Type == ChallengeTLSALPN01 && tlsalpn01_) {
        provider = tlsalpn01_;
      } else if (ch.Type == ChallengeDNS01 && dns01_) {
        provider = dns01_;
        dnsOptions = dns01Options_;
      }
      if (provider) {
        chosen = &ch;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    return base::Errorf("acme: no solver installed for the challenges offered for %q", domain);
  }
  const std::string keyAuth = KeyAuthorization(chosen->Token, thumbprint_);
  Logf("acme: %s: solving the %s challenge", domain, chosen->Type);
  base::Status result = provider->Present(domain, chosen->Token, keyAuth);
  if (!result) {
    result = base::Errorf("acme: presenting the %s challenge for %q: %v", chosen->Type, domain,
                          result.error());
  }
  const ChallengeTimeout timeout = provider->Timeout();
  // The record has to be visible before the CA is told to look, because a failed validation makes
  // the authorization invalid for good. This wait and the later one for the verdict each get the
  // full time-out, so with 60 s DNS-01 can wait about 120 s.
  if (result && chosen->Type == ChallengeDNS01) {
    const DNS01Record record = GetDNS01Record(domain, keyAuth);
    const auto deadline = Clock::now() + timeout.Timeout;
    std::string last = "not found";
    for (;;) {
      auto seen = dnsOptions.Check
                      ? dnsOptions.Check(record.FQDN, record.Value)
                      : CheckAuthoritativeServers(dnsOptions, record.FQDN, record.Value);
      if (seen && *seen) {
        break;
      }
      // A failed check is retried like a missing record. Its message is kept so that the time-out
      // error can say what was wrong last.
      last = seen ? "not found on every authoritative server" : seen.error().Message();
      // Gives up when the next look would come too late: with 60 s in all and an interval of 5 s,
      // a miss after 56 s ends the wait.
      if (Clock::now() + timeout.Interval > deadline) {
        result = base::Errorf("acme: time limit exceeded waiting for the TXT record %s of %q: %s",
                              record.FQDN, domain, last);
        break;
      }
      std::this_thread::sleep_for(timeout.Interval);
    }
  }
  if (result) {
    // An empty object asks the CA to start validating; an empty payload would only read the
    // challenge.
    auto ack = Post(chosen->URL, "{}");
    if (!ack) {
      result = ack.error();
    }
  }
  if (result) {
    const auto deadline = Clock::now() + timeout.Timeout;
    for (;;) {
      auto poll = Post(url, "");
      if (!poll) {
        result = poll.error();
        break;
      }
      auto now = ParseAuthorization(poll->Body);
      if (!now) {
        result = now.error();
        break;
      }
      if (now->Status == "valid") {
        Logf("acme: %s: the authorization is valid", domain);
        break;
      }
      if (now->Status == "invalid") {
        std::string why = "no reason given";
        for (const auto& ch : now->Challenges) {
          if (ch.Type == chosen->Type && ch.Error) {
            why = ProblemText(*ch.Error);
          }
        }
        // A CA may quote the key authorization it expected; it stays out of errors.
        for (size_t at; (at = why.find(keyAuth)) != std::string::npos;) {
          // The loop replaces each occurrence and ends because the replacement text does not
          // contain a key authorization itself.
          why.replace(at, keyAuth.size(), "<key authorization>");
        }
        result = base::Errorf("acme: the authorization of %q failed: %s", domain, why);
        break;
      }
      if (Clock::now() >= deadline) {
        result =
            base::Errorf("acme: time limit exceeded waiting for the authorization of %q", domain);
        break;
      }
      std::this_thread::sleep_for(NextWait(poll->Header, timeout.Interval, deadline));
    }
  }
  // A failed clean-up is only logged, since it does not change whether the name was proved.
  if (auto st = provider->CleanUp(domain, chosen->Token, keyAuth); !st) {
    Logf("acme: %s: cleaning up the %s challenge: %v", domain, chosen->Type, st.error());
  }
  return result;
}

base::Result<Order> Client::PollOrder(const std::string& url, const Order& first,
                                      const std::string& want, base::Duration timeout) {
  // Starts from the order already at hand, so one that has reached the wanted state costs no
  // request. "valid" is accepted for any wanted state because it lies beyond "ready".
  Order order = first;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (order.Status == want || order.Status == "valid") {
      return order;
    }
    if (order.Status == "invalid") {
      return base::Errorf("acme: the order failed: %s",
                          order.Error ? ProblemText(*order.Error) : "no reason given");
    }
    if (Clock::now() >= deadline) {
      return base::Errorf("acme: time limit exceeded waiting for the order to be %s (it is %s)",
                          want, order.Status);
    }
    auto res = Post(url, "");
    if (!res) {
      return res.error();
    }
    auto next = ParseOrder(res->Body);
    if (!next) {
      return next.error();
    }
    order = std::move(*next);
    // Sleeps only if the order has to be asked for again; a final state goes straight back to the
    // checks at the top. Without Retry-After the pause is half a second.
    if (order.Status != want && order.Status != "valid" && order.Status != "invalid") {
      std::this_thread::sleep_for(NextWait(res->Header, std::chrono::milliseconds(500), deadline));
    }
  }
}

base::Result<Resource> Client::Obtain(const ObtainRequest& request) {
  std::vector<std::string> names;
  // Drops empty and repeated names and keeps the order of first appearance: a, b, a becomes a, b.
  // The order matters, because the first name becomes the resource's domain and the CSR's common
  // name.
  for (const auto& d : request.Domains) {
    if (!d.empty() && std::find(names.begin(), names.end(), d) == names.end()) {
      names.push_back(d);
    }
  }
  if (names.empty()) {
    return base::NewError("acme: no domain to obtain a certificate for");
  }
  Logf("acme: obtaining a certificate for %v", names);
  Json identifiers = Json::array();
  for (const auto& n : names) {
    identifiers.push_back({{"type", "dns"}, {"value", n}});
  }
  auto created = Post(directory_.NewOrder, Dump(Json{{"identifiers", identifiers}}));
  if (!created) {
    return created.error();
  }
  // The order document does not carry its own URL, so without this header the order could not be
  // polled.
  const std::string orderURL(created->Header.Get("Location"));
  if (orderURL.empty()) {
    return base::NewError("acme: the CA gave no order URL");
  }
  auto order = ParseOrder(created->Body);
  if (!order) {
    return order.error();
  }
  // The names are proved one after another, and the first failure ends the whole request.
  for (const auto& authz : order->Authorizations) {
    if (auto st = SolveAuthorization(authz); !st) {
      return st.error();
    }
  }
  auto ready = PollOrder(orderURL, *order, "ready", config_.CertificateTimeout);
  if (!ready) {
    return ready.error();
  }

  PrivateKey key;
  // A key supplied by the caller is used again, so the new certificate fits where the old key is
  // installed. Otherwise each certificate gets a fresh key.
  if (!request.PrivateKey.empty()) {
    auto held = PrivateKey::FromPEM(request.PrivateKey);
    if (!held) {
      return held.error();
    }
    key = std::move(*held);
  } else {
    auto fresh = PrivateKey::Generate(config_.CertificateKeyType);
    if (!fresh) {
      return fresh.error();
    }
    key = std::move(*fresh);
  }
  auto csr = MakeCSR(key, names);
  if (!csr) {
    return csr.error();
  }
  Order finalized = *ready;
  if (ready->Status != "valid") {
    auto res = Post(ready->Finalize, Dump(Json{{"csr", Base64URL(*csr)}}));
    if (!res) {
      return res.error();
    }
    auto parsed = ParseOrder(res->Body);
    if (!parsed) {
      return parsed.error();
    }
    // The answer to finalizing may still say that the CA is working, so the order is polled until
    // it is valid and names the certificate.
    auto valid = PollOrder(orderURL, *parsed, "valid", config_.CertificateTimeout);
    if (!valid) {
      return valid.error();
    }
    finalized = std::move(*valid);
  }
  if (finalized.Certificate.empty()) {
    return base::NewError("acme: the valid order names no certificate");
  }
  auto download = Post(finalized.Certificate, "");
  if (!download) {
    return download.error();
  }
  auto chain = SplitPEMChain(download->Body);
  if (!chain) {
    return chain.error();
  }
  Resource r;
  r.Domain = names[0];
  r.CertURL = finalized.Certificate;
  r.CertStableURL = finalized.Certificate;
  // The chain starts with the leaf, so its second block is the issuer.
  if (chain->size() > 1) {
    r.IssuerCertificate = (*chain)[1];
  } else {
    // A CA that sends the leaf alone links its issuer.
    for (const auto& link : ParseLinks(download->Header.Values("Link"))) {
      if (link.Rel != "up") {
        continue;
      }
      auto up = http::Parse(finalized.Certificate);
      // The certificate's URL is the base for a relative link. If either URL does not parse, the
      // search for an issuer ends here.
      auto target = up ? http::Parse(link.URL) : up;
      if (!target) {
        break;
      }
      auto issuer = Post(up->ResolveReference(*target).String(), "");
      // The certificate has been issued by now, so failing to fetch the issuer is no error; the
      // resource is returned with an empty issuer.
      if (issuer) {
        if (auto pem = SplitPEMChain(issuer->Body)) {
          r.IssuerCertificate = (*pem)[0];
          chain->push_back((*pem)[0]);
        }
      }
      break;
    }
  }
  // A bundle holds the leaf followed by the rest of the chain; otherwise the leaf stands alone.
  r.Certificate = request.Bundle ? base::strings::Join(*chain, "") : (*chain)[0];
  auto keyPEM = key.PEM();
  if (!keyPEM) {
    return keyPEM.error();
  }
  r.PrivateKey = std::move(*keyPEM);
  Logf("acme: obtained the certificate for %v", names);
  return r;
}

// A renewal is a new order for the names found in the held certificate, so those names decide and
// not the stored domain.
base::Result<Resource> Client::Renew(const Resource& held, bool bundle) {
  auto names = CertificateNames(held.Certificate);
  if (!names) {
    return names.error();
  }
  ObtainRequest req{.Domains = std::move(*names), .Bundle = bundle};
  // The old key is kept if it can be parsed. An unreadable one is left out, and Obtain then makes
  // a new key, so the renewal does not fail over it.
  if (!held.PrivateKey.empty() && PrivateKey::FromPEM(held.PrivateKey)) {
    req.PrivateKey = held.PrivateKey;
  }
  Logf("acme: renewing the certificate for %s", held.Domain);
  auto r = Obtain(req);
  // Obtain sets the domain to the first name in the certificate, so the held one is put back to
  // keep the resource under the name it had.
  if (r && !held.Domain.empty()) {
    r->Domain = held.Domain;
  }
  return r;
}

}  // namespace clients::acme
