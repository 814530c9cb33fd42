/*
 * Makes self-signed certificates for a server and a client and turns PEM pairs into gRPC
 * credentials for mutual TLS. CredentialsInitializer::Do generates one pair per role and spreads
 * them over two stores: each store gets both certificates, but only one private key, the server's
 * in the cluster store and the client's in the platform store. NewGRPCCredentials later takes a
 * side's own pair and the certificate it is to trust. There is no separate authority: each
 * certificate is its own root.
 */
#include "pkg/api/mtls/mtls.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "korvane/tls/generate/generate.h"
#include "platform/base/fmt.h"

namespace quorvessa::mtls {

namespace {

using korvane::tls::generate::AddExtension;
using korvane::tls::generate::BioText;
using korvane::tls::generate::OpenSSLError;

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BNPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The texts are OpenSSL's names for the extended key usages. A value outside the two roles gets
// the usage that permits every purpose.
const char* extKeyUsage(CertRole role) {
  switch (role) {
    case CertRole::kServer:
      return "serverAuth";
    case CertRole::kClient:
      return "clientAuth";
  }
  return "anyExtendedKeyUsage";
}

// The certificate carries the public half of `key` and is signed with `key` itself, which makes it
// self-signed.
base::Result<std::string> signedCertificate(const CertConfig& config, EVP_PKEY* key) {
  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) {
    return base::Errorf("unable to generate serial number: %v", OpenSSLError("random source"));
  }
  // The bytes are read as an unsigned number, so the serial is never negative. With its top bit
  // set it takes 17 bytes when encoded, within the 20 that X.509 allows.
  BNPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr), &BN_free);
  X509Ptr cert(X509_new(), &X509_free);
  auto seconds = [](std::chrono::sys_seconds t) {
    return static_cast<time_t>(t.time_since_epoch().count());
  };
  // The chain stops at the first failure, so `serial` and `cert` are known to be non-null before
  // they are used. Version 3 is needed because earlier versions have no extensions. The issuer is
  // copied from the subject, and both stay empty.
  bool ok = serial && cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), seconds(config.StartDate)) &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), seconds(config.EndDate)) &&
            X509_set_pubkey(cert.get(), key) == 1;
  if (!ok) {
    return base::Errorf("unable to create a certificate: %v", OpenSSLError("certificate fields"));
  }
  std::string names;
  for (const auto& n : config.DNSNames) {
    // Builds OpenSSL's list form: the names a and b give "DNS:a,DNS:b".
    names += (names.empty() ? "DNS:" : ",DNS:") + n;
  }
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, extKeyUsage(config.Role)},
      {NID_basic_constraints, "critical,CA:FALSE"},
  };
  if (!names.empty()) {
    // The subject is empty: the names are the certificate's identity.
    extensions.emplace_back(NID_subject_alt_name, "critical," + names);
  }
  for (const auto& [nid, value] : extensions) {
    if (auto st = AddExtension(cert.get(), nid, value); !st) {
      return base::Errorf("unable to create a certificate: %v", st.error());
    }
  }
  // Must stay after the last field and extension, since the signature covers them all. X509_sign
  // returns the signature's length, so zero or less means failure.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    return base::Errorf("unable to create a certificate: %v", OpenSSLError("signing"));
  }
  Bio out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
    return base::Errorf("unable to create a certificate: %v", OpenSSLError("encoding"));
  }
  return BioText(out.get());
}

// Whether `pem` holds at least one certificate.
bool holdsCertificate(const std::string& pem) {
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  // Only the first certificate in the text is parsed; whatever follows it is not looked at.
  X509Ptr cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  // A failed parse leaves entries in OpenSSL's error queue for this thread; without clearing them,
  // a later OpenSSL call could seem to have failed for this reason.
  ERR_clear_error();
  return cert != nullptr;
}

// Whether the key and the certificate are a pair.
base::Status loadKeyPair(const std::string& certPEM, const std::string& keyPEM) {
  Bio certIn(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())), &BIO_free);
  X509Ptr cert(certIn ? PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr) : nullptr,
               &X509_free);
  if (!cert) {
    return OpenSSLError("tls: failed to find any PEM data in certificate input");
  }
  Bio keyIn(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())), &BIO_free);
  KeyPtr key(keyIn ? PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr) : nullptr,
             &EVP_PKEY_free);
  if (!key) {
    return OpenSSLError("tls: failed to find any PEM data in key input");
  }
  // Compares the public key in the certificate with that of the private key, which catches a key
  // and a certificate taken from different pairs.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return OpenSSLError("tls: private key does not match public key");
  }
  return base::Ok();
}

}  // namespace

base::Result<PEMPair> GenerateCertificate(const CertConfig& config) {
  KeyPtr key(EVP_RSA_gen(4096), &EVP_PKEY_free);
  if (!key) {
    return base::Errorf("unable to generate private key for root CA: %v", OpenSSLError("rsa"));
  }
  auto cert = signedCertificate(config, key.get());
  if (!cert) {
    return cert.error();
  }
  Bio keyOut(BIO_new(BIO_s_mem()), &BIO_free);
  // The traditional form of an RSA key is PKCS#1, headed BEGIN RSA PRIVATE KEY. No cipher is
  // passed, so the key text is not encrypted and must be handled as a secret.
  if (!keyOut || PEM_write_bio_PrivateKey_traditional(keyOut.get(), key.get(), nullptr, nullptr, 0,
                                                      nullptr, nullptr) != 1) {
    return base::Errorf("unable to generate private key for root CA: %v",
                        OpenSSLError("key encoding"));
  }
  return PEMPair{std::move(*cert), BioText(keyOut.get())};
}

base::Result<GRPCCredentials> NewGRPCCredentials(const GRPCCredentialsConfig& config) {
  // Both PEM checks come first because the gRPC factory functions below have no error result
  // through which to explain bad input.
  if (auto st = loadKeyPair(config.Cert, config.Key); !st) {
    return st.error();
  }
  if (!holdsCertificate(config.TrustedCert)) {
    return base::NewError("unable to trust client certificate");
  }
  GRPCCredentials out;
  if (config.Type == CredentialType::kServer) {
    // A client that shows no certificate, or one that does not verify against TrustedCert, is
    // refused in the handshake.
    grpc::SslServerCredentialsOptions o(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    o.pem_root_certs = config.TrustedCert;
    // The order matters: gRPC's pair takes the private key first and the certificate second, and
    // both are plain strings, so a swap would still compile.
    o.pem_key_cert_pairs.push_back({config.Key, config.Cert});
    out.server = grpc::SslServerCredentials(o);
    return out;
  }
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = config.TrustedCert;
  o.pem_private_key = config.Key;
  o.pem_cert_chain = config.Cert;
  out.client = grpc::SslCredentials(o);
  return out;
}

void GRPCCredentials::Apply(grpc::ChannelArguments& args) const {
  // Does nothing for server credentials, where `client` is unset. For a client, the server's
  // certificate is checked against kServerName instead of the address dialled; this is the name Do
  // puts into the certificates.
  if (client) {
    args.SetSslTargetNameOverride(std::string(kServerName));
  }
}

// An empty `generate` selects GenerateCertificate. Both stores must be non-null, since Do
// dereferences them.
CredentialsInitializer::CredentialsInitializer(std::shared_ptr<ByteStore> platformStore,
                                               std::shared_ptr<ByteStore> clusterStore,
                                               CertificateGenerator generate)
    : platformStore_(std::move(platformStore)),
      clusterStore_(std::move(clusterStore)),
      generateCertificate_(generate ? std::move(generate) : GenerateCertificate) {}

// Generates both pairs before storing anything, so a failed generation leaves the stores
// untouched. Storing ends at the first error, and the caller then gets that error and no IDs.
base::Result<InitializationResult> CredentialsInitializer::Do(const base::Context& ctx) {
  using namespace std::chrono;
  CertConfig config;
  config.Role = CertRole::kServer;
  // Validity starts an hour in the past, so a peer whose clock runs somewhat behind still accepts
  // a new certificate. For example, 12:00:00.7 becomes 11:00:00.
  config.StartDate = floor<seconds>(system_clock::now()) - hours(1);
  config.EndDate = sys_days(year(9999) / January / 1);
  config.DNSNames = {std::string(kServerName)};
  auto server = generateCertificate_(config);
  if (!server) {
    return base::Errorf("unable to generate server credential: %v", server.error());
  }
  // Only the role changes: the client's certificate gets the same dates and DNS name as the
  // server's, but a key of its own.
  config.Role = CertRole::kClient;
  auto client = generateCertificate_(config);
  if (!client) {
    return base::Errorf("unable to generate client credential: %v", client.error());
  }

  InitializationResult r;
  // `data` and `id` are references into the generated pairs and into `r`, which outlive the loop.
  // Assigning through `id` therefore fills the result directly, even though the steps themselves
  // are const.
  struct Step {
    ByteStore& store;
    const char* item;
    const std::string& data;
    std::string& id;
    const char* failure;
  };
  const Step steps[] = {
      {*clusterStore_, "server.key", server->Key, r.Cluster.ServerKeyID,
       "unable to store server key in cluster store: %v"},
      {*clusterStore_, "server.cert", server->Cert, r.Cluster.ServerCertID,
       "unable to store server cert in cluster store: %v"},
      {*clusterStore_, "client.cert", client->Cert, r.Cluster.ClientCertID,
       "unable to store client cert in cluster store: %v"},
      {*platformStore_, "client.key", client->Key, r.Platform.ClientKeyID,
       "unable to store client key in platform store: %v"},
      {*platformStore_, "client.cert", client->Cert, r.Platform.ClientCertID,
       "unable to store client cert in platform store: %v"},
      {*platformStore_, "server.cert", server->Cert, r.Platform.ServerCertID,
       "unable to store server cert in platform store: %v"},
  };
  for (const Step& s : steps) {
    auto id = s.store.StoreBytes(ctx, s.item, s.data);
    if (!id) {
      return base::Errorf(s.failure, id.error());
    }
    s.id = std::move(*id);
  }
  return r;
}

}  // namespace quorvessa::mtls
