/*
 * Builds and reads X.509 objects with OpenSSL: a self-signed root, node certificates signed
 * directly under it, requests and revocation lists. Callers pass PEM text (or DER for conversion);
 * inside, it is parsed into owning pointers, worked on and written back. A certificate starts in
 * NewCert with key, serial and dates, then gets its names, then its extensions, and is signed last
 * because the signature covers everything before it. OpenSSL failures go through Fail, which also
 * empties the thread's error queue, while a refused signing request carries kInvalidArgument.
 * Authority wraps the signing with a CA key that is put in and taken out under a mutex.
 */
#include "platform/orchestrator/ca.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/orchestrator/netaddr.h"
#include "platform/orchestrator/status.h"

namespace qvorch {

namespace {

// Turns an OpenSSL free function into a stateless deleter, so the pointers below cost no more than
// raw ones. F must return void, which is why Bio uses BIO_free_all: BIO_free returns an int and
// would not match.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ, X509_REQ_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX, X509_STORE_CTX_free>>;
using CRLPtr = std::unique_ptr<X509_CRL, Free<X509_CRL, X509_CRL_free>>;
using RevokedPtr = std::unique_ptr<X509_REVOKED, Free<X509_REVOKED, X509_REVOKED_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Free<ASN1_TIME, ASN1_TIME_free>>;

// OpenSSL's reason for the last failure, for error texts; the queue is cleared.
std::string SSLError() {
  // Takes the newest entry of this thread's queue and drops the older ones. Clearing matters
  // because an entry left behind could be reported as the reason for a later, unrelated failure.
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) {
    return "unknown error";
  }
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Call it straight after the failing OpenSSL call: another OpenSSL call in between could change
// the queue the reason is read from.
base::Error Fail(std::string_view what) { return base::Errorf("%s: %s", what, SSLError()); }

// The BIO reads the caller's bytes in place without copying, so the text must outlive it. The
// length is passed explicitly, so no terminating zero is needed.
Bio MemBio(std::string_view s) {
  return Bio(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  // BIO_get_mem_data hands out a pointer into the BIO's own buffer. The text is copied here
  // because that buffer goes away with the BIO when the caller returns.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

base::Result<KeyPtr> ReadKey(std::string_view pem) {
  KeyPtr key(PEM_read_bio_PrivateKey(MemBio(pem).get(), nullptr, nullptr, nullptr));
  if (!key) {
    return Fail("unable to read the private key");
  }
  return key;
}

base::Result<X509Ptr> ReadCert(std::string_view pem) {
  X509Ptr cert(PEM_read_bio_X509(MemBio(pem).get(), nullptr, nullptr, nullptr));
  if (!cert) {
    return Fail("unable to read the certificate");
  }
  return cert;
}

// No cipher is passed, so the key is written as unencrypted PEM; protecting the text is up to
// whoever holds it.
base::Result<std::string> KeyText(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("unable to write the private key");
  }
  return BioText(b.get());
}

base::Result<std::string> CertText(X509* cert) {
  Bio b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(b.get(), cert) != 1) {
    return Fail("unable to write the certificate");
  }
  return BioText(b.get());
}

// The key type is checked first because an RSA key has no "group" parameter. OpenSSL reports the
// curve under its own name: a P-256 key gives "prime256v1" and passes, a P-384 key gives
// "secp384r1" and does not.
bool IsP256(EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "EC")) {
    return false;
  }
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) != 1) {
    return false;
  }
  return std::string_view(group, len) == "prime256v1";
}

base::Status AddName(X509_NAME* name, const char* field, std::string_view value) {
  // The -1 appends the entry and the 0 starts a new name component, so the order of the AddName
  // calls is the order of the subject. The value goes in by length and is read as UTF-8.
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return Fail("unable to set the certificate's subject");
  }
  return base::Ok();
}

// Makes the extension from OpenSSL's configuration syntax, where a leading "critical," sets the
// critical flag. The certificate must already have its public key, because the value "hash" is
// computed from it; for a self-signed certificate, issuer and cert are the same object.
base::Status AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) {
    return Fail("unable to make a certificate extension");
  }
  // X509_add_ext stores a copy, so the extension made here is freed whether or not the call
  // succeeds.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) {
    return Fail("unable to add a certificate extension");
  }
  return base::Ok();
}

// A fresh certificate with a random positive 128-bit serial and the given validity.
base::Result<X509Ptr> NewCert(EVP_PKEY* key, base::Time now, base::Duration validity) {
  X509Ptr cert(X509_new());
  unsigned char serial[16];
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      RAND_bytes(serial, sizeof serial) != 1) {
    return Fail("unable to make a certificate");
  }
  // ASN.1 integers are signed, so the top bit is cleared to keep the serial positive. With the
  // next line, a first byte of 0x80 becomes 0x01 and 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;  // never zero, never shorter than 16 bytes
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Writes the number into the certificate's own serial field. The result is kept in ok so that bn
  // is freed before the checks below can return.
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // The start lies one hour back so that a machine whose clock runs slightly behind accepts the
  // certificate at once. The end counts from now, so the whole life is validity plus one hour.
  time_t start = static_cast<time_t>(base::Unix(now - std::chrono::hours(1)));
  time_t end = static_cast<time_t>(base::Unix(now + validity));
  if (!ok || ASN1_TIME_set(X509_getm_notBefore(cert.get()), start) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), end) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return Fail("unable to make a certificate");
  }
  return cert;
}

// An unreadable time gives a default base::Time, not an error. ASN.1 times are in UTC, hence
// timegm; mktime would shift the result by the local time zone.
base::Time FromASN1(const ASN1_TIME* t) {
  struct tm tm = {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) {
    return base::Time{};
  }
  return base::UnixTime(timegm(&tm));
}

// Returns the first entry of that kind as UTF-8. A missing entry, one that cannot be converted and
// an empty one all give "", so callers cannot tell them apart.
std::string NameField(X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) {
    return "";
  }
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) {
    return "";
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  // ASN1_STRING_to_UTF8 allocated this buffer, while the entry itself still belongs to the
  // certificate and must not be freed.
  OPENSSL_free(utf8);
  return out;
}

base::Error Invalid(std::string message) {
  return StatusError(Code::kInvalidArgument, std::move(message));
}

}  // namespace

// Any value other than MANAGER maps to the worker name, so an unexpected role never yields the
// manager's OU.
std::string_view RoleName(v1::NodeRole role) {
  return role == v1::MANAGER ? kManagerOU : kWorkerOU;
}

// The strict inverse of RoleName: an unknown name gives nullopt instead of falling back to worker.
// PeerCheck on the cluster port relies on this to turn away certificates with a foreign OU.
std::optional<v1::NodeRole> RoleFromName(std::string_view name) {
  if (name == kManagerOU) {
    return v1::MANAGER;
  }
  if (name == kWorkerOU) {
    return v1::WORKER;
  }
  return std::nullopt;
}

base::Result<RootCA> NewRootCA(std::string_view clusterID, base::Time now) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    return Fail("unable to make the root key");
  }
  auto cert = NewCert(key.get(), now, kRootValidity);
  if (!cert) {
    return cert.error();
  }
  X509* c = cert->get();
  X509_NAME* name = X509_get_subject_name(c);
  if (auto st = AddName(name, "O", clusterID); !st) {
    return st.error();
  }
  if (auto st = AddName(name, "CN", kRootCommonName); !st) {
    return st.error();
  }
  // The name is copied, so this must follow both AddName calls; issuer and subject being equal is
  // what makes this a self-signed root.
  if (X509_set_issuer_name(c, name) != 1) {
    return Fail("unable to make the root certificate");
  }
  // pathlen:0 lets the root sign end certificates but no further CA below it. The subject key
  // identifier is needed later: the node certificates copy it as their authority key identifier.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto st = AddExt(c, c, nid, value); !st) {
      return st.error();
    }
  }
  // X509_sign returns the signature's length, so failure is zero or less. Nothing in the
  // certificate may change after this point, or the signature no longer fits.
  if (X509_sign(c, key.get(), EVP_sha256()) <= 0) {
    return Fail("unable to sign the root certificate");
  }
  RootCA ca;
  auto certText = CertText(c);
  auto keyText = KeyText(key.get());
  if (!certText) {
    return certText.error();
  }
  if (!keyText) {
    return keyText.error();
  }
  ca.CertPEM = std::move(*certText);
  ca.KeyPEM = std::move(*keyText);
  return ca;
}

base::Result<std::string> NewPrivateKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    return Fail("unable to make a private key");
  }
  return KeyText(key.get());
}

base::Result<std::string> NewCertificateRequest(std::string_view keyPEM) {
  auto key = ReadKey(keyPEM);
  if (!key) {
    return key.error();
  }
  ReqPtr req(X509_REQ_new());
  // Version 0 is the encoding of PKCS #10 version 1. Only the public half of the key goes into the
  // request, and signing with the private half lets SignNodeCertificate check that the sender
  // holds it.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key->get()) != 1 ||
      X509_REQ_sign(req.get(), key->get(), EVP_sha256()) <= 0) {
    return Fail("unable to make a certificate request");
  }
  Bio b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509_REQ(b.get(), req.get()) != 1) {
    return Fail("unable to write the certificate request");
  }
  return BioText(b.get());
}

base::Result<KeyAndRequest> NewKeyAndRequest() {
  auto key = NewPrivateKey();
  if (!key) {
    return key.error();
  }
  auto csr = NewCertificateRequest(*key);
  if (!csr) {
    return csr.error();
  }
  return KeyAndRequest{std::move(*key), std::move(*csr)};
}

// Checks the request and the names first, so that the sender's mistakes come back as
// kInvalidArgument, and only then loads the CA. From the request it takes the public key alone;
// the names come from spec.
base::Result<std::string> SignNodeCertificate(const RootCA& ca, std::string_view csrPEM,
                                              const NodeCertificateSpec& spec) {
  ReqPtr req(PEM_read_bio_X509_REQ(MemBio(csrPEM).get(), nullptr, nullptr, nullptr));
  if (!req) {
    ERR_clear_error();
    return Invalid("the certificate request is not a PEM certificate request");
  }
  KeyPtr pub(X509_REQ_get_pubkey(req.get()));
  if (!pub || !IsP256(pub.get())) {
    // The refusals clear the queue themselves because their messages do not go through Fail, which
    // would otherwise do it.
    ERR_clear_error();
    return Invalid("the certificate request must be for an ECDSA P-256 key");
  }
  // The request is checked against the key it carries: a valid signature proves that its maker had
  // the matching private key.
  if (X509_REQ_verify(req.get(), pub.get()) != 1) {
    ERR_clear_error();
    return Invalid("the certificate request's signature does not verify");
  }
  bool manager = spec.Role == v1::MANAGER;
  // Both name checks apply to managers only. A worker's IP and DNSName are left out of its
  // certificate, so a malformed value there is not refused. The buffer is sized for IPv6, the
  // larger of the two address forms.
  if (manager && !spec.IP.empty()) {
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, spec.IP.c_str(), buf) != 1 &&
        inet_pton(AF_INET6, spec.IP.c_str(), buf) != 1) {
      return Invalid(base::Sprintf("%q is not an IP address", spec.IP));
    }
  }
  if (manager && !spec.DNSName.empty() && !ValidHostName(spec.DNSName)) {
    return Invalid(base::Sprintf("%q is not a host name", spec.DNSName));
  }
  auto caCert = ReadCert(ca.CertPEM);
  if (!caCert) {
    return caCert.error();
  }
  auto caKey = ReadKey(ca.KeyPEM);
  if (!caKey) {
    return caKey.error();
  }
  // The new certificate is made for the request's key and not the CA's; the CA key comes in only
  // at X509_sign.
  auto cert = NewCert(pub.get(), spec.Now, spec.Validity);
  if (!cert) {
    return cert.error();
  }
  X509* c = cert->get();
  X509_NAME* name = X509_get_subject_name(c);
  for (auto [field, value] :
       {std::pair{"O", std::string_view(spec.ClusterID)}, std::pair{"OU", RoleName(spec.Role)},
        std::pair{"CN", std::string_view(spec.NodeID)}}) {
    if (auto st = AddName(name, field, value); !st) {
      return st.error();
    }
  }
  if (X509_set_issuer_name(c, X509_get_subject_name(caCert->get())) != 1) {
    return Fail("unable to make the node certificate");
  }
  std::string san = base::Sprintf("DNS:%s,DNS:%s", RoleName(spec.Role), spec.NodeID);
  if (manager && !spec.IP.empty()) {
    san += ",IP:" + spec.IP;
  }
  if (manager && !spec.DNSName.empty()) {
    san += ",DNS:" + spec.DNSName;
  }
  // One certificate serves both ends: etcd and the cluster port use it as server and client.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature")},
                            std::pair{NID_ext_key_usage, std::string("serverAuth,clientAuth")},
                            std::pair{NID_subject_key_identifier, std::string("hash")},
                            std::pair{NID_authority_key_identifier, std::string("keyid:always")},
                            std::pair{NID_subject_alt_name, san}}) {
    // The CA certificate is passed as issuer because "keyid:always" copies its subject key
    // identifier and fails when it has none.
    if (auto st = AddExt(c, caCert->get(), nid, value); !st) {
      return st.error();
    }
  }
  if (X509_sign(c, caKey->get(), EVP_sha256()) <= 0) {
    return Fail("unable to sign the node certificate");
  }
  return CertText(c);
}

// Builds the whole list afresh from the serials on each call. No serials give a signed list that
// names nobody, and one bad serial fails the whole call instead of being skipped.
base::Result<std::string> RevocationList(std::string_view caPEM, std::string_view keyPEM,
                                         const std::vector<std::string>& serials, base::Time now) {
  auto ca = ReadCert(caPEM);
  if (!ca) {
    return ca.error();
  }
  auto key = ReadKey(keyPEM);
  if (!key) {
    return key.error();
  }
  CRLPtr crl(X509_CRL_new());
  // This one time serves as the list's issue date and as the revocation date of each entry, so an
  // entry does not tell when its certificate was really revoked.
  TimePtr at(ASN1_TIME_set(nullptr, static_cast<time_t>(base::Unix(now))));
  // Version 1 is the encoding of a version 2 list.
  if (!crl || !at || X509_CRL_set_version(crl.get(), 1) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca->get())) != 1 ||
      X509_CRL_set1_lastUpdate(crl.get(), at.get()) != 1) {
    return Fail("unable to make the revocation list");
  }
  for (const auto& serial : serials) {
    BIGNUM* bn = nullptr;
    // BN_hex2bn stops at the first character that is not hex and returns how many it used. "12zz"
    // gives 2 against a length of 4 and is refused; without the comparison it would pass as serial
    // 12.
    if (serial.empty() || BN_hex2bn(&bn, serial.c_str()) != static_cast<int>(serial.size())) {
      BN_free(bn);
      return StatusError(Code::kInvalidArgument,
                         base::Sprintf("%q is not a certificate serial", serial));
    }
    RevokedPtr r(X509_REVOKED_new());
    ASN1_INTEGER* n = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    bool ok = r && n != nullptr && X509_REVOKED_set_serialNumber(r.get(), n) == 1 &&
              X509_REVOKED_set_revocationDate(r.get(), at.get()) == 1;
    // The entry took its own copy of the number, so this one is freed on success and failure
    // alike.
    ASN1_INTEGER_free(n);
    if (!ok || X509_CRL_add0_revoked(crl.get(), r.get()) != 1) {
      return Fail("unable to make the revocation list");
    }
    // Released only after the add succeeded; on the failure path above, r still owns the entry and
    // frees it.
    r.release();  // the list owns it now
  }
  // Sorting reorders the entries by serial, so it has to come before the signature that covers
  // them.
  if (X509_CRL_sort(crl.get()) != 1 || X509_CRL_sign(crl.get(), key->get(), EVP_sha256()) <= 0) {
    return Fail("unable to sign the revocation list");
  }
  Bio b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509_CRL(b.get(), crl.get()) != 1) {
    return Fail("unable to write the revocation list");
  }
  return BioText(b.get());
}

// Fails only when the PEM cannot be read. Fields that are absent or cannot be decoded keep empty
// or default values, so callers check those they depend on, as PeerCheck does with the common name
// and OU.
base::Result<CertificateInfo> ParseCertificate(std::string_view pem) {
  auto cert = ReadCert(pem);
  if (!cert) {
    return cert.error();
  }
  X509* c = cert->get();
  CertificateInfo info;
  X509_NAME* subject = X509_get_subject_name(c);
  info.CommonName = NameField(subject, NID_commonName);
  info.OrganizationalUnit = NameField(subject, NID_organizationalUnitName);
  info.Organization = NameField(subject, NID_organizationName);
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr);
  if (char* hex = bn != nullptr ? BN_bn2hex(bn) : nullptr) {
    // BN_bn2hex writes upper case, and the lower-case form is what CertificateInfo promises.
    // RevocationList accepts this text as it is.
    info.Serial = base::strings::ToLower(hex);
    OPENSSL_free(hex);
  }
  BN_free(bn);
  info.NotBefore = FromASN1(X509_get0_notBefore(c));
  info.NotAfter = FromASN1(X509_get0_notAfter(c));
  // X509_check_ca has several non-zero answers for different kinds of CA certificate, so the test
  // is against 0 and not for 1.
  info.IsCA = X509_check_ca(c) != 0;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  // A certificate without alternative names gives a null list, and the loop then does not run.
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_DNS) {
      // Built with an explicit length because an ASN.1 string need not end in a zero byte.
      info.DNSNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                 static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      const unsigned char* p = ASN1_STRING_get0_data(g->d.iPAddress);
      int n = ASN1_STRING_length(g->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = {};
      // Addresses are stored as raw bytes, 4 for IPv4 and 16 for IPv6. An entry of another length
      // is dropped.
      if ((n == 4 && inet_ntop(AF_INET, p, text, sizeof text) != nullptr) ||
          (n == 16 && inet_ntop(AF_INET6, p, text, sizeof text) != nullptr)) {
        info.IPAddresses.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(sans);
  // The lookups above may queue errors although the parse succeeds; a later Fail must not pick
  // them up.
  ERR_clear_error();
  return info;
}

base::Result<std::string> CertificateDER(std::string_view pem) {
  auto cert = ReadCert(pem);
  if (!cert) {
    return cert.error();
  }
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free after
  // the copy.
  int n = i2d_X509(cert->get(), &der);
  if (n <= 0) {
    return Fail("unable to encode the certificate");
  }
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

base::Result<std::string> CertificatePEM(std::string_view der) {
  // d2i_X509 moves the pointer it is given past what it has read, so it gets this local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    return Fail("unable to read the certificate");
  }
  return CertText(cert.get());
}

base::Status VerifyCertificate(std::string_view caPEM, std::string_view certPEM, base::Time now) {
  auto ca = ReadCert(caPEM);
  if (!ca) {
    return ca.error();
  }
  auto cert = ReadCert(certPEM);
  if (!cert) {
    return cert.error();
  }
  StorePtr store(X509_STORE_new());
  // The context keeps plain pointers to the store and the certificate. Being declared last, it is
  // destroyed first.
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), ca->get()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), cert->get(), nullptr) != 1) {
    return Fail("unable to verify the certificate");
  }
  // Checks the dates against now instead of the system clock. It must follow X509_STORE_CTX_init,
  // which sets the context up anew.
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(base::Unix(now)));
  if (X509_verify_cert(ctx.get()) != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return base::Errorf("the certificate does not verify: %s", X509_verify_cert_error_string(err));
  }
  return base::Ok();
}

base::Status KeyMatchesCertificate(std::string_view keyPEM, std::string_view certPEM) {
  auto key = ReadKey(keyPEM);
  if (!key) {
    return key.error();
  }
  auto cert = ReadCert(certPEM);
  if (!cert) {
    return cert.error();
  }
  // Compares the public halves of the two; it says nothing about who signed the certificate or
  // whether it is still valid.
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    ERR_clear_error();
    return base::NewError("the private key does not belong to the certificate");
  }
  return base::Ok();
}

bool RenewalDue(const CertificateInfo& cert, base::Time now) {
  auto life = cert.NotAfter - cert.NotBefore;
  // Multiplies before dividing: a life of 300 s gives 600 / 3 = 200 s after NotBefore. A default
  // node certificate lives 8761 h with the hour before issue, so it falls due 5840 h 40 min after
  // NotBefore, about 243 days after signing. If both dates are equal the life is zero and it is
  // due from that moment.
  return now >= cert.NotBefore + life * 2 / 3;
}

Authority::Authority(std::string clusterID, std::string caPEM)
    : clusterID_(std::move(clusterID)), caPEM_(std::move(caPEM)) {}

void Authority::Activate(std::string keyPEM) {
  std::lock_guard lock(mutex_);
  keyPEM_ = std::move(keyPEM);
}

void Authority::Deactivate() {
  std::lock_guard lock(mutex_);
  // Overwrites the key before clear(), which only resets the length and may leave the bytes in
  // memory.
  OPENSSL_cleanse(keyPEM_.data(), keyPEM_.size());
  keyPEM_.clear();
}

// The answer may be outdated as soon as the lock is released. Sign makes its own check, so callers
// need not ask here first.
bool Authority::Active() const {
  std::lock_guard lock(mutex_);
  return !keyPEM_.empty();
}

// Holds the lock only while copying the key, so a slow signature does not block Activate or
// Deactivate. A signature already under way when Deactivate runs still completes with its copy.
base::Result<std::string> Authority::Sign(std::string_view csrPEM, NodeCertificateSpec spec) const {
  RootCA ca;
  ca.CertPEM = caPEM_;
  {
    std::lock_guard lock(mutex_);
    if (keyPEM_.empty()) {
      return StatusError(Code::kUnavailable, "this manager does not lead: it cannot sign");
    }
    ca.KeyPEM = keyPEM_;
  }
  // Replaces whatever cluster ID the caller put in; spec is taken by value, so the caller's own
  // stays as it was.
  spec.ClusterID = clusterID_;
  auto cert = SignNodeCertificate(ca, csrPEM, spec);
  // Wipes the local copy of the key whether signing worked or not, so no return may be added
  // between the copy and this line.
  OPENSSL_cleanse(ca.KeyPEM.data(), ca.KeyPEM.size());
  return cert;
}

}  // namespace qvorch
