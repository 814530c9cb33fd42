/*
 * Guesses a MIME type by comparing the start of a body with an ordered table of signatures.
 * DetectContentType trims the input and finds the first byte that is not whitespace, then Match
 * tries the entries of kSigs in turn and the first fit decides. The order matters: the text entry
 * accepts whatever has no binary control bytes, HTML and PDF openings included, so it has to stay
 * last. Nothing is kept between calls, and the results are views of string literals that stay
 * valid for the whole run.
 */
#include "platform/http/core/sniff.h"

#include <cstdint>

namespace http {

namespace {

using namespace std::string_view_literals;

enum class Kind { Exact, Masked, Html, Mp4, Text };

// One table entry. `mask` and `skipWS` are read for Masked entries only; Html skips leading
// whitespace regardless, and Mp4 and Text use no pattern.
struct Sig {
  Kind kind;
  std::string_view pat;
  std::string_view mask;
  bool skipWS;
  std::string_view ct;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Letters in the pattern must be upper case: only those are compared without regard to case.
constexpr Sig Html(std::string_view p) { return {Kind::Html, p, {}, false, kHtml}; }
constexpr Sig Exact(std::string_view p, std::string_view ct) {
  return {Kind::Exact, p, {}, false, ct};
}
// Takes the mask before the pattern, the reverse of the order in Sig; swapped arguments would
// still compile.
constexpr Sig Masked(std::string_view m, std::string_view p, std::string_view ct,
                     bool skipWS = false) {
  return {Kind::Masked, p, m, skipWS, ct};
}

// The sv suffix keeps NUL bytes in a pattern. Without it "\x00\x00\x01\x00" would become an empty
// view, which every input starts with. Where a mask byte is 00 the pattern byte must be 00 as
// well, or the entry can never match.
const Sig kSigs[] = {
    Html("<!DOCTYPE HTML"),
    Html("<HTML"),
    Html("<HEAD"),
    Html("<SCRIPT"),
    Html("<IFRAME"),
    Html("<H1"),
    Html("<DIV"),
    Html("<FONT"),
    Html("<TABLE"),
    Html("<A"),
    Html("<STYLE"),
    Html("<TITLE"),
    Html("<B"),
    Html("<BODY"),
    Html("<BR"),
    Html("<P"),
    Html("<!--"),
    Masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
    Exact("%PDF-"sv, "application/pdf"),
    Exact("%!PS-Adobe-"sv, "application/postscript"),
    Masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
    Masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),
    Exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    Exact("BM"sv, "image/bmp"),
    Exact("GIF87a"sv, "image/gif"),
    Exact("GIF89a"sv, "image/gif"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
    Exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    Exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    Masked("\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00AIFF"sv,
           "audio/aiff"),
    Masked("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
    Masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
    Masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00AVI "sv,
           "video/avi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
           "audio/wave"),
    {Kind::Mp4, {}, {}, false, "video/mp4"},
    Exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
    Masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "application/vnd.ms-fontobject"),
    Exact("\x00\x01\x00\x00"sv, "font/ttf"),
    Exact("OTTO"sv, "font/otf"),
    Exact("ttcf"sv, "font/collection"),
    Exact("wOFF"sv, "font/woff"),
    Exact("wOF2"sv, "font/woff2"),
    Exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    Exact("PK\x03\x04"sv, "application/zip"),
    Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    Exact("\x00\x61\x73\x6D"sv, "application/wasm"),
    {Kind::Text, {}, {}, false, "text/plain; charset=utf-8"},
};

bool IsWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// `firstNonWS` must not exceed data.size(), or substr() would throw; it equals the size when the
// data is empty or all whitespace.
bool Match(const Sig& s, std::string_view data, size_t firstNonWS) {
  // Captures `data` by reference, so after a case below drops the leading whitespace, index 0 is
  // the first byte that remains.
  auto at = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  switch (s.kind) {
    case Kind::Exact:
      return data.starts_with(s.pat);
    case Kind::Masked: {
      if (s.skipWS) {
        data = data.substr(firstNonWS);
      }
      if (s.mask.size() != s.pat.size() || data.size() < s.pat.size()) {
        return false;
      }
      // Masked-out bytes become 0 and equal the pattern's 0: in "RIFF", four size bytes, "WAVE",
      // the size can be anything.
      for (size_t i = 0; i < s.pat.size(); i++) {
        if ((at(i) & static_cast<unsigned char>(s.mask[i])) !=
            static_cast<unsigned char>(s.pat[i])) {
          return false;
        }
      }
      return true;
    }
    case Kind::Html: {
      data = data.substr(firstNonWS);
      // One byte more than the pattern, for the terminator read at the end.
      if (data.size() < s.pat.size() + 1) {
        return false;
      }
      for (size_t i = 0; i < s.pat.size(); i++) {
        unsigned char b = static_cast<unsigned char>(s.pat[i]);
        unsigned char db = at(i);
        if (b >= 'A' && b <= 'Z') {
          // Clears the bit that tells lower from upper case: 'h' (0x68) becomes 'H' (0x48). Bytes
          // facing '<', '!' or a digit are compared as they are.
          db &= 0xDF;
        }
        if (b != db) {
          return false;
        }
      }
      // The tag name must end here. "<body>" fails the "<B" entry because 'o' follows, and is
      // matched later by "<BODY".
      unsigned char tt = at(s.pat.size());
      return tt == ' ' || tt == '>';
    }
    case Kind::Mp4: {
      if (data.size() < 12) {
        return false;
      }
      // The first four bytes are a big-endian box length: 00 00 00 18 gives 24.
      uint32_t boxSize =
          uint32_t(at(0)) << 24 | uint32_t(at(1)) << 16 | uint32_t(at(2)) << 8 | at(3);
      // The whole box must lie within the sample, which also keeps the loop's offsets in range.
      if (data.size() < boxSize || boxSize % 4 != 0) {
        return false;
      }
      if (data.substr(4, 4) != "ftyp") {
        return false;
      }
      // Looks at the four-byte brands, skipping offset 12, which holds a version number. A box of
      // 24 bytes has brands at 8, 16 and 20.
      for (size_t st = 8; st < boxSize; st += 4) {
        if (st == 12) {
          continue;
        }
        if (data.substr(st, 3) == "mp4") {
          return true;
        }
      }
      return false;
    }
    case Kind::Text:
      // Tab, line feed, form feed, carriage return and escape (0x1B) pass, as does every byte from
      // 0x20 up, so the encoding is not checked. Empty or all-whitespace data skips the loop and
      // counts as text.
      for (size_t i = firstNonWS; i < data.size(); i++) {
        unsigned char b = at(i);
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) {
    data = data.substr(0, kSniffLen);
  }
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && IsWS(static_cast<unsigned char>(data[firstNonWS]))) {
    firstNonWS++;
  }
  for (const Sig& s : kSigs) {
    if (Match(s, data, firstNonWS)) {
      return s.ct;
    }
  }
  // Reached only when a binary control byte follows the leading whitespace, since the text entry
  // takes everything else.
  return "application/octet-stream";
}

}  // namespace http
