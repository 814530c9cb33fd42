// The ACME client (RFC 8555): made from a directory URL and a user, it registers the user's
// account and obtains and renews certificates through the installed challenge solvers. Its
// calls block; run them from control-path threads, never from a worker.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/acme/challenge.h"
#include "platform/clients/acme/keys.h"
#include "platform/clients/acme/messages.h"

namespace http {
class Client;
}

namespace clients::acme {

// Extra trusted roots for the CA's HTTPS certificate (a test CA, a private CA): PEM files,
// separated by ":", trusted besides the system's roots. Nothing turns verification off.
inline constexpr const char* kCACertificatesEnv = "KORVANE_ACME_CA_CERTIFICATES";

// The account as registered: the CA's account object and its URL.
struct Registration {
  Account Body;
  std::string URI;
};

struct User {
  std::string Email;
  std::optional<acme::Registration> Registration;  // absent until registered
  PrivateKey Key;                                  // the account key: RSA
};

struct Config {
  std::string CADirURL;
  acme::User User;
  std::string UserAgent;
  // Null: DefaultHTTPClient(). Answers are read up to a limit whatever the client allows.
  std::shared_ptr<const http::Client> HTTPClient;
  KeyType CertificateKeyType = KeyType::RSA4096;
  // How long finalizing may take until the certificate is ready.
  base::Duration CertificateTimeout = std::chrono::seconds(30);
};

struct ObtainRequest {
  std::vector<std::string> Domains;  // the first is the common name
  bool Bundle = true;                // the certificate PEM holds the issuer after the leaf
  // The certificate's key in PEM; empty: a new key of the configured type.
  std::string PrivateKey;
};

// An obtained certificate.
struct Resource {
  std::string Domain;  // the first name
  std::string CertURL;
  std::string CertStableURL;
  std::string PrivateKey;         // PEM
  std::string Certificate;        // PEM: the leaf, then the issuer when bundled
  std::string IssuerCertificate;  // PEM
};

// The HTTP client made for the CA: the system's roots and the files of kCACertificatesEnv.
base::Result<std::shared_ptr<const http::Client>> DefaultHTTPClient();

class Client {
 public:
  // Reads the directory.
  static base::Result<std::unique_ptr<Client>> New(Config config);
  ~Client();

  // Creates the account, with the terms of service agreed when asked and the e-mail as a
  // "mailto:" contact; the client keeps the registration for its later requests.
  base::Result<Registration> Register(bool termsOfServiceAgreed);

  // Installs the solver of one challenge type (replacing an earlier one).
  void SetHTTP01Provider(std::shared_ptr<ChallengeProvider> provider);
  void SetTLSALPN01Provider(std::shared_ptr<ChallengeProvider> provider);
  void SetDNS01Provider(std::shared_ptr<ChallengeProvider> provider, DNS01Options options = {});

  // An order for the names, its authorizations solved, finalized and downloaded.
  base::Result<Resource> Obtain(const ObtainRequest& request);
  // Obtains again for the names of the held certificate, with its key when that parses.
  base::Result<Resource> Renew(const Resource& held, bool bundle = true);

  const Directory& GetDirectory() const { return directory_; }
  std::optional<Registration> GetRegistration() const;

 private:
  struct Answer;
  Client() = default;

  base::Result<Answer> Get(const std::string& url, bool head = false) const;
  // A signed POST; an empty payload is a POST-as-GET.
  base::Result<Answer> Post(const std::string& url, const std::string& payload,
                            bool withJWK = false);
  base::Result<std::string> Nonce();
  base::Status SolveAuthorization(const std::string& url);
  base::Result<Order> PollOrder(const std::string& url, const Order& first, const std::string& want,
                                base::Duration timeout);

  Config config_;
  std::shared_ptr<const http::Client> http_;
  Directory directory_;
  std::string thumbprint_;
  mutable std::mutex mutex_;  // guards nonces_, the registration and the solvers
  std::vector<std::string> nonces_;
  std::shared_ptr<ChallengeProvider> http01_, tlsalpn01_, dns01_;
  DNS01Options dns01Options_;
};

}  // namespace clients::acme
