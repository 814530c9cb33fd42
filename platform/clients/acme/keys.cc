/*
 * Wraps OpenSSL's keys, requests and certificates in values that own their memory, and reports
 * failures as errors. A PrivateKey is generated or parsed, then used to sign a certificate request
 * or written out as PEM or DER; the challenge certificate makes its own key by the same route.
 * Both certificate builders share SANExtension and sign last, because the signature covers what
 * was set before it. The PEM readers go the other way, taking certificates from text through a
 * memory BIO.
 */
#include "platform/clients/acme/keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "platform/base/fmt.h"

namespace clients::acme {

namespace {

// These deleters let unique_ptr release OpenSSL objects on each return path, including the early
// error returns.
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ReqFree {
  void operator()(X509_REQ* x) const { X509_REQ_free(x); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

EVP_PKEY* Key(const PrivateKey& k) { return static_cast<EVP_PKEY*>(k.Native()); }

// The BIO reads the caller's bytes in place without copying them, so `in` must outlive it.
BIOPtr MemoryBIO(std::string_view in) {
  return BIOPtr(BIO_new_mem_buf(in.data(), static_cast<int>(in.size())));
}

std::string Drain(BIO* b) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
  // freed.
  const long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, size_t(n)) : std::string();
}

// OpenSSL's reasons stay in its queue; the messages here say what failed, never a key.
base::Error CryptoError(std::string_view what) {
  // The queue belongs to the thread; emptying it keeps a later OpenSSL call from being blamed for
  // this failure.
  ERR_clear_error();
  return base::Errorf("acme: %s", what);
}

// A subjectAltName extension of DNS names, built from values rather than from a configuration
// string, so that a name cannot add other entries.
std::unique_ptr<X509_EXTENSION, ExtFree> SANExtension(const std::vector<std::string>& names) {
  // Owns the list and each name pushed to it; freeing the list frees them all.
  std::unique_ptr<GENERAL_NAMES, NamesFree> gens(sk_GENERAL_NAME_new_null());
  for (const auto& n : names) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    // Copies the bytes, so the extension does not depend on `names` afterwards.
    ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()));
    GENERAL_NAME* g = GENERAL_NAME_new();
    // A set0 call takes ownership: `s` now belongs to `g`, and the push hands `g` to the list, so
    // neither is freed separately.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(gens.get(), g);
  }
  // The 0 marks the extension as not critical. The names are encoded to DER here, so the list can
  // be freed on return.
  return std::unique_ptr<X509_EXTENSION, ExtFree>(
      X509V3_EXT_i2d(NID_subject_alt_name, 0, gens.get()));
}

}  // namespace

std::string_view KeyTypeName(KeyType t) {
  switch (t) {
    case KeyType::EC256:
      return "P256";
    case KeyType::EC384:
      return "P384";
    case KeyType::RSA2048:
      return "2048";
    case KeyType::RSA4096:
      return "4096";
    case KeyType::RSA8192:
      return "8192";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

base::Result<KeyType> ParseKeyType(std::string_view name) {
  // Compares with KeyTypeName's output, so the spellings live in one place; a new type must also
  // join this list. The match is exact: "P256" is found, "p256" and the empty name are errors.
  for (KeyType t :
       {KeyType::EC256, KeyType::EC384, KeyType::RSA2048, KeyType::RSA4096, KeyType::RSA8192}) {
    if (KeyTypeName(t) == name) {
      return t;
    }
  }
  return base::Errorf("acme: unknown key type %q", name);
}

base::Result<PrivateKey> PrivateKey::Generate(KeyType type) {
  EVP_PKEY* k = nullptr;
  switch (type) {
    case KeyType::EC256:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyType::EC384:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case KeyType::RSA2048:
      // The function is variadic and reads the RSA size as a size_t; a plain int here would have
      // the wrong type.
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
      break;
    case KeyType::RSA4096:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(4096));
      break;
    case KeyType::RSA8192:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(8192));
      break;
  }
  if (k == nullptr) {
    return CryptoError("key generation failed");
  }
  PrivateKey out;
  // The deleter travels with the pointer, so the header can hold a shared_ptr<void> without naming
  // OpenSSL types. Copies share one key, freed with the last of them.
  out.key_ = std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return out;
}

base::Result<PrivateKey> PrivateKey::FromPEM(std::string_view pem) {
  auto bio = MemoryBIO(pem);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (k == nullptr) {
    return CryptoError("the private key does not parse");
  }
  PrivateKey out;
  out.key_ = std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return out;
}

base::Result<PrivateKey> PrivateKey::FromPKCS1DER(std::string_view der) {
  // The parser advances the pointer it is given, so it gets a local one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size()));
  if (k == nullptr) {
    return CryptoError("the account key does not parse");
  }
  PrivateKey out;
  out.key_ = std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return out;
}

// Testing key_ first makes an empty key answer false, so callers that need RSA need no separate
// check for emptiness.
bool PrivateKey::IsRSA() const { return key_ && EVP_PKEY_get_base_id(Key(*this)) == EVP_PKEY_RSA; }

int PrivateKey::Bits() const { return key_ ? EVP_PKEY_get_bits(Key(*this)) : 0; }

base::Result<std::string> PrivateKey::PEM() const {
  if (!key_) {
    return base::NewError("acme: no private key");
  }
  BIOPtr bio(BIO_new(BIO_s_mem()));
  // The traditional writer gives the PKCS#1 and SEC 1 forms; the general one would write PKCS#8.
  // The null cipher leaves the PEM unencrypted.
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), Key(*this), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return CryptoError("the private key cannot be written");
  }
  return Drain(bio.get());
}

base::Result<std::string> PrivateKey::PKCS1DER() const {
  if (!IsRSA()) {
    return base::NewError("acme: the account key is not an RSA key");
  }
  unsigned char* out = nullptr;
  // With `out` null, OpenSSL allocates the buffer itself and returns its length; the caller has to
  // free it.
  const int n = i2d_PrivateKey(Key(*this), &out);
  if (n <= 0) {
    return CryptoError("the private key cannot be written");
  }
  std::string der(reinterpret_cast<char*>(out), size_t(n));
  // Wipes the temporary copy of the private key before releasing it; a plain free would leave the
  // bytes in memory.
  OPENSSL_clear_free(out, size_t(n));
  return der;
}

base::Result<std::string> MakeCSR(const PrivateKey& key, const std::vector<std::string>& names) {
  if (names.empty()) {
    return base::NewError("acme: a certificate request needs at least one name");
  }
  if (key.Empty()) {
    return base::NewError("acme: no private key");
  }
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  // The encoded value counts from zero, so 0 means version 1.
  X509_REQ_set_version(req.get(), 0);
  // A common name is at most 64 bytes (RFC 5280 ub-common-name); a longer first name is in the
  // DNS names only.
  if (names[0].size() <= 64) {
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(names[0].data()),
                               static_cast<int>(names[0].size()), -1, 0);
  }
  auto san = SANExtension(names);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, san.get());
  // Encodes the list into an attribute of the request, which keeps no pointer to `san`.
  const int added = X509_REQ_add_extensions(req.get(), exts);
  // Frees the list alone; the extension in it still belongs to `san`, and freeing the elements
  // here would free it twice.
  sk_X509_EXTENSION_free(exts);
  // Evaluated left to right, so signing comes after the subject, the names and the public key are
  // in place. The signing call returns the signature's length, hence the test for a result above
  // zero.
  if (!san || added != 1 || X509_REQ_set_pubkey(req.get(), Key(key)) != 1 ||
      X509_REQ_sign(req.get(), Key(key), EVP_sha256()) <= 0) {
    return CryptoError("the certificate request cannot be made");
  }
  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) {
    return CryptoError("the certificate request cannot be written");
  }
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

base::Result<ChallengeCertificate> TLSALPN01ChallengeCert(std::string_view domain,
                                                          std::string_view keyAuthorization) {
  // A fresh key for each certificate: the account key is not involved, only its key authorization
  // through the digest below.
  auto key = PrivateKey::Generate(KeyType::EC256);
  if (!key) {
    return key.error();
  }
  std::unique_ptr<X509, X509Free> cert(X509_new());
  // Counted from zero, so 2 means version 3, the first version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    return CryptoError("no random serial number");
  }
  // Clears the top bit, so the serial stays positive and fits 16 bytes in DER without a leading
  // zero byte: a first byte of FF becomes 7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Writes into the certificate's own serial field, so `bn` can be freed right after.
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Seven days from now, 604800 seconds; the start above is the current time.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  static constexpr std::string_view cn = "ACME challenge";
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.data()), int(cn.size()), -1,
                             0);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), Key(*key));

  auto san = SANExtension({std::string(domain)});
  // extnValue is the DER of an OCTET STRING holding the 32-byte digest (RFC 8737 section 3).
  const std::string digest = SHA256(keyAuthorization);
  // Tag 04, then the length in one byte, which DER allows below 128. A 32-byte digest gives 04 20
  // and the digest, 34 bytes in all.
  std::string value = {'\x04', static_cast<char>(digest.size())};
  value += digest;
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(octets, reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size()));
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  // The 1 marks the extension as critical. Object and octets are copied into it, so both are freed
  // below whether or not this succeeds.
  std::unique_ptr<X509_EXTENSION, ExtFree> acmeIdentifier(
      X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, octets));
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(octets);
  // X509_add_ext adds a copy, at the end for -1, so both pointers keep their own extension.
  // Signing comes last and covers the two extensions.
  if (!san || !acmeIdentifier || X509_add_ext(cert.get(), san.get(), -1) != 1 ||
      X509_add_ext(cert.get(), acmeIdentifier.get(), -1) != 1 ||
      X509_sign(cert.get(), Key(*key), EVP_sha256()) <= 0) {
    return CryptoError("the challenge certificate cannot be made");
  }
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
    return CryptoError("the challenge certificate cannot be written");
  }
  auto keyPEM = key->PEM();
  if (!keyPEM) {
    return keyPEM.error();
  }
  return ChallengeCertificate{Drain(bio.get()), std::move(*keyPEM)};
}

base::Result<std::vector<std::string>> SplitPEMChain(std::string_view pem) {
  auto in = MemoryBIO(pem);
  std::vector<std::string> out;
  for (;;) {
    // Each read continues where the last one stopped, so the certificates come out in the order of
    // the text.
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      break;
    }
    // Written anew from the parsed certificate, so text between the blocks of the input does not
    // reach the output.
    BIOPtr bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
      return CryptoError("a certificate cannot be written");
    }
    out.push_back(Drain(bio.get()));
  }
  // The read that finds no further block leaves an error in the queue even at the normal end of
  // input.
  ERR_clear_error();
  if (out.empty()) {
    return base::NewError("acme: no certificate in the PEM chain");
  }
  return out;
}

base::Result<std::vector<std::string>> CertificateNames(std::string_view pem) {
  auto in = MemoryBIO(pem);
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    return CryptoError("the certificate does not parse");
  }
  std::vector<std::string> names;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Starting from -1 searches from the beginning and finds the first common name; a negative
  // result means there is none.
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       size_t(ASN1_STRING_length(s)));
  }
  // Returns a decoded list that this function owns, or null when there is no such extension; the
  // loop and the free below both accept null.
  auto* gens = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; gens != nullptr && i < sk_GENERAL_NAME_num(gens); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type != GEN_DNS) {
      continue;
    }
    std::string n(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                  size_t(ASN1_STRING_length(g->d.dNSName)));
    // Byte-for-byte comparison, which also drops repeats among the DNS names: common name "a" with
    // DNS names "a", "b", "b" gives "a", "b".
    if (std::find(names.begin(), names.end(), n) == names.end()) {
      names.push_back(std::move(n));
    }
  }
  GENERAL_NAMES_free(gens);
  if (names.empty()) {
    return base::NewError("acme: the certificate names no domain");
  }
  return names;
}

std::string SHA256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  // Built with an explicit length because a digest may contain zero bytes; for SHA-256 that is 32.
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace clients::acme
