/*
 * Cuts template text into items, one for each call to Next. Next runs state functions, each naming
 * the state to enter next, until one has set item_ and answers kEmitted; insideAction_ tells the
 * following call whether to resume in plain text or within an action. The bytes from start_ to
 * pos_ are the pending item: ThisItem cuts them off, Ignore drops them. Items are views into the
 * input, which must outlive them. The first error or the end of input sets done_, after which Next
 * gives only EOF.
 */
#include "platform/tmpl/lex.h"

#include <algorithm>

#include "platform/base/fmt.h"
#include "platform/base/utf8.h"
#include "platform/tmpl/unicode.h"

namespace tmpl::internal {
namespace {

constexpr char32_t kEOFRune = static_cast<char32_t>(-1);
constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr size_t kTrimMarkerLen = 2;  // "- " or " -"

// The space is part of the marker: {{- 3}} trims, while {{-3}} holds the number minus three.
bool HasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpace(s[1]); }
bool HasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && IsSpace(s[0]) && s[1] == '-';
}

// Going byte by byte is enough, since IsSpace accepts only ASCII and the bytes of longer UTF-8
// sequences are all 0x80 or above.
size_t RightTrimLength(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsSpace(static_cast<unsigned char>(s[n - 1]))) {
    n--;
  }
  return s.size() - n;
}

size_t LeftTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsSpace(static_cast<unsigned char>(s[n]))) {
    n++;
  }
  return n;
}

ItemType Keyword(std::string_view word) {
  static constexpr std::pair<std::string_view, ItemType> kKeys[] = {
      {".", ItemType::kDot},
      {"block", ItemType::kBlock},
      {"break", ItemType::kBreak},
      {"continue", ItemType::kContinue},
      {"define", ItemType::kDefine},
      {"else", ItemType::kElse},
      {"end", ItemType::kEnd},
      {"if", ItemType::kIf},
      {"range", ItemType::kRange},
      {"nil", ItemType::kNil},
      {"template", ItemType::kTemplate},
      {"with", ItemType::kWith},
  };
  for (const auto& [k, t] : kKeys) {
    if (k == word) {
      return t;
    }
  }
  return ItemType::kError;
}

// "%#U": U+0041 'A'.
std::string RuneText(char32_t r) {
  std::string out = base::Sprintf("U+%04X", static_cast<uint32_t>(r));
  if (base::utf8::IsPrint(r)) {
    out += " '";
    base::utf8::AppendRune(out, r);
    out += "'";
  }
  return out;
}

}  // namespace

bool IsSpace(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

bool IsAlphaNumeric(char32_t r) { return r == '_' || IsLetter(r) || IsDigit(r); }

std::string Describe(const Item& item) {
  if (item.type == ItemType::kEOF) {
    return "EOF";
  }
  if (item.type == ItemType::kError) {
    return std::string(item.val);
  }
  // Relies on the keyword types standing after kKeyword in the enum; keep new ones there.
  if (item.type > ItemType::kKeyword) {
    return "<" + std::string(item.val) + ">";
  }
  if (item.val.size() > 10) {
    // "%.10q...": the first ten runes, quoted.
    size_t i = 0;
    for (int n = 0; n < 10 && i < item.val.size(); n++) {
      i += std::max<size_t>(1, base::utf8::DecodeRune(item.val.substr(i)).second);
    }
    return base::Quote(item.val.substr(0, i)) + "...";
  }
  return base::Quote(item.val);
}

char32_t Lexer::NextRune() {
  if (pos_ >= input_.size()) {
    // No rune was consumed, so the flag makes the matching Backup do nothing.
    atEOF_ = true;
    return kEOFRune;
  }
  unsigned char c = static_cast<unsigned char>(input_[pos_]);
  char32_t r = c;
  size_t w = 1;
  if (c >= 0x80) {
    std::tie(r, w) = base::utf8::DecodeRune(input_.substr(pos_));
  }
  pos_ += w;
  if (r == '\n') {
    line_++;
  }
  return r;
}

char32_t Lexer::Peek() {
  char32_t r = NextRune();
  Backup();
  return r;
}

// Undoes one NextRune, including its line count. The width is worked out from the bytes before
// pos_ and not remembered, so it also works right after a Peek, as LexSpace needs.
void Lexer::Backup() {
  if (atEOF_ || pos_ == 0) {
    return;
  }
  size_t w = 1;
  if (static_cast<unsigned char>(input_[pos_ - 1]) >= 0x80) {
    // Step back over one whole UTF-8 sequence (or one invalid byte).
    size_t start = pos_ - 1;
    while (start > 0 && pos_ - start < 4 &&
           (static_cast<unsigned char>(input_[start]) & 0xC0) == 0x80) {
      start--;
    }
    // For é, bytes C3 A9, the loop steps from A9 to C3 and the width 2 covers both. If the width
    // does not reach pos_ exactly, the last byte was read alone.
    auto [r, width] = base::utf8::DecodeRune(input_.substr(start, pos_ - start));
    w = (width == pos_ - start) ? width : 1;
  }
  pos_ -= w;
  if (input_[pos_] == '\n') {
    line_--;
  }
}

// The item carries the line it starts on. line_ must already be right for pos_, as it becomes the
// start line of the next item; hence the CountLines calls in LexText.
Item Lexer::ThisItem(ItemType t) {
  Item i{t, static_cast<uint32_t>(start_), input_.substr(start_, pos_ - start_), startLine_};
  start_ = pos_;
  startLine_ = line_;
  return i;
}

Lexer::State Lexer::Emit(ItemType t) { return EmitItem(ThisItem(t)); }

Lexer::State Lexer::EmitItem(const Item& i) {
  item_ = i;
  return State::kEmitted;
}

// For stretches passed with find, which NextRune never saw. Using it on runes read by NextRune
// would count their line breaks twice.
void Lexer::CountLines(size_t from, size_t to) {
  line_ += static_cast<int>(std::count(input_.begin() + from, input_.begin() + to, '\n'));
}

// Skips what was passed over by moving pos_ directly; its line breaks are counted here.
void Lexer::Ignore() {
  CountLines(start_, pos_);
  start_ = pos_;
  startLine_ = line_;
}

bool Lexer::Accept(std::string_view valid) {
  char32_t r = NextRune();
  // Without the ASCII test the cast would cut U+0130 down to 0x30 and take it for the digit 0.
  if (r != kEOFRune && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) {
    return true;
  }
  Backup();
  return false;
}

void Lexer::AcceptRun(std::string_view valid) {
  while (Accept(valid)) {
  }
}

Lexer::State Lexer::Errorf(std::string message) {
  error_ = std::move(message);
  // The item's text is a view of error_, which is why the message is kept in a member.
  item_ = Item{ItemType::kError, static_cast<uint32_t>(start_), error_, startLine_};
  // Nothing more is read: later calls give EOF.
  done_ = true;
  return State::kEmitted;
}

Item Lexer::Next() {
  if (done_) {
    return Item{ItemType::kEOF, static_cast<uint32_t>(input_.size()), "EOF", line_};
  }
  item_ = Item{ItemType::kEOF, static_cast<uint32_t>(pos_), "EOF", startLine_};
  State s = insideAction_ ? State::kInsideAction : State::kText;
  for (;;) {
    switch (s) {
      case State::kText:
        s = LexText();
        break;
      case State::kLeftDelim:
        s = LexLeftDelim();
        break;
      case State::kComment:
        s = LexComment();
        break;
      case State::kRightDelim:
        s = LexRightDelim();
        break;
      case State::kInsideAction:
        s = LexInsideAction();
        break;
      case State::kSpace:
        s = LexSpace();
        break;
      case State::kIdentifier:
        s = LexIdentifier();
        break;
      case State::kField:
        s = LexFieldOrVariable(ItemType::kField);
        break;
      case State::kVariable:
        s = LexFieldOrVariable(ItemType::kVariable);
        break;
      case State::kChar:
        s = LexQuoted('\'', ItemType::kCharConstant, "unterminated character constant");
        break;
      case State::kNumber:
        s = LexNumber();
        break;
      case State::kQuote:
        s = LexQuoted('"', ItemType::kString, "unterminated quoted string");
        break;
      case State::kRawQuote:
        s = LexRawQuote();
        break;
      case State::kEmitted:
        if (item_.type == ItemType::kEOF) {
          done_ = true;
        }
        return item_;
    }
  }
}

Lexer::State Lexer::LexText() {
  size_t x = input_.find(kLeftDelim, pos_);
  if (x != std::string_view::npos) {
    if (x > pos_) {
      size_t delimEnd = x + kLeftDelim.size();
      size_t trim = 0;
      if (HasLeftTrimMarker(input_.substr(delimEnd))) {
        // For "ab  {{- x}}" the delimiter is at 4 and trim is 2, so the item is ab and Ignore
        // drops the two spaces.
        trim = RightTrimLength(input_.substr(start_, x - start_));
      }
      pos_ = x - trim;
      CountLines(start_, pos_);
      Item i = ThisItem(ItemType::kText);
      pos_ = x;
      Ignore();
      // Text trimmed to nothing gives no item. After a real one the next call enters LexText
      // again, finds the delimiter at pos_ and goes on to kLeftDelim.
      if (!i.val.empty()) {
        return EmitItem(i);
      }
    }
    return State::kLeftDelim;
  }
  pos_ = input_.size();
  if (pos_ > start_) {
    CountLines(start_, pos_);
    return Emit(ItemType::kText);
  }
  return Emit(ItemType::kEOF);
}

Lexer::State Lexer::LexLeftDelim() {
  pos_ += kLeftDelim.size();
  bool trim = HasLeftTrimMarker(input_.substr(pos_));
  size_t afterMarker = trim ? kTrimMarkerLen : 0;
  // A comment may follow the trim marker. No delimiter item is emitted for it, and insideAction_
  // stays false.
  if (input_.substr(pos_ + afterMarker).starts_with(kLeftComment)) {
    pos_ += afterMarker;
    Ignore();
    return State::kComment;
  }
  Item i = ThisItem(ItemType::kLeftDelim);
  insideAction_ = true;
  pos_ += afterMarker;
  Ignore();
  parenDepth_ = 0;
  return EmitItem(i);
}

Lexer::State Lexer::LexComment() {
  pos_ += kLeftComment.size();
  size_t x = input_.find(kRightComment, pos_);
  if (x == std::string_view::npos) {
    return Errorf("unclosed comment");
  }
  pos_ = x + kRightComment.size();
  bool trim = false;
  if (!AtRightDelim(trim)) {
    return Errorf("comment ends before closing delimiter");
  }
  // Comments are not kept.
  if (trim) {
    pos_ += kTrimMarkerLen;
  }
  pos_ += kRightDelim.size();
  if (trim) {
    pos_ += LeftTrimLength(input_.substr(pos_));
  }
  Ignore();
  return State::kText;
}

// Entered only when AtRightDelim has held at pos_. The item is cut between the two Ignore calls,
// so it holds }} alone, while the marker and the white space after }} are dropped with their line
// breaks counted.
Lexer::State Lexer::LexRightDelim() {
  bool trim = false;
  AtRightDelim(trim);
  if (trim) {
    pos_ += kTrimMarkerLen;
    Ignore();
  }
  pos_ += kRightDelim.size();
  Item i = ThisItem(ItemType::kRightDelim);
  if (trim) {
    pos_ += LeftTrimLength(input_.substr(pos_));
    Ignore();
  }
  insideAction_ = false;
  return EmitItem(i);
}

bool Lexer::AtRightDelim(bool& trim) {
  std::string_view rest = input_.substr(pos_);
  if (HasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
    trim = true;
    return true;
  }
  trim = false;
  return rest.starts_with(kRightDelim);
}

Lexer::State Lexer::LexInsideAction() {
  bool trim = false;
  // Must come before the space test, as a trimmed end starts with a space.
  if (AtRightDelim(trim)) {
    if (parenDepth_ == 0) {
      return State::kRightDelim;
    }
    return Errorf("unclosed left paren");
  }
  char32_t r = NextRune();
  if (r == kEOFRune) {
    return Errorf("unclosed action");
  }
  if (IsSpace(r)) {
    Backup();  // the space may belong to " -}}"
    return State::kSpace;
  }
  switch (r) {
    case '=':
      return Emit(ItemType::kAssign);
    case ':':
      if (NextRune() != '=') {
        return Errorf("expected :=");
      }
      return Emit(ItemType::kDeclare);
    case '|':
      return Emit(ItemType::kPipe);
    case '"':
      return State::kQuote;
    case '`':
      return State::kRawQuote;
    case '$':
      return State::kVariable;
    case '\'':
      return State::kChar;
    case '.':
      // ".field", or a number such as ".5".
      if (pos_ < input_.size()) {
        char c = input_[pos_];
        if (c < '0' || c > '9') {
          return State::kField;
        }
      }
      // ScanNumber must see the dot again to read .5 as one number.
      Backup();
      return State::kNumber;
    case '(':
      parenDepth_++;
      return Emit(ItemType::kLeftParen);
    case ')':
      parenDepth_--;
      if (parenDepth_ < 0) {
        return Errorf("unexpected right paren");
      }
      return Emit(ItemType::kRightParen);
    default:
      break;
  }
  if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
    Backup();
    return State::kNumber;
  }
  // Tested after the digits, which are alphanumeric too.
  if (IsAlphaNumeric(r)) {
    Backup();
    return State::kIdentifier;
  }
  if (r < 0x80 && r >= 0x20 && r < 0x7F) {
    return Emit(ItemType::kChar);
  }
  return Errorf("unrecognized character in action: " + RuneText(r));
}

// LexInsideAction has put the first space back, so at least one is read here and pos_ - 1 is
// valid.
Lexer::State Lexer::LexSpace() {
  int numSpaces = 0;
  for (;;) {
    char32_t r = Peek();
    if (r == kEOFRune || !IsSpace(r)) {
      break;
    }
    NextRune();
    numSpaces++;
  }
  // A space followed by "-}}" is a trim marker, not a separator.
  std::string_view rest = input_.substr(pos_ - 1);
  if (HasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
    // The last space belongs to the marker and goes back. If it was the only one, nothing is left
    // to emit; with two spaces before -}}, one becomes a space item.
    Backup();
    if (numSpaces == 1) {
      return State::kInsideAction;
    }
  }
  return Emit(ItemType::kSpace);
}

Lexer::State Lexer::LexIdentifier() {
  for (;;) {
    char32_t r = NextRune();
    if (r != kEOFRune && IsAlphaNumeric(r)) {
      continue;
    }
    Backup();
    std::string_view word = input_.substr(start_, pos_ - start_);
    if (!AtTerminator()) {
      return Errorf("bad character " + RuneText(r));
    }
    ItemType k = Keyword(word);
    if (k != ItemType::kError) {
      // Where break or continue is not enabled, the word is handed on as an ordinary identifier.
      if ((k == ItemType::kBreak && !breakOK_) || (k == ItemType::kContinue && !continueOK_)) {
        return Emit(ItemType::kIdentifier);
      }
      return Emit(k);
    }
    if (word[0] == '.') {
      return Emit(ItemType::kField);
    }
    if (word == "true" || word == "false") {
      return Emit(ItemType::kBool);
    }
    return Emit(ItemType::kIdentifier);
  }
}

// The leading . or $ is already consumed. A further dot ends the item, so .a.b becomes the two
// fields .a and .b.
Lexer::State Lexer::LexFieldOrVariable(ItemType t) {
  if (AtTerminator()) {
    // "." alone is dot, "$" alone the root variable.
    if (t == ItemType::kVariable) {
      return Emit(ItemType::kVariable);
    }
    return Emit(ItemType::kDot);
  }
  char32_t r;
  for (;;) {
    r = NextRune();
    if (r == kEOFRune || !IsAlphaNumeric(r)) {
      Backup();
      break;
    }
  }
  if (!AtTerminator()) {
    return Errorf("bad character " + RuneText(r));
  }
  return Emit(t);
}

bool Lexer::AtTerminator() {
  char32_t r = Peek();
  if (r == kEOFRune || IsSpace(r)) {
    return true;
  }
  switch (r) {
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(':
      return true;
    default:
      break;
  }
  // Both braces are needed: x}} ends a word, x} does not.
  return input_.substr(pos_).starts_with(kRightDelim);
}

// A quoted literal that ends at `quote` on the same line; a backslash escapes the next rune.
Lexer::State Lexer::LexQuoted(char32_t quote, ItemType type, std::string_view unterminated) {
  for (;;) {
    char32_t r = NextRune();
    if (r == '\\') {
      // Passes over the escaped rune, so an escaped quote does not end the literal; a line break
      // or the end of input still falls through to the error.
      r = NextRune();
      if (r != kEOFRune && r != '\n') {
        continue;
      }
    }
    if (r == kEOFRune || r == '\n') {
      return Errorf(std::string(unterminated));
    }
    if (r == quote) {
      break;
    }
  }
  return Emit(type);
}

Lexer::State Lexer::LexNumber() {
  if (!ScanNumber()) {
    return Errorf("bad number syntax: " + base::Quote(input_.substr(start_, pos_ - start_)));
  }
  char32_t sign = Peek();
  if (sign == '+' || sign == '-') {
    // Complex: 1+2i, without spaces, ending in 'i'.
    if (!ScanNumber() || input_[pos_ - 1] != 'i') {
      return Errorf("bad number syntax: " + base::Quote(input_.substr(start_, pos_ - start_)));
    }
    return Emit(ItemType::kComplex);
  }
  return Emit(ItemType::kNumber);
}

// Checks the shape loosely and converts nothing, so 1__2 passes. The result is false when a letter
// or digit follows directly.
bool Lexer::ScanNumber() {
  Accept("+-");
  std::string_view digits = "0123456789_";
  if (Accept("0")) {
    // A leading 0 does not make a float octal.
    if (Accept("xX")) {
      digits = "0123456789abcdefABCDEF_";
    } else if (Accept("oO")) {
      digits = "01234567_";
    } else if (Accept("bB")) {
      digits = "01_";
    }
  }
  AcceptRun(digits);
  if (Accept(".")) {
    AcceptRun(digits);
  }
  // The size of the digit set tells the base: 11 characters is decimal, 23 is hexadecimal. An e is
  // itself a hex digit, so hexadecimal takes p for its exponent; octal and binary take none.
  if (digits.size() == 10 + 1 && Accept("eE")) {
    Accept("+-");
    AcceptRun("0123456789_");
  }
  if (digits.size() == 16 + 6 + 1 && Accept("pP")) {
    Accept("+-");
    AcceptRun("0123456789_");
  }
  Accept("i");
  char32_t r = Peek();
  if (r != kEOFRune && IsAlphaNumeric(r)) {
    // Takes in the offending rune so that the error quotes 3k and not just 3.
    NextRune();
    return false;
  }
  return true;
}

// There are no escapes, and line breaks are allowed; NextRune counts them, while the item keeps
// the line it starts on.
Lexer::State Lexer::LexRawQuote() {
  for (;;) {
    char32_t r = NextRune();
    if (r == kEOFRune) {
      return Errorf("unterminated raw quoted string");
    }
    if (r == '`') {
      break;
    }
  }
  return Emit(ItemType::kRawString);
}

}  // namespace tmpl::internal
