/*
 * Signs packed DNS messages with a shared-key HMAC and checks the signature record that ends an
 * answer. Both directions hash the same sequence: the request's MAC if there is one, the message
 * as it was before the signature record was added, then the signature variables. Signing therefore
 * hashes first and raises the record count afterwards, while verifying walks to the last record,
 * cuts it off and undoes the count and ID changes before hashing. Key and algorithm names go
 * through one lower-case wire form, so that text from the configuration and bytes from the network
 * can be compared and hashed alike.
 */
#include "platform/clients/dns/tsig.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/base/fmt.h"
#include "platform/clients/dns/message.h"

namespace clients::dns {

namespace {

// Size of the fixed header. Its last two bytes, 10 and 11, hold the additional-record count that
// signing raises and verifying lowers.
constexpr size_t kHeader = 12;

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Writes the low 48 bits, high byte first: 1700000000 (0x6553F100) becomes 00 00 65 53 F1 00.
void Put48(std::string& out, int64_t v) {
  for (int shift = 40; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> shift) & 0xFF));
  }
}

// A name in the canonical wire form the MAC covers: lower case, no compression.
base::Result<std::string> CanonicalWireName(std::string_view name) {
  // "Update.Key." becomes 6 "update" 3 "key" 0, twelve bytes in all. An empty name or "." gives
  // just the zero byte of the root.
  std::string out;
  std::string_view rest = name;
  if (!rest.empty() && rest.back() == '.') {
    rest.remove_suffix(1);
  }
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    // A length above 63 would set the top two bits, which the wire form reserves for compression
    // pointers. An empty label, as in "a..b", would write a zero length and end the name early.
    if (label.empty() || label.size() > 63) {
      return base::Errorf("dns: tsig: bad name %q", name);
    }
    out.push_back(static_cast<char>(label.size()));
    for (char c : label) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  out.push_back('\0');
  // The limit of 255 counts the length bytes and the final zero, so it is tested on the finished
  // wire form.
  if (out.size() > 255) {
    return base::Errorf("dns: tsig: bad name %q", name);
  }
  return out;
}

// Matches canonical names only, lower case with the final dot; anything else gives null, which Mac
// turns into an error.
const EVP_MD* Digest(std::string_view canonical) {
  if (canonical == HmacSHA256) {
    return EVP_sha256();
  }
  if (canonical == HmacSHA512) {
    return EVP_sha512();
  }
  if (canonical == HmacMD5) {
    return EVP_md5();
  }
  return nullptr;
}

base::Result<std::string> Mac(std::string_view canonicalAlgorithm, std::string_view secret,
                              std::string_view data) {
  const EVP_MD* md = Digest(canonicalAlgorithm);
  if (md == nullptr) {
    return base::Errorf("dns: tsig: unsupported algorithm %q", canonicalAlgorithm);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &len) == nullptr) {
    return base::NewError("dns: tsig: HMAC failed");
  }
  // len is the digest's real size, 32 bytes for SHA-256, while the buffer is sized for the largest
  // digest.
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The TSIG variables of RFC 8945 section 4.3.3 for a record of this key at `time`.
std::string Variables(std::string_view keyWire, std::string_view algorithmWire, int64_t time,
                      uint16_t fudge, uint16_t error, std::string_view other) {
  // Signer and verifier both build these bytes here. Any change of order or width changes the MAC
  // and breaks agreement with the server.
  std::string v(keyWire);
  Put16(v, ClassANY);
  v.append(4, '\0');  // TTL 0
  v += algorithmWire;
  Put48(v, time);
  Put16(v, fudge);
  Put16(v, error);
  Put16(v, static_cast<uint16_t>(other.size()));
  v += other;
  return v;
}

// Bounds-checked reader over the message. A failed read returns zero or an empty view, does not
// advance, and clears ok_ for good. Callers can thus read several fields in a row and test Ok()
// once, but must do so before relying on any of them.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> in, size_t pos = 0) : in_(in), pos_(pos) {}
  bool Ok() const { return ok_; }
  size_t Pos() const { return pos_; }
  uint64_t Read(int bytes) {
    uint64_t v = 0;
    if (pos_ + bytes > in_.size()) {
      ok_ = false;
      return 0;
    }
    for (int i = 0; i < bytes; i++) {
      v = (v << 8) | in_[pos_++];
    }
    return v;
  }
  // The view points into the message itself, so it is valid only as long as the caller's buffer.
  std::string_view Bytes(size_t n) {
    if (pos_ + n > in_.size()) {
      ok_ = false;
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(in_.data()) + pos_, n);
    pos_ += n;
    return s;
  }
  // Steps over a name, compressed or not.
  void SkipName() {
    for (int labels = 0; ok_ && labels < 128; labels++) {
      const uint64_t len = Read(1);
      // A pointer takes two bytes and ends the name. It is stepped over, not followed, so pointer
      // loops cannot occur.
      if ((len & 0xC0) == 0xC0) {
        Read(1);
        return;
      }
      if (len == 0) {
        return;
      }
      Bytes(len);
    }
    ok_ = false;
  }
  // Reads an uncompressed name as its wire bytes.
  std::string WireName() {
    std::string out;
    for (int labels = 0; ok_ && labels < 128; labels++) {
      const uint64_t len = Read(1);
      // A pointer is refused because the bytes returned are compared directly with an uncompressed
      // name.
      if ((len & 0xC0) != 0) {
        ok_ = false;
        return {};
      }
      out.push_back(static_cast<char>(len));
      if (len == 0) {
        return out;
      }
      out += Bytes(len);
    }
    ok_ = false;
    return {};
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_;
  bool ok_ = true;
};

std::string TSIGErrorText(uint16_t e) {
  switch (e) {
    case TSIGErrBadSig:
      return "BADSIG";
    case TSIGErrBadKey:
      return "BADKEY";
    case TSIGErrBadTime:
      return "BADTIME";
    case TSIGErrBadTrunc:
      return "BADTRUNC";
    default:
      return base::Sprintf("error %d", static_cast<int>(e));
  }
}

struct Names {
  std::string algorithm;  // canonical text
  std::string keyWire;    // canonical wire forms
  std::string algorithmWire;
};

base::Result<Names> KeyNames(const TSIGKey& key);

}  // namespace

base::Result<std::string> CanonicalTSIGAlgorithm(std::string_view algorithm) {
  std::string a;
  for (char c : algorithm) {
    a.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (a.empty() || a.back() != '.') {
    a.push_back('.');
  }
  // The dot is added before this test, so "HMAC-MD5" and "hmac-md5." both reach the long
  // registered name.
  if (a == "hmac-md5.") {
    a = HmacMD5;
  }
  if (a != HmacSHA256 && a != HmacSHA512 && a != HmacMD5) {
    return base::Errorf("dns: tsig: unsupported algorithm %q", algorithm);
  }
  return a;
}

namespace {

base::Result<Names> KeyNames(const TSIGKey& key) {
  auto algorithm = CanonicalTSIGAlgorithm(key.Algorithm);
  if (!algorithm) {
    return algorithm.error();
  }
  auto keyWire = CanonicalWireName(key.Name);
  // A bad key name is carried over as algorithmWire's error, so the single check below covers both
  // conversions.
  auto algorithmWire = keyWire ? CanonicalWireName(*algorithm) : keyWire;
  if (!algorithmWire) {
    return algorithmWire.error();
  }
  return Names{std::move(*algorithm), std::move(*keyWire), std::move(*algorithmWire)};
}

}  // namespace

base::Result<std::vector<uint8_t>> SignTSIG(std::span<const uint8_t> wire, const TSIGKey& key,
                                            int64_t now, std::string_view requestMAC,
                                            std::string* mac, uint16_t fudge) {
  if (wire.size() < kHeader) {
    return base::NewError("dns: tsig: message too short");
  }
  auto names = KeyNames(key);
  if (!names) {
    return names.error();
  }
  const std::string& keyWire = names->keyWire;
  const std::string& algorithmWire = names->algorithmWire;
  const std::string_view message(reinterpret_cast<const char*>(wire.data()), wire.size());
  std::string data;
  // The request's MAC goes in with a two-byte length prefix. When it is empty, nothing is added,
  // not even a zero length.
  if (!requestMAC.empty()) {
    Put16(data, static_cast<uint16_t>(requestMAC.size()));
    data += requestMAC;
  }
  // Hashed with the original record count; the signature record does not count itself.
  data += message;
  data += Variables(keyWire, algorithmWire, now, fudge, 0, {});
  auto sig = Mac(names->algorithm, key.Secret, data);
  if (!sig) {
    return sig.error();
  }
  std::string rdata = algorithmWire;
  Put48(rdata, now);
  Put16(rdata, fudge);
  Put16(rdata, static_cast<uint16_t>(sig->size()));
  rdata += *sig;
  // The ID is repeated inside the record so that the verifier can restore it if the header's ID
  // was changed on the way.
  rdata.append(message.substr(0, 2));  // original ID
  Put16(rdata, 0);                     // error
  Put16(rdata, 0);                     // other length
  std::string rr = keyWire;
  Put16(rr, TypeTSIG);
  Put16(rr, ClassANY);
  rr.append(4, '\0');
  Put16(rr, static_cast<uint16_t>(rdata.size()));
  rr += rdata;

  std::vector<uint8_t> out(wire.begin(), wire.end());
  const uint16_t arcount = static_cast<uint16_t>((out[10] << 8) | out[11]);
  // One more record would wrap the 16-bit count to zero.
  if (arcount == 0xFFFF) {
    return base::NewError("dns: too many records");
  }
  out[10] = static_cast<uint8_t>((arcount + 1) >> 8);
  out[11] = static_cast<uint8_t>(arcount + 1);
  out.insert(out.end(), rr.begin(), rr.end());
  // Moved out last, since the record above needed its own copy. The caller keeps this MAC to
  // verify the answer.
  if (mac != nullptr) {
    *mac = std::move(*sig);
  }
  return out;
}

base::Status VerifyTSIG(std::span<const uint8_t> wire, const TSIGKey& key,
                        std::string_view requestMAC, int64_t now) {
  Cursor c(wire);
  c.Read(2);
  c.Read(2);
  const uint64_t qd = c.Read(2);
  const uint64_t an = c.Read(2);
  const uint64_t ns = c.Read(2);
  const uint64_t ar = c.Read(2);
  if (!c.Ok() || ar == 0) {
    return base::NewError("dns: tsig: the answer is not signed");
  }
  for (uint64_t i = 0; i < qd && c.Ok(); i++) {
    c.SkipName();
    c.Read(4);
  }
  // Stops one record short of the total, leaving the cursor at the last one: with counts 1, 0 and
  // 2, two records are skipped. Testing Ok() ends the loop early when the counts promise more than
  // the message holds.
  for (uint64_t i = 0; i + 1 < an + ns + ar && c.Ok(); i++) {
    c.SkipName();
    // Type, class and TTL; the two-byte data length follows.
    c.Read(8);
    c.Bytes(c.Read(2));
  }
  const size_t tsigStart = c.Pos();
  const std::string owner = c.WireName();
  const uint64_t type = c.Read(2);
  c.Read(2 + 4);
  const uint64_t rdlength = c.Read(2);
  const size_t rdataStart = c.Pos();
  const std::string algorithmWire = c.WireName();
  const int64_t signedAt = static_cast<int64_t>(c.Read(6));
  const uint16_t fudge = static_cast<uint16_t>(c.Read(2));
  const std::string_view mac = c.Bytes(c.Read(2));
  const uint64_t originalID = c.Read(2);
  const uint16_t error = static_cast<uint16_t>(c.Read(2));
  const std::string_view other = c.Bytes(c.Read(2));
  // The signature record must end exactly where the message ends, and its fields must fill its
  // declared length, so no bytes are left outside the check.
  if (!c.Ok() || c.Pos() != wire.size() || c.Pos() - rdataStart != rdlength) {
    return base::NewError("dns: tsig: malformed signature record");
  }
  if (type != TypeTSIG) {
    return base::NewError("dns: tsig: the answer is not signed");
  }
  auto names = KeyNames(key);
  if (!names) {
    return names.error();
  }
  // Folding whole wire names is harmless to the length bytes: they are at most 63, below 'A' (65).
  auto lowered = [](std::string s) {
    for (char& ch : s) {
      ch = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    return s;
  };
  if (lowered(owner) != names->keyWire || lowered(algorithmWire) != names->algorithmWire) {
    return base::Errorf("dns: tsig: the answer is signed with another key than %q", key.Name);
  }
  // Tested ahead of the time and the MAC, so the caller gets the server's stated reason, such as
  // BADTIME, instead of a mismatch.
  if (error != 0) {
    return base::Errorf("dns: tsig: the server reported %s", TSIGErrorText(error));
  }
  // Both ends are inclusive: with now at 1700000000 and a fudge of 300, times from 1699999700 to
  // 1700000300 pass.
  if (signedAt > now + fudge || signedAt < now - fudge) {
    return base::NewError("dns: tsig: the answer's time is outside the allowed fudge");
  }
  std::string data;
  if (!requestMAC.empty()) {
    Put16(data, static_cast<uint16_t>(requestMAC.size()));
    data += requestMAC;
  }
  // Rebuilds what the server hashed: everything before the signature record, with the original ID
  // and a count one lower. The count cannot wrap, because zero was refused above.
  std::string message(reinterpret_cast<const char*>(wire.data()), tsigStart);
  message[0] = static_cast<char>(originalID >> 8);
  message[1] = static_cast<char>(originalID);
  const uint16_t arcount = static_cast<uint16_t>(ar - 1);
  message[10] = static_cast<char>(arcount >> 8);
  message[11] = static_cast<char>(arcount);
  data += message;
  data += Variables(names->keyWire, names->algorithmWire, signedAt, fudge, error, other);
  auto want = Mac(names->algorithm, key.Secret, data);
  if (!want) {
    return want.error();
  }
  // The lengths must match first, since the comparison reads mac.size() bytes from both sides; a
  // shortened MAC is therefore refused. CRYPTO_memcmp takes the same time wherever the bytes
  // differ.
  if (mac.size() != want->size() || CRYPTO_memcmp(mac.data(), want->data(), mac.size()) != 0) {
    return base::NewError("dns: tsig: the answer's signature does not verify");
  }
  return base::Ok();
}

}  // namespace clients::dns
