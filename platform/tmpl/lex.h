// Internal to platform/tmpl: the lexer that cuts template text into items (text, delimiters,
// words, literals). The parser pulls items one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl::internal {

enum class ItemType : uint8_t {
  kError,
  kBool,
  kChar,  // a printable ASCII character that is not an operator (',' of range declarations)
  kCharConstant,
  kComment,
  kComplex,
  kAssign,   // =
  kDeclare,  // :=
  kEOF,
  kField,  // .Name
  kIdentifier,
  kLeftDelim,
  kLeftParen,
  kNumber,
  kPipe,
  kRawString,
  kRightDelim,
  kRightParen,
  kSpace,
  kString,
  kText,
  kVariable,  // $name
  kKeyword,   // keywords follow
  kBlock,
  kBreak,
  kContinue,
  kDot,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

struct Item {
  ItemType type = ItemType::kEOF;
  uint32_t pos = 0;      // byte offset in the input
  std::string_view val;  // a view of the input, or of the lexer's error text
  int line = 1;
};

// The parser's wording for an item in messages: "EOF", `"text"`, "<keyword>".
std::string Describe(const Item& item);

class Lexer {
 public:
  // `breakOK`/`continueOK`: the words are keywords (a function of that name makes them plain
  // identifiers instead).
  Lexer(std::string_view input, bool breakOK, bool continueOK)
      : input_(input), breakOK_(breakOK), continueOK_(continueOK) {}

  Item Next();

 private:
  enum class State : uint8_t {
    kText,
    kLeftDelim,
    kComment,
    kRightDelim,
    kInsideAction,
    kSpace,
    kIdentifier,
    kField,
    kVariable,
    kChar,
    kNumber,
    kQuote,
    kRawQuote,
    kEmitted,
  };

  char32_t NextRune();
  char32_t Peek();
  void Backup();
  State Emit(ItemType t);
  State EmitItem(const Item& i);
  Item ThisItem(ItemType t);
  void Ignore();
  void CountLines(size_t from, size_t to);
  bool Accept(std::string_view valid);
  void AcceptRun(std::string_view valid);
  State Errorf(std::string message);
  bool AtTerminator();
  bool AtRightDelim(bool& trim);
  bool ScanNumber();

  State LexText();
  State LexLeftDelim();
  State LexComment();
  State LexRightDelim();
  State LexInsideAction();
  State LexSpace();
  State LexIdentifier();
  State LexFieldOrVariable(ItemType t);
  State LexQuoted(char32_t quote, ItemType type, std::string_view unterminated);
  State LexNumber();
  State LexRawQuote();

  std::string_view input_;
  bool breakOK_;
  bool continueOK_;
  size_t pos_ = 0;
  size_t start_ = 0;
  int line_ = 1;
  int startLine_ = 1;
  int parenDepth_ = 0;
  bool insideAction_ = false;
  bool atEOF_ = false;
  bool done_ = false;
  Item item_;
  std::string error_;
};

bool IsSpace(char32_t r);
bool IsAlphaNumeric(char32_t r);

}  // namespace tmpl::internal
