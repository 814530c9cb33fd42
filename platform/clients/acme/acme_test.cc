/*
 * Tests the parts an ACME client is built from, without a CA: keys, signed requests, CSRs,
 * challenge certificates, DNS records, message parsers, DNS plug-ins and the logger. Where it can,
 * a test judges the result by another reader: OpenSSL verifies signatures and takes CSRs and
 * certificates apart, and a shell script records what the exec plug-in passed to it. The account
 * key is shared between tests, and the plug-in registry and the logger are state of the whole
 * process, so a test that changes them affects those run after it.
 */
#include "platform/clients/acme/acme.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/base/encoding.h"
#include "platform/base/file.h"

namespace clients::acme {
namespace {

using Json = nlohmann::json;

// Uses EXPECT because the ASSERT macros return without a value and so work only in void functions.
// On failure the caller gets an empty key and its own checks go on.
PrivateKey MustKey(KeyType t) {
  auto k = PrivateKey::Generate(t);
  EXPECT_TRUE(k.has_value());
  return k.value_or(PrivateKey());
}

// Generated on first use and then shared, because making an RSA key is slow. The static also keeps
// the returned reference valid.
const PrivateKey& AccountKey() {
  static const PrivateKey k = MustKey(KeyType::RSA2048);
  return k;
}

// Undecodable text becomes an empty string, so a header that fails to decode shows up as an
// exception from Json::parse in the caller.
std::string FromB64URL(std::string_view s) {
  return base::base64::RawURLEncoding.DecodeString(s).value_or("");
}

TEST(Keys, EveryTypeRoundTripsThroughPEM) {
  struct Case {
    KeyType type;
    bool rsa;
    int bits;
  };
  for (const Case c : {Case{KeyType::EC256, false, 256}, Case{KeyType::EC384, false, 384},
                       Case{KeyType::RSA2048, true, 2048}}) {
    SCOPED_TRACE(std::string(KeyTypeName(c.type)));
    EXPECT_EQ(*ParseKeyType(KeyTypeName(c.type)), c.type);
    PrivateKey k = MustKey(c.type);
    EXPECT_EQ(k.IsRSA(), c.rsa);
    EXPECT_EQ(k.Bits(), c.bits);
    auto pem = k.PEM();
    ASSERT_TRUE(pem.has_value());
    auto back = PrivateKey::FromPEM(*pem);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Bits(), c.bits);
  }
  // PKCS #1 holds RSA keys only, hence the account key. Equal thumbprints show that the same
  // public key came back, which is stricter than the bit counts compared above.
  auto der = AccountKey().PKCS1DER();
  ASSERT_TRUE(der.has_value());
  auto back = PrivateKey::FromPKCS1DER(*der);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*Thumbprint(*back), *Thumbprint(AccountKey()));
  EXPECT_FALSE(ParseKeyType("1024").has_value());
  EXPECT_FALSE(PrivateKey::FromPEM("not a key").has_value());
}

// The signature verifies with the account's public key, and the protected header carries the
// key itself for a new account and the account URL afterwards.
TEST(JWS, SignedRequestsVerifyAndNameTheirKey) {
  const std::string kid = "https://ca.test/acct/1";
  for (const std::string& keyID : {std::string(), kid}) {
    // The empty payload is what Client posts to read an order, an authorization or a certificate.
    // It has to stay empty and not turn into an empty JSON object.
    for (const std::string& payload : {std::string("{\"a\":1}"), std::string()}) {
      auto jws = SignJWS(AccountKey(), payload, "https://ca.test/new-order", "nonce-1", keyID);
      ASSERT_TRUE(jws.has_value());
      Json j = Json::parse(*jws);
      Json header = Json::parse(FromB64URL(j["protected"].get<std::string>()));
      EXPECT_EQ(header["alg"], "RS256");
      EXPECT_EQ(header["nonce"], "nonce-1");
      EXPECT_EQ(header["url"], "https://ca.test/new-order");
      if (keyID.empty()) {
        EXPECT_FALSE(header.contains("kid"));
        // The texts can be compared directly because nlohmann's default object type dumps its
        // members in sorted order, without white space, just as the JWK has to be written.
        EXPECT_EQ(header["jwk"].dump(), *PublicJWK(AccountKey()));
      } else {
        EXPECT_EQ(header["kid"], kid);
        EXPECT_FALSE(header.contains("jwk"));
      }
      EXPECT_EQ(FromB64URL(j["payload"].get<std::string>()), payload);

      // The signature covers the two encoded segments as sent, joined by a dot, so the input is
      // built from the received text and not from a new encoding of it.
      const std::string input =
          j["protected"].get<std::string>() + "." + j["payload"].get<std::string>();
      const std::string sig = FromB64URL(j["signature"].get<std::string>());
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      auto* pkey = static_cast<EVP_PKEY*>(AccountKey().Native());
      // OpenSSL's default RSA padding is PKCS #1 v1.5, the one RS256 stands for, so the context
      // needs no further setting.
      ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey), 1);
      EXPECT_EQ(
          EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()),
          1);
      EVP_MD_CTX_free(ctx);
    }
  }
  // RFC 7638: members in lexicographic order, no white space; the thumbprint hashes exactly that.
  const std::string jwk = *PublicJWK(AccountKey());
  // rfind with position 0 tests for a prefix. The modulus that follows differs from run to run,
  // because the key is generated.
  EXPECT_EQ(jwk.rfind("{\"e\":\"AQAB\",\"kty\":\"RSA\",\"n\":\"", 0), 0u) << jwk;
  EXPECT_EQ(*Thumbprint(AccountKey()), Base64URL(SHA256(jwk)));
  EXPECT_EQ(KeyAuthorization("tok", "thumb"), "tok.thumb");
  // An EC key has no account JWK here, in line with Client::New, which accepts only RSA account
  // keys.
  EXPECT_FALSE(PublicJWK(MustKey(KeyType::EC256)).has_value());
}

// d2i_X509_REQ advances the pointer it is given, so it gets a local one. Bytes that are no CSR
// give a null pointer, which the caller must check.
std::unique_ptr<X509_REQ, void (*)(X509_REQ*)> ParseCSR(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return {d2i_X509_REQ(nullptr, &p, long(der.size())), X509_REQ_free};
}

// Reads the DNS entries of the subject alternative name in their encoded order and skips names of
// other kinds. It serves CSRs and certificates alike; without the extension the list is empty.
std::vector<std::string> DNSNames(const STACK_OF(X509_EXTENSION) * exts) {
  std::vector<std::string> out;
  const int at = X509v3_get_ext_by_NID(exts, NID_subject_alt_name, -1);
  if (at < 0) {
    return out;
  }
  // X509V3_EXT_d2i allocates a decoded copy, which is why it is freed below while the extension
  // stack stays with the caller.
  auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509v3_get_ext(exts, at)));
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                       size_t(ASN1_STRING_length(g->d.dNSName)));
    }
  }
  GENERAL_NAMES_free(gens);
  return out;
}

// A subject without a common name leaves the zeroed buffer untouched and so gives an empty string,
// which the long-name case below relies on.
std::string CommonName(X509_NAME* name) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(CSR, FirstNameIsCommonNameAllAreDNSNamesNoMustStaple) {
  const std::string longName = std::string(70, 'a') + ".test";
  struct Case {
    std::vector<std::string> names;
    std::string cn;
  };
  // A wildcard and its base name stay separate entries. In the second case the first name has 70 +
  // 5 = 75 bytes, so the common name stays empty and "c.test" is not moved up in its place, while
  // the long name is still among the DNS names.
  const Case cases[] = {
      {{"a.test", "*.b.test", "b.test"}, "a.test"},
      {{longName, "c.test"}, ""},  // a common name holds at most 64 bytes
  };
  for (const auto& c : cases) {
    PrivateKey key = MustKey(KeyType::EC256);
    auto der = MakeCSR(key, c.names);
    ASSERT_TRUE(der.has_value());
    auto req = ParseCSR(*der);
    ASSERT_TRUE(req);
    // The request must be signed by the very key it carries, which proves that the applicant holds
    // the private half.
    EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1);
    EXPECT_EQ(CommonName(X509_REQ_get_subject_name(req.get())), c.cn);
    // This call returns a new stack that the test has to free, unlike X509_get0_extensions in the
    // next test, which lends the certificate's own.
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    EXPECT_EQ(DNSNames(exts), c.names);
    // Only the names: no TLS feature (must-staple, 1.3.6.1.5.5.7.1.24) or anything else.
    EXPECT_EQ(sk_X509_EXTENSION_num(exts), 1);
    EXPECT_LT(X509v3_get_ext_by_NID(exts, NID_tlsfeature, -1), 0);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  EXPECT_FALSE(MakeCSR(MustKey(KeyType::EC256), {}).has_value());
}

TEST(TLSALPN01, CertificateHasCriticalDigestExtensionAndTheDomain) {
  const std::string keyAuth = "token.thumbprint";
  auto cc = TLSALPN01ChallengeCert("a.test", keyAuth);
  ASSERT_TRUE(cc.has_value());
  ASSERT_TRUE(PrivateKey::FromPEM(cc->KeyPEM).has_value());
  // The BIO reads the string in place without copying it, so the certificate text has to outlive
  // it.
  BIO* bio = BIO_new_mem_buf(cc->CertPEM.data(), int(cc->CertPEM.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  const STACK_OF(X509_EXTENSION)* exts = X509_get0_extensions(cert);
  EXPECT_EQ(DNSNames(exts), std::vector<std::string>{"a.test"});
  // Looked up by number, so the test does not depend on OpenSSL having a name for the extension.
  // The 1 allows the numeric form only.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  const int at = X509_get_ext_by_OBJ(cert, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(cert, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  // extnValue = DER OCTET STRING (tag 4, length 32) of SHA-256(key authorization).
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  const std::string der(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        size_t(ASN1_STRING_length(value)));
  EXPECT_EQ(der, std::string("\x04\x20", 2) + SHA256(keyAuth));
  X509_free(cert);

  auto names = CertificateNames(cc->CertPEM);
  ASSERT_TRUE(names.has_value());
  // The common name comes before the DNS names. Client::Renew orders from such a list, and Obtain
  // treats its first entry as the main domain.
  EXPECT_EQ(*names, (std::vector<std::string>{"ACME challenge", "a.test"}));
  // White space between blocks and words after the last one are tolerated. Text without a
  // certificate, or PEM of another kind such as a key, is an error and not an empty chain, so
  // Obtain can take the first element of a successful result.
  auto chain = SplitPEMChain(cc->CertPEM + "\n" + cc->CertPEM + "trailing words");
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(chain->size(), 2u);
  EXPECT_FALSE(SplitPEMChain("no pem here").has_value());
  EXPECT_FALSE(SplitPEMChain(cc->KeyPEM).has_value());
}

TEST(DNS01, RecordNameAndValue) {
  const std::string keyAuth = "token.thumbprint";
  const std::string value = Base64URL(SHA256(keyAuth));
  EXPECT_EQ(GetDNS01Record("a.test", keyAuth).FQDN, "_acme-challenge.a.test.");
  // A wildcard is proved through its base name, so both names share one record name.
  EXPECT_EQ(GetDNS01Record("*.a.test", keyAuth).FQDN, "_acme-challenge.a.test.");
  EXPECT_EQ(GetDNS01Record("a.test", keyAuth).Value, value);
  // 32 digest bytes are 256 bits; at 6 bits a character without padding that takes 43 characters.
  EXPECT_EQ(value.size(), 43u);
  EXPECT_EQ(WithPort("10.0.0.1"), "10.0.0.1:53");
  EXPECT_EQ(WithPort("10.0.0.1:5353"), "10.0.0.1:5353");
  // A bare IPv6 address gets brackets, since its own colons could otherwise be read as the start
  // of a port.
  EXPECT_EQ(WithPort("::1", 5300), "[::1]:5300");
}

TEST(Messages, DecodersTakeWhatTheCASendsAndRefuseMalformedAnswers) {
  auto dir = ParseDirectory(R"({"newNonce":"https://ca/nonce","newAccount":"https://ca/acct",
      "newOrder":"https://ca/order","revokeCert":"https://ca/revoke",
      "meta":{"termsOfService":"https://ca/tos","externalAccountRequired":false}})");
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(dir->NewOrder, "https://ca/order");
  EXPECT_EQ(dir->TermsOfService, "https://ca/tos");

  auto order = ParseOrder(R"({"status":"pending","identifiers":[{"type":"dns","value":"a.test"}],
      "authorizations":["https://ca/authz/1"],"finalize":"https://ca/fin/1"})");
  ASSERT_TRUE(order.has_value()) << order.error().Message();
  EXPECT_EQ(order->Authorizations, std::vector<std::string>{"https://ca/authz/1"});
  EXPECT_EQ(order->Identifiers[0].Value, "a.test");

  auto authz = ParseAuthorization(R"({"identifier":{"type":"dns","value":"a.test"},
      "status":"invalid","wildcard":true,"challenges":[{"type":"http-01","url":"https://ca/c/1",
      "token":"tok","status":"invalid","error":{"type":"urn:ietf:params:acme:error:unauthorized",
      "detail":"wrong key authorization","status":403}}]})");
  ASSERT_TRUE(authz.has_value()) << authz.error().Message();
  EXPECT_TRUE(authz->Wildcard);
  ASSERT_TRUE(authz->Challenges[0].Error.has_value());
  EXPECT_EQ(ProblemText(*authz->Challenges[0].Error),
            "acme: urn:ietf:params:acme:error:unauthorized (403): wrong key authorization");

  auto problem = ParseProblem(R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier",
      "detail":"some names were refused","subproblems":[{"type":"urn:ietf:params:acme:error:caa",
      "detail":"CAA forbids","identifier":{"type":"dns","value":"b.test"}}]})");
  ASSERT_TRUE(problem.has_value());
  // With no status in the document the number in parentheses is left out. Each subproblem follows
  // a semicolon and names its identifier, so that an order for several names shows which one was
  // refused.
  EXPECT_EQ(ProblemText(*problem),
            "acme: urn:ietf:params:acme:error:rejectedIdentifier: some names were refused; "
            "b.test: urn:ietf:params:acme:error:caa: CAA forbids");

  auto account = ParseAccount(
      R"({"status":"valid","contact":["mailto:a@b.test"],"termsOfServiceAgreed":true,
      "orders":"https://ca/orders/1","key":{"kty":"RSA"}})");
  ASSERT_TRUE(account.has_value());
  // The key member of the CA's answer is not written back. The members come out in alphabetical
  // order, which makes it possible to compare the whole text.
  EXPECT_EQ(AccountJSON(*account),
            R"({"contact":["mailto:a@b.test"],"orders":"https://ca/orders/1","status":"valid",)"
            R"("termsOfServiceAgreed":true})");
  EXPECT_EQ(AccountJSON(Account{}), "{}");

  struct Bad {
    const char* body;
    const char* want;
  };
  // The message has to tell the faults apart: no object at all, a required member that is absent
  // (newOrder in the third body), or a member of the wrong type, which is named.
  const Bad bad[] = {
      {"", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"newNonce":"x","newAccount":"y"})", "lacks"},
      {R"({"newNonce":1,"newAccount":"y","newOrder":"z"})", "\"newNonce\""},
  };
  for (const auto& b : bad) {
    auto d = ParseDirectory(b.body);
    ASSERT_FALSE(d.has_value()) << b.body;
    EXPECT_NE(d.error().Message().find(b.want), std::string::npos) << d.error().Message();
  }
  // A wrong type is refused at any depth tried here, inside arrays and nested objects too, and a
  // number written as a string does not count as a number.
  EXPECT_FALSE(ParseOrder(R"({"authorizations":"one"})").has_value());
  EXPECT_FALSE(ParseAuthorization(R"({"challenges":[{"token":7}]})").has_value());
  EXPECT_FALSE(ParseProblem(R"({"subproblems":[{"identifier":"x"}]})").has_value());
  EXPECT_FALSE(ParseProblem(R"({"status":"500"})").has_value());
}

TEST(Messages, LinkAndRetryAfterHeaders) {
  // The commas inside the URL and the quoted title must not split the list, and rel is read with
  // or without quotes. The first header value holds two links and the second one.
  auto links = ParseLinks({R"(<https://ca/issuer>;rel="up", <https://ca/dir>; rel=index)",
                           R"(<https://ca/alt?a=1,2>; title="x,y"; rel="alternate")"});
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].URL, "https://ca/issuer");
  EXPECT_EQ(links[0].Rel, "up");
  EXPECT_EQ(links[1].Rel, "index");
  EXPECT_EQ(links[2].URL, "https://ca/alt?a=1,2");
  EXPECT_EQ(links[2].Rel, "alternate");
  EXPECT_TRUE(ParseLinks({"no link", "<unclosed"}).empty());

  const int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* value;
    std::optional<int> seconds;
  };
  // With the clock passed in, dates give exact results: 08:49:47 less 08:49:37 is 10 seconds. No
  // value and 0 differ for the client: without a value it waits its own interval, with 0 it asks
  // again at once. The last number does not fit in 64 bits.
  const Case cases[] = {
      {"3", 3},
      {" 120 ", 120},
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0},  // in the past
      {"-1", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = ParseRetryAfter(c.value, now);
    ASSERT_EQ(d.has_value(), c.seconds.has_value()) << c.value;
    if (d) {
      EXPECT_EQ(*d, std::chrono::seconds(*c.seconds)) << c.value;
    }
  }
}

// Owns a fresh folder and removes it with its contents when the test ends, including when an
// ASSERT returns early.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/qv-acme-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempFolder() {
    // With an error code remove_all reports a failure there and does not throw it out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement. The script must not be open for
    // writing when it is run, or Linux refuses to execute it.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    chmod(p.c_str(), 0700);
    return p;
  }

 private:
  std::string path_;
};

// Replaces the process environment by a map that the returned function owns, so tests leave real
// variables alone. An unset name gives no value, which differs from one set to an empty string.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) {
      return std::nullopt;
    }
    return it->second;
  };
}

TEST(ExecPlugin, CallsTheProgramWithActionNameAndValue) {
  TempFolder dir;
  const std::string log = dir.Path() + "/calls";
  // $# records the number of arguments, so an extra one would show up in the log even though only
  // three are printed.
  const std::string script = dir.Script("record.sh", "echo \"$1 $2 $3 $#\" >> " + log + "\n");
  // A duration may carry a unit, as in "90s", or be a bare number of seconds, as in "3".
  auto provider = NewDNSProviderByName("exec", Env({{"EXEC_PATH", script},
                                                    {"EXEC_PROPAGATION_TIMEOUT", "90s"},
                                                    {"EXEC_POLLING_INTERVAL", "3"}}));
  ASSERT_TRUE(provider.has_value()) << provider.error().Message();
  EXPECT_TRUE((*provider)->DeclaresTimeout());
  EXPECT_EQ((*provider)->Timeout().Timeout, std::chrono::seconds(90));
  EXPECT_EQ((*provider)->Timeout().Interval, std::chrono::seconds(3));
  const std::string keyAuth = "tok.thumb";
  ASSERT_TRUE((*provider)->Present("*.a.test", "tok", keyAuth).has_value());
  ASSERT_TRUE((*provider)->CleanUp("*.a.test", "tok", keyAuth).has_value());
  const std::string value = DNS01Value(keyAuth);
  // The log shows the record name without the wildcard label and the digest value in place of the
  // key authorization.
  EXPECT_EQ(base::ReadFile(log).value_or(""), "present _acme-challenge.a.test. " + value +
                                                  " 3\ncleanup _acme-challenge.a.test. " + value +
                                                  " 3\n");
}

TEST(ExecPlugin, FailuresReportExitStatusOutputAndTimeOut) {
  TempFolder dir;
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  // The cases are a script that fails by itself, one that is killed at 200 ms, long before its 30
  // seconds are over, and a program that does not exist, which is reported as 127 as a shell would
  // do.
  const Case cases[] = {
      {"fail.sh",
       "echo first line\necho 'no such zone' >&2\nexit 3\n",
       {"exit status 3", "no such zone", "present"}},
      {"slow.sh", "sleep 30\n", {"killed after the time-out of 200ms"}},
      {"missing", "", {"exit status 127"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Path() + "/" + c.name;
    // An empty body means that no file is written, so the path leads nowhere.
    if (!c.body.empty()) {
      path = dir.Script(c.name, c.body);
    }
    auto provider =
        NewDNSProviderByName("exec", Env({{"EXEC_PATH", path}, {"EXEC_TIMEOUT", "200ms"}}));
    ASSERT_TRUE(provider.has_value());
    // EXEC_TIMEOUT limits one run of the program. It says nothing about DNS propagation and so
    // does not count as a declared time-out.
    EXPECT_FALSE((*provider)->DeclaresTimeout());
    auto st = (*provider)->Present("a.test", "tok", "tok.thumb");
    ASSERT_FALSE(st.has_value());
    for (const auto& w : c.want) {
      EXPECT_NE(st.error().Message().find(w), std::string::npos) << st.error().Message();
    }
    // Client copies a solver's error into its own, so the key authorization must not appear in it.
    EXPECT_EQ(st.error().Message().find("tok.thumb"), std::string::npos);
  }
}

TEST(DNSPlugins, UnknownNameAndMissingSettingsAreClearErrors) {
  struct Case {
    const char* plugin;
    std::map<std::string, std::string> env;
    const char* want;
  };
  // Each case has a single fault and is otherwise complete, so the expected message can only come
  // from the check for that fault.
  const Case cases[] = {
      {"nosuch", {}, "unknown DNS plug-in \"nosuch\""},
      {"exec", {}, "EXEC_PATH is missing"},
      {"rfc2136",
       {{"RFC2136_TSIG_KEY", "k"}, {"RFC2136_TSIG_SECRET", "c2VjcmV0"}},
       "RFC2136_NAMESERVER is missing"},
      {"rfc2136",
       {{"RFC2136_NAMESERVER", "127.0.0.1"}, {"RFC2136_TSIG_SECRET", "c2VjcmV0"}},
       "RFC2136_TSIG_KEY is missing"},
      {"rfc2136",
       {{"RFC2136_NAMESERVER", "127.0.0.1"},
        {"RFC2136_TSIG_KEY", "k"},
        {"RFC2136_TSIG_SECRET", "not*base64"}},
       "RFC2136_TSIG_SECRET is not base64"},
      {"rfc2136",
       {{"RFC2136_NAMESERVER", "127.0.0.1"},
        {"RFC2136_TSIG_KEY", "k"},
        {"RFC2136_TSIG_SECRET", "c2VjcmV0"},
        {"RFC2136_TSIG_ALGORITHM", "hmac-sha3"}},
       "unsupported algorithm"},
      {"rfc2136",
       {{"RFC2136_NAMESERVER", "127.0.0.1"},
        {"RFC2136_TSIG_KEY", "k"},
        {"RFC2136_TSIG_SECRET", "c2VjcmV0"},
        {"RFC2136_PROPAGATION_TIMEOUT", "forever"}},
       "RFC2136_PROPAGATION_TIMEOUT is not a positive duration"},
  };
  for (const auto& c : cases) {
    auto p = NewDNSProviderByName(c.plugin, Env(c.env));
    ASSERT_FALSE(p.has_value()) << c.want;
    EXPECT_NE(p.error().Message().find(c.want), std::string::npos) << p.error().Message();
    // The error names the variable but does not repeat the rejected secret.
    EXPECT_EQ(p.error().Message().find("not*base64"), std::string::npos);
  }
  // The registry stays open: a plug-in registered by name is found by it.
  RegisterDNSProvider("test-plugin", [](const DNSProviderSettings& s) {
    // The prefix comes from the plug-in's name, upper-cased and with the dash turned into an
    // underscore.
    EXPECT_EQ(s.VariableName("TOKEN"), "TEST_PLUGIN_TOKEN");
    // A null provider is enough, because only the lookup is under test and nothing is called on
    // the result.
    return base::Result<std::shared_ptr<DNSProvider>>(std::shared_ptr<DNSProvider>());
  });
  EXPECT_TRUE(NewDNSProviderByName("test-plugin", Env({})).has_value());
}

TEST(Logger, DiscardsByDefaultAndIsReplaceable) {
  EXPECT_FALSE(LogEnabled());
  std::vector<std::string> lines;
  // The logger refers to a local vector, so it has to be taken out again before the test returns.
  SetLogger([&](std::string_view l) { lines.emplace_back(l); });
  Logf("acme: %s %d", "x", 1);
  SetLogger(nullptr);
  Logf("acme: dropped");
  EXPECT_EQ(lines, std::vector<std::string>{"acme: x 1"});
}

}  // namespace
}  // namespace clients::acme
