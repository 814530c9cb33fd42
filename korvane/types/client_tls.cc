#include "korvane/types/client_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "korvane/log/log.h"
#include "platform/base/file.h"

namespace korvane::types {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Bio MemBio(std::string_view pem) {
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
}

std::string ToPEM(X509* cert) {
  Bio out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(out.get(), cert);
  char* data;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Every certificate of a PEM text, re-encoded; blocks that are not certificates are skipped.
std::vector<std::string> ParseCertificates(std::string_view pem) {
  std::vector<std::string> certs;
  Bio in = MemBio(pem);
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
      break;
    }
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len), &X509_free);
      if (cert) {
        certs.push_back(ToPEM(cert.get()));
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return certs;
}

base::Status LoadKeyPair(std::string_view certPEM, std::string_view keyPEM, TLSClientConfig& out) {
  auto certs = ParseCertificates(certPEM);
  if (certs.empty()) {
    return base::Errorf("tls: failed to find any PEM data in certificate input");
  }
  Bio keyIn = MemBio(keyPEM);
  KeyPtr key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  ERR_clear_error();
  if (!key) {
    return base::Errorf("tls: failed to find any PEM data in key input");
  }
  Bio leafIn = MemBio(certs[0]);
  X509Ptr leaf(PEM_read_bio_X509(leafIn.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!leaf || X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Errorf("tls: private key does not match public key");
  }
  Bio keyOut(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(keyOut.get(), &data);
  out.PrivateKey.assign(data, static_cast<size_t>(n));
  out.CertificateChain.clear();
  for (const auto& c : certs) {
    out.CertificateChain += c;
  }
  return base::Ok();
}

}  // namespace

base::Result<TLSClientConfig> ClientTLS::CreateTLSConfig() const {
  TLSClientConfig config;
  if (!CA.empty()) {
    std::string pem = CA;
    if (tls::NamesFile(CA)) {
      auto content = base::ReadFile(CA);
      if (!content) {
        return base::Errorf("failed to read CA. %s", content.error().Message());
      }
      pem = *content;
    }
    auto certs = ParseCertificates(pem);
    if (certs.empty()) {
      return base::Errorf("failed to parse CA");
    }
    for (const auto& c : certs) {
      config.RootCAs += c;
    }
  }
  if (!InsecureSkipVerify && (Cert.empty() || Key.empty())) {
    return base::Errorf(
        "TLS Certificate or Key file must be set when TLS configuration is created");
  }
  if (!Cert.empty() && !Key.empty()) {
    bool certFile = tls::NamesFile(Cert);
    bool keyFile = tls::NamesFile(Key);
    std::string certPEM = Cert;
    std::string keyPEM = Key;
    if (!certFile && keyFile) {
      return base::Errorf("TLS key is a file, but tls cert is not");
    }
    if (certFile && !keyFile) {
      return base::Errorf("tls cert is a file, but tls key is not");
    }
    if (certFile && keyFile) {
      auto c = base::ReadFile(Cert);
      if (!c) {
        return base::Errorf("failed to load TLS keypair: %v", c.error());
      }
      auto k = base::ReadFile(Key);
      if (!k) {
        return base::Errorf("failed to load TLS keypair: %v", k.error());
      }
      certPEM = *c;
      keyPEM = *k;
    }
    if (auto status = LoadKeyPair(certPEM, keyPEM, config); !status) {
      return base::Errorf("failed to load TLS keypair: %v", status.error());
    }
  }
  config.InsecureSkipVerify = InsecureSkipVerify;
  return config;
}

base::Result<http::TLSClientConfig> CreateHTTPTLSConfig(const ClientTLS& tls) {
  auto checked = tls.CreateTLSConfig();
  if (!checked) {
    return checked.error();
  }
  http::TLSClientConfig out;
  if (!checked->RootCAs.empty()) {
    auto pool = std::make_shared<http::CertPool>();
    pool->AppendCertsFromPEM(checked->RootCAs);
    out.RootCAs = std::move(pool);
  }
  if (!checked->CertificateChain.empty()) {
    out.Certificates.push_back({checked->CertificateChain, checked->PrivateKey});
  }
  out.InsecureSkipVerify = checked->InsecureSkipVerify;
  return out;
}

base::Result<std::optional<TLSClientConfig>> CreateTLSConfig(const std::optional<ClientTLS>& c) {
  if (!c) {
    log::Warnf("clientTLS is nil");
    return std::optional<TLSClientConfig>();
  }
  auto config = c->CreateTLSConfig();
  if (!config) {
    return config.error();
  }
  return std::optional<TLSClientConfig>(std::move(*config));
}

}  // namespace korvane::types
