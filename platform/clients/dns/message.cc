/*
 * Converts DNS messages between their struct form and wire bytes, and builds queries and zone
 * updates. Pack runs a whole message through one Writer, which remembers where name suffixes were
 * written so that later names can point to them. Unpack runs one Reader over the input, follows
 * such pointers and checks each length against the bytes at hand. Names are held as text with
 * escapes; Labels and Reader::Name are the two directions of that form and must agree. Bad input
 * is returned as an error.
 */
#include "platform/clients/dns/message.h"

#include <cctype>
#include <map>

#include "platform/base/fmt.h"

namespace clients::dns {

namespace {

// Counts the length byte of every label and the closing zero as well as the text.
constexpr size_t kMaxName = 255;  // bytes on the wire
constexpr size_t kMaxLabel = 63;
constexpr int kMaxPointers = 127;  // a name of 255 bytes has at most 127 labels

// Folds ASCII letters only and ignores the locale, as DNS name comparison requires.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Splits a name in text form into its labels, reading "\." and "\DDD" escapes.
base::Result<std::vector<std::string>> Labels(std::string_view name) {
  std::vector<std::string> labels;
  // The root has no labels. Without this case its dot would be taken as ending an empty label.
  if (name == ".") {
    return labels;
  }
  std::string label;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (c == '\\') {
      // Exactly three digits make a decimal byte: "\046" is byte 46, a dot that stays inside its
      // label. With fewer digits the code below takes just the next character as it stands.
      if (i + 3 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(name[i + 2])) &&
          std::isdigit(static_cast<unsigned char>(name[i + 3]))) {
        const int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) {
          return base::Errorf("dns: bad escape in name %q", name);
        }
        label.push_back(static_cast<char>(v));
        // Skips the three digits; the loop's own step moves past the backslash.
        i += 3;
        continue;
      }
      if (i + 1 >= name.size()) {
        return base::Errorf("dns: bad escape in name %q", name);
      }
      // The escaped character is taken literally, so "\." adds a dot without ending the label.
      label.push_back(name[++i]);
      continue;
    }
    if (c == '.') {
      // Refuses a leading dot and two dots in a row.
      if (label.empty()) {
        return base::Errorf("dns: empty label in name %q", name);
      }
      labels.push_back(std::move(label));
      // A moved-from string has an unspecified value, so it is emptied before the next label is
      // gathered.
      label.clear();
      continue;
    }
    label.push_back(c);
  }
  // Present only when the name lacks a final dot, so "a.test" and "a.test." give the same labels.
  if (!label.empty()) {
    labels.push_back(std::move(label));
  }
  // Starts at 1 for the closing zero byte. "a.shop.test" comes to 1 + 2 + 5 + 5 = 13 bytes.
  size_t wire = 1;
  for (const auto& l : labels) {
    if (l.size() > kMaxLabel) {
      return base::Errorf("dns: label too long in name %q", name);
    }
    wire += l.size() + 1;
  }
  if (wire > kMaxName) {
    return base::Errorf("dns: name too long: %q", name);
  }
  return labels;
}

// Builds one message in network byte order. Pointers hold offsets from the start of the message,
// so a writer must begin with the header and serve one message only.
class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  size_t Size() const { return out_.size(); }
  // Overwrites two bytes that must already have been written at this offset.
  void Patch16(size_t at, uint16_t v) {
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }

  // Writes a name, pointing to an earlier copy of any of its suffixes.
  base::Status Name(std::string_view name) {
    auto labels = Labels(name);
    if (!labels) {
      return labels.error();
    }
    // Tries the longest remaining suffix first. With "a.shop.test" at offset 12, "shop.test" is
    // known at 14, so a later "b.shop.test" becomes the label "b" and the pointer 0xC00E.
    for (size_t i = 0; i < labels->size(); i++) {
      std::string suffix;
      for (size_t j = i; j < labels->size(); j++) {
        // Length-prefixed exact bytes, as on the wire: a copy in another case would change the
        // names read back.
        suffix.push_back(static_cast<char>((*labels)[j].size()));
        suffix += (*labels)[j];
      }
      if (auto it = seen_.find(suffix); it != seen_.end()) {
        // The two top bits mark a pointer and the other 14 carry the offset. A pointer ends the
        // name, so no zero byte follows.
        U16(static_cast<uint16_t>(0xC000 | it->second));
        return base::Ok();
      }
      // A suffix that starts too far into the message for a 14-bit offset is not remembered; later
      // copies of it are written out in full.
      if (out_.size() < 0x3FFF) {
        seen_.emplace(std::move(suffix), out_.size());
      }
      const auto& l = (*labels)[i];
      U8(static_cast<uint8_t>(l.size()));
      Bytes(std::span(reinterpret_cast<const uint8_t*>(l.data()), l.size()));
    }
    // Reached when no suffix was known. For the root name this byte is the whole name.
    U8(0);
    return base::Ok();
  }

  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
  // Maps each suffix, as length-prefixed labels, to the offset of its first copy.
  std::map<std::string, size_t> seen_;
};

base::Status PackRecord(Writer& w, const Record& r) {
  if (auto st = w.Name(Fqdn(r.Name)); !st) {
    return st;
  }
  w.U16(r.Type);
  w.U16(r.Class);
  w.U32(r.TTL);
  // The data's length is unknown until its names are compressed, so a zero holds the place and is
  // patched at the end.
  const size_t lengthAt = w.Size();
  w.U16(0);
  const size_t start = w.Size();
  if (r.Type == TypeCNAME || r.Type == TypeNS || r.Type == TypePTR) {
    if (auto st = w.Name(Fqdn(r.Target)); !st) {
      return st;
    }
  } else if (r.Type == TypeTXT && r.Data.empty()) {
    // Each string is a length byte and its text: {"v=1", ""} takes 4 + 1 = 5 bytes. A TXT record
    // that has raw Data skips this and is copied as it is below.
    for (const auto& t : r.Texts) {
      if (t.size() > 255) {
        return base::NewError("dns: TXT string longer than 255 bytes");
      }
      w.U8(static_cast<uint8_t>(t.size()));
      w.Bytes(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    }
  } else {
    w.Bytes(r.Data);
  }
  const size_t length = w.Size() - start;
  // The length field has 16 bits; a larger value would be cut by the cast below.
  if (length > 0xFFFF) {
    return base::NewError("dns: record data too long");
  }
  w.Patch16(lengthAt, static_cast<uint16_t>(length));
  return base::Ok();
}

// A cursor over the input, which it does not own: the bytes must outlive the reader. The integer
// and name reads check bounds themselves, while Take and Seek leave that to the caller.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  base::Result<uint8_t> U8() {
    if (pos_ + 1 > in_.size()) {
      return short_();
    }
    return in_[pos_++];
  }
  base::Result<uint16_t> U16() {
    if (pos_ + 2 > in_.size()) {
      return short_();
    }
    const uint16_t v = static_cast<uint16_t>((in_[pos_] << 8) | in_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  base::Result<uint32_t> U32() {
    auto hi = U16();
    if (!hi) {
      return hi.error();
    }
    auto lo = U16();
    if (!lo) {
      return lo.error();
    }
    return (static_cast<uint32_t>(*hi) << 16) | *lo;
  }
  size_t Pos() const { return pos_; }
  void Seek(size_t p) { pos_ = p; }
  bool Has(size_t n) const { return pos_ + n <= in_.size(); }
  // The caller must know that n bytes remain, from Has or an equal check, since subspan past the
  // end is undefined. The result is a view into the input.
  std::span<const uint8_t> Take(size_t n) {
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // Reads a possibly compressed name into text form, escaping what text cannot show.
  base::Result<std::string> Name() {
    std::string out;
    // The walk uses its own position, so pos_ moves only once the whole name has been read.
    size_t p = pos_;
    size_t resume = 0;
    bool jumped = false;
    size_t wire = 0;
    // Each pointer must go strictly backwards, so a loop is impossible, and a name has few of
    // them, so a crafted chain of pointers cannot make reading slow.
    size_t limit = p;
    int hops = 0;
    for (;;) {
      if (p >= in_.size()) {
        return short_();
      }
      const uint8_t len = in_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= in_.size()) {
          return short_();
        }
        // Joins the low six bits with the next byte: C0 0C gives offset 12.
        const size_t target = static_cast<size_t>((len & 0x3F) << 8 | in_[p + 1]);
        if (target >= limit || ++hops > kMaxPointers) {
          return base::NewError("dns: bad compression pointer");
        }
        // Only the first pointer decides where reading goes on: just after its two bytes, whatever
        // else it leads to.
        if (!jumped) {
          resume = p + 2;
          jumped = true;
        }
        // Lowering the limit to each target makes the next pointer go further back still.
        limit = target;
        p = target;
        continue;
      }
      // The top bits 01 and 10 are neither label nor pointer. Past this check the length is at
      // most 63.
      if ((len & 0xC0) != 0) {
        return base::NewError("dns: bad label type");
      }
      p++;
      if (len == 0) {
        break;
      }
      if (p + len > in_.size()) {
        return short_();
      }
      // Counts the name as if written without pointers, since a short message can expand to a long
      // name. The 1 added in the check is the closing zero, so 254 bytes of labels still pass.
      wire += len + 1;
      if (wire + 1 > kMaxName) {
        return base::NewError("dns: name too long");
      }
      for (size_t i = 0; i < len; i++) {
        const unsigned char c = in_[p + i];
        // A dot or backslash within a label is escaped, and other bytes outside visible ASCII, the
        // space included, become three digits, such as \032. Labels turns both back into the same
        // bytes.
        if (c == '.' || c == '\\') {
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
        } else if (c < 0x21 || c > 0x7E) {
          out += base::Sprintf("\\%03d", static_cast<int>(c));
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
      out.push_back('.');
      p += len;
    }
    pos_ = jumped ? resume : p;
    // No labels were read, so this is the root, which the text form writes as a single dot.
    if (out.empty()) {
      out = ".";
    }
    return out;
  }

 private:
  static base::Error short_() { return base::NewError("dns: message too short"); }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

base::Result<Record> UnpackRecord(Reader& r) {
  Record rec;
  auto name = r.Name();
  if (!name) {
    return name.error();
  }
  rec.Name = std::move(*name);
  // The first failure is handed down the chain: after it nothing more is read, and checking the
  // last result covers all four fields.
  auto type = r.U16();
  auto cls = type ? r.U16() : base::Result<uint16_t>(type.error());
  auto ttl = cls ? r.U32() : base::Result<uint32_t>(cls.error());
  auto length = ttl ? r.U16() : base::Result<uint16_t>(ttl.error());
  if (!length) {
    return length.error();
  }
  rec.Type = *type;
  rec.Class = *cls;
  rec.TTL = *ttl;
  // Guarantees that everything up to `end` lies inside the message, which the reads of the data
  // below depend on.
  if (!r.Has(*length)) {
    return base::NewError("dns: message too short");
  }
  const size_t start = r.Pos();
  const size_t end = start + *length;
  if (rec.Type == TypeCNAME || rec.Type == TypeNS || rec.Type == TypePTR) {
    auto target = r.Name();
    if (!target) {
      return target.error();
    }
    // The name may follow pointers out of the record, but its own bytes must fill the stated
    // length exactly, or the next record would start at the wrong place.
    if (r.Pos() != end) {
      return base::NewError("dns: bad record data length");
    }
    rec.Target = std::move(*target);
    return rec;
  }
  if (rec.Type == TypeTXT) {
    while (r.Pos() < end) {
      // Needs no check: the position is below `end`, and `end` was found to be inside the message.
      const uint8_t n = *r.U8();
      // Compared with the record's end, not the message's, so a string cannot run into the next
      // record.
      if (r.Pos() + n > end) {
        return base::NewError("dns: bad record data length");
      }
      auto s = r.Take(n);
      rec.Texts.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
    }
    return rec;
  }
  auto data = r.Take(*length);
  rec.Data.assign(data.begin(), data.end());
  return rec;
}

}  // namespace

// Adds the final dot unless there is one, so applying it twice changes nothing; the empty name
// becomes the root ".".
std::string Fqdn(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') {
    out.push_back('.');
  }
  return out;
}

// Compares the text forms after dropping one final dot from each, so "A.Test." equals "a.test" and
// the empty name equals ".".
bool EqualNames(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') {
    a.remove_suffix(1);
  }
  if (!b.empty() && b.back() == '.') {
    b.remove_suffix(1);
  }
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != Lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::string RcodeText(uint8_t rcode) {
  static const char* const names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                      "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                      "NXRRSET", "NOTAUTH", "NOTZONE"};
  // Codes beyond the table get a numeric text: 11 gives "RCODE11".
  if (rcode < std::size(names)) {
    return names[rcode];
  }
  return base::Sprintf("RCODE%d", static_cast<int>(rcode));
}

// An UPDATE message reuses the query layout: the question section names the zone, with type SOA,
// and the authority section carries the changes that the two functions below append.
Message NewUpdate(std::string_view zone) {
  Message m;
  m.Opcode = OpcodeUpdate;
  m.Questions.push_back(Question{Fqdn(zone), TypeSOA, ClassINET});
  return m;
}

void UpdateAddTXT(Message& update, std::string_view name, uint32_t ttl,
                  std::vector<std::string> texts) {
  update.Authority.push_back(Record{.Name = Fqdn(name),
                                    .Type = TypeTXT,
                                    .Class = ClassINET,
                                    .TTL = ttl,
                                    .Texts = std::move(texts)});
}

void UpdateRemoveTXT(Message& update, std::string_view name, std::vector<std::string> texts) {
  // In an update, class NONE with a TTL of zero deletes the one record whose data equals this, so
  // the texts must be those it was added with. Other TXT records of the name stay.
  update.Authority.push_back(Record{.Name = Fqdn(name),
                                    .Type = TypeTXT,
                                    .Class = ClassNONE,
                                    .TTL = 0,
                                    .Texts = std::move(texts)});
}

Message NewQuery(std::string_view name, uint16_t type) {
  Message m;
  // Asks the server to resolve the name on the client's behalf.
  m.RecursionDesired = true;
  m.Questions.push_back(Question{Fqdn(name), type, ClassINET});
  return m;
}

base::Result<std::vector<uint8_t>> Pack(const Message& m) {
  // The header has 16 bits for each count, so a larger section would be announced with a wrong
  // number.
  if (m.Questions.size() > 0xFFFF || m.Answer.size() > 0xFFFF || m.Authority.size() > 0xFFFF ||
      m.Additional.size() > 0xFFFF) {
    return base::NewError("dns: too many records");
  }
  Writer w;
  w.U16(m.Id);
  // Each field has a fixed place in the word. An authoritative response with both recursion bits
  // and code 3 gives 0x8583, and opcode 5 adds 0x2800.
  uint16_t flags = 0;
  flags |= m.Response ? 0x8000 : 0;
  flags |= static_cast<uint16_t>((m.Opcode & 0x0F) << 11);
  flags |= m.Authoritative ? 0x0400 : 0;
  flags |= m.Truncated ? 0x0200 : 0;
  flags |= m.RecursionDesired ? 0x0100 : 0;
  flags |= m.RecursionAvailable ? 0x0080 : 0;
  flags |= m.Rcode & 0x0F;
  w.U16(flags);
  w.U16(static_cast<uint16_t>(m.Questions.size()));
  w.U16(static_cast<uint16_t>(m.Answer.size()));
  w.U16(static_cast<uint16_t>(m.Authority.size()));
  w.U16(static_cast<uint16_t>(m.Additional.size()));
  for (const auto& q : m.Questions) {
    if (auto st = w.Name(Fqdn(q.Name)); !st) {
      return st.error();
    }
    w.U16(q.Type);
    w.U16(q.Class);
  }
  // The order must match the counts written above, because a reader tells the sections apart by
  // count alone.
  for (const auto* section : {&m.Answer, &m.Authority, &m.Additional}) {
    for (const auto& r : *section) {
      if (auto st = PackRecord(w, r); !st) {
        return st.error();
      }
    }
  }
  return w.Take();
}

// Reads the header's counts and then that many entries; bytes after the last record are ignored. A
// failure in the header or a question is an error even with the truncation flag set, which excuses
// only the records.
base::Result<Message> Unpack(std::span<const uint8_t> wire) {
  Reader r(wire);
  uint16_t header[6];
  for (auto& h : header) {
    auto v = r.U16();
    if (!v) {
      return v.error();
    }
    h = *v;
  }
  Message m;
  m.Id = header[0];
  const uint16_t flags = header[1];
  m.Response = flags & 0x8000;
  m.Opcode = static_cast<uint8_t>((flags >> 11) & 0x0F);
  m.Authoritative = flags & 0x0400;
  m.Truncated = flags & 0x0200;
  m.RecursionDesired = flags & 0x0100;
  m.RecursionAvailable = flags & 0x0080;
  m.Rcode = static_cast<uint8_t>(flags & 0x0F);
  // Nothing is reserved from the stated count: a false 65535 on a short message ends at the first
  // read that runs out of bytes.
  for (uint16_t i = 0; i < header[2]; i++) {
    Question q;
    auto name = r.Name();
    if (!name) {
      return name.error();
    }
    q.Name = std::move(*name);
    auto type = r.U16();
    auto cls = type ? r.U16() : base::Result<uint16_t>(type.error());
    if (!cls) {
      return cls.error();
    }
    q.Type = *type;
    q.Class = *cls;
    m.Questions.push_back(std::move(q));
  }
  // Listed in wire order, so that section s goes with the count in header[3 + s].
  std::vector<Record>* sections[] = {&m.Answer, &m.Authority, &m.Additional};
  for (int s = 0; s < 3; s++) {
    for (uint16_t i = 0; i < header[3 + s]; i++) {
      auto rec = UnpackRecord(r);
      if (!rec) {
        // A reply cut short keeps what was read so far when it says it was truncated.
        if (m.Truncated) {
          return m;
        }
        return rec.error();
      }
      sections[s]->push_back(std::move(*rec));
    }
  }
  return m;
}

}  // namespace clients::dns
