// The field lines of an HTTP/1.1 head read in one pass, for both parsers of the room (requests
// on the server side, everyday answers on the client side): each "name: value" line is checked,
// its name's slot found and its place noted as offsets, sixteen bytes at a time where the bytes
// are plain. A line this reader does not take (folded, odd white space, a byte that is not
// allowed) is left to the caller, which rejects it or reads it the slow way.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/http/core/header.h"

namespace http::field_lines {

// Byte classes: token characters of a field name; what a field value may hold (visible
// characters, space, tab and obs-text).
inline constexpr uint8_t kToken = 1, kText = 2;
inline constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c < 256; c++) {
    t[c] = c == 0x7f ? 0 : kText;
  }
  t['\t'] = kText;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) {
    t[c] |= kToken;
  }
  for (int c = '0'; c <= '9'; c++) {
    t[c] |= kToken;
  }
  for (int c = 'a'; c <= 'z'; c++) {
    t[c] |= kToken;
    t[c - 'a' + 'A'] |= kToken;
  }
  return t;
}();

inline uint8_t ClassOf(char c) { return kClass[static_cast<unsigned char>(c)]; }

#if defined(__SSE2__)
// Byte masks of sixteen bytes: those in [lo, lo + n) (unsigned), by the signed comparison of
// their distance from lo moved to the bottom of the signed range.
inline __m128i InRange(__m128i c, uint8_t lo, uint8_t n) {
  __m128i moved = _mm_add_epi8(c, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
  return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(0x80 + n)));
}
#endif

// The end of the run of field-name (token) bytes from `q`: letters, digits and dashes sixteen
// at a time, the other token bytes one at a time.
inline const char* SkipName(const char* q, const char* end) {
#if defined(__SSE2__)
  while (end - q >= 16) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    __m128i letter = InRange(_mm_or_si128(c, _mm_set1_epi8(0x20)), 'a', 26);
    __m128i digit = InRange(c, '0', 10);
    __m128i dash = _mm_cmpeq_epi8(c, _mm_set1_epi8('-'));
    auto plain =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), dash)));
    if (plain != 0xffff) {
      q += std::countr_one(plain);
      if (*q == ':') {
        return q;
      }
      break;
    }
    q += 16;
  }
#endif
  while (q < end && (ClassOf(*q) & kToken)) {
    q++;
  }
  return q;
}

// The end of the run of field-value bytes from `q`: at the first byte a value may not hold (CR
// and LF among them), or at `end`.
inline const char* SkipText(const char* q, const char* end) {
#if defined(__SSE2__)
  while (end - q >= 16) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    __m128i control = _mm_or_si128(InRange(c, 0, 0x20), _mm_cmpeq_epi8(c, _mm_set1_epi8(0x7f)));
    if (auto m = static_cast<unsigned>(_mm_movemask_epi8(control)); m != 0) {
      q += std::countr_zero(m);
      if (*q != '\t') {
        return q;
      }
      q++;  // a tab belongs to the value
      continue;
    }
    q += 16;
  }
#endif
  while (q < end && (ClassOf(*q) & kText)) {
    q++;
  }
  return q;
}

// How a run of field lines ended.
enum class End {
  kBlank,      // at the blank line, which `q` is past
  kShort,      // the bytes ran out in the line at `q`
  kIrregular,  // the line at `q` is not one this reader takes, or `sink` refused it
};

// Reads field lines from `q` (inside the block that starts at `block`) until the blank line,
// the end of the bytes, or a line it does not take; `q` is left past the blank line or at the
// start of the line it stopped at. Each line read goes to sink(const Header::BlockField&),
// which returns false to stop before it (a limit reached). Lines end in CRLF, or in a bare LF
// too when kBareLF is set; a field's value is trimmed of white space on both sides.
template <bool kBareLF, class Sink>
inline End Read(const char* block, const char*& q, const char* end, Sink&& sink) {
  while (true) {
    const char* name = q;
    if (end - q < 2) {
      if constexpr (kBareLF) {
        if (q < end && *q == '\n') {
          q++;
          return End::kBlank;
        }
      }
      return End::kShort;
    }
    if (q[0] == '\r') {
      if (q[1] != '\n') {
        return End::kIrregular;
      }
      q += 2;
      return End::kBlank;
    }
    if constexpr (kBareLF) {
      if (q[0] == '\n') {
        q++;
        return End::kBlank;
      }
    }
    const char* colon = SkipName(q, end);
    if (colon == end) {
      return End::kShort;
    }
    if (colon == name || *colon != ':') {
      return End::kIrregular;
    }
    const char* v = colon + 1;
    if (v < end && *v == ' ') {
      v++;
    }
    while (v < end && (*v == ' ' || *v == '\t')) {
      v++;
    }
    const char* stop = SkipText(v, end);
    if (stop == end) {
      return End::kShort;
    }
    const char* vend = stop;
    while (vend > v && (vend[-1] == ' ' || vend[-1] == '\t')) {
      vend--;
    }
    const char* next;
    bool crlf = false;
    if (*stop == '\r') {
      if (end - stop < 2) {
        return End::kShort;
      }
      if (stop[1] != '\n') {
        return End::kIrregular;
      }
      next = stop + 2;
      crlf = true;
    } else if (kBareLF && *stop == '\n') {
      next = stop + 1;
    } else {
      return End::kIrregular;
    }
    const auto nameSize = static_cast<size_t>(colon - name);
    // Written as it came when it reads exactly "name: value\r\n".
    const bool line = crlf && v == colon + 2 && colon[1] == ' ' && vend == stop;
    const Header::BlockField f{static_cast<uint32_t>(name - block),
                               static_cast<uint32_t>(nameSize),
                               static_cast<uint32_t>(v - block),
                               static_cast<uint32_t>(vend - v),
                               LookupKnownHeader(std::string_view(name, nameSize)),
                               line};
    if (!sink(f)) {
      return End::kIrregular;
    }
    q = next;
  }
}

}  // namespace http::field_lines
