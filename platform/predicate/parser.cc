// The expression syntax is a subset of Go's expression grammar, so that the operator names and
// construct names in messages ("*ast.BinaryExpr") read as the operators of the system expect.
#include <charconv>
#include <memory>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/base/strconv.h"
#include "platform/predicate/predicate.h"

namespace predicate {

namespace {

// Deep enough for any real expression, shallow enough that compiling and evaluating the result
// stay far from the stack's end.
constexpr int kMaxDepth = 200;

// Imag and Char have kinds of their own although no conversion takes them, so that LiteralValue
// can name them when it refuses them.
enum class Tok { End, Ident, Int, Float, Imag, Char, String, Op, Illegal };

// The text is a view into the parsed input, not a copy. An Illegal token leaves it empty and
// carries its message in error.
struct Token {
  Tok kind = Tok::End;
  std::string_view text;
  size_t offset = 0;
  std::string error;  // for Illegal
};

// Every byte from 0x80 up counts as a letter, so a name with multi-byte UTF-8 characters stays one
// identifier.
bool IsLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Cuts the input into tokens on demand. Next notes where a token starts, a scanner moves pos_ past
// it, and make takes the text between the two, so pos_ must be at the token's end before make is
// called. Once the input is used up, each further call gives End.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  Token Next() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      pos_++;
    }
    Token t;
    t.offset = pos_;
    if (pos_ >= in_.size()) {
      return t;
    }
    const unsigned char c = in_[pos_];
    if (IsLetter(c)) {
      while (pos_ < in_.size() && (IsLetter(in_[pos_]) || IsDigit(in_[pos_]))) {
        pos_++;
      }
      return make(t, Tok::Ident);
    }
    // A dot starts a number only when a digit follows: .5 is a Float, while the dot in a.b is an
    // operator.
    if (IsDigit(c) || (c == '.' && pos_ + 1 < in_.size() && IsDigit(in_[pos_ + 1]))) {
      return number(t);
    }
    if (c == '"' || c == '`' || c == '\'') {
      return quoted(t, c);
    }
    // The longer operators are tried before the single characters; otherwise && would come out as
    // two & tokens.
    static constexpr std::string_view kOps[] = {
        "...", "&&", "||", "==", "!=", "<=", ">=", "<<", ">>", "&^", "<-", ":="};
    for (std::string_view op : kOps) {
      if (in_.substr(pos_, op.size()) == op) {
        pos_ += op.size();
        return make(t, Tok::Op);
      }
    }
    // Some of these have no place in the grammar. They are still tokens, so that "a;" fails with
    // "1:2: expected 'EOF', found ';'" and not as an illegal character.
    if (std::string_view("+-*/%&|^<>=!()[]{},.:;~").find(static_cast<char>(c)) !=
        std::string_view::npos) {
      pos_++;
      return make(t, Tok::Op);
    }
    t.kind = Tok::Illegal;
    t.error = base::Sprintf("illegal character %#U", static_cast<int>(c));
    pos_++;
    return t;
  }

 private:
  Token make(Token t, Tok kind) {
    t.kind = kind;
    t.text = in_.substr(t.offset, pos_ - t.offset);
    return t;
  }

  // Underscores are taken wherever they stand; whether they are allowed there is left to the
  // conversion.
  void digits(bool hex) {
    while (pos_ < in_.size() &&
           ((hex ? IsHex(in_[pos_]) : IsDigit(in_[pos_])) || in_[pos_] == '_')) {
      pos_++;
    }
  }

  // Go's number syntax, without its digit checks: a malformed number fails when converted.
  Token number(Token t) {
    bool hex = false;
    bool isFloat = false;
    if (in_[pos_] == '0' && pos_ + 1 < in_.size()) {
      const char p = in_[pos_ + 1];
      if (p == 'x' || p == 'X') {
        hex = true;
        pos_ += 2;
      } else if (p == 'o' || p == 'O' || p == 'b' || p == 'B') {
        pos_ += 2;
      }
    }
    digits(hex);
    // The dots of a "..." operator are not a decimal point: 1... gives the Int 1 and then the
    // operator.
    if (pos_ < in_.size() && in_[pos_] == '.' && in_.substr(pos_, 3) != "...") {
      isFloat = true;
      pos_++;
      digits(hex);
    }
    if (pos_ < in_.size()) {
      const char e = in_[pos_];
      // In a hex number e is a digit and digits(true) has already taken it, so 0x1e5 is an Int.
      // Only p starts a hex exponent, and the exponent itself is decimal, as in 0x1p4.
      if ((!hex && (e == 'e' || e == 'E')) || (hex && (e == 'p' || e == 'P'))) {
        isFloat = true;
        pos_++;
        if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) {
          pos_++;
        }
        digits(false);
      }
    }
    if (pos_ < in_.size() && in_[pos_] == 'i') {
      pos_++;
      return make(t, Tok::Imag);
    }
    return make(t, isFloat ? Tok::Float : Tok::Int);
  }

  // Finds the end of the literal and keeps its quotes in the text. Escapes are only stepped over
  // here; LiteralValue decodes strings later through base::Unquote.
  Token quoted(Token t, unsigned char q) {
    pos_++;
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == static_cast<char>(q)) {
        pos_++;
        return make(t, q == '\'' ? Tok::Char : Tok::String);
      }
      // Only a back-quoted string may run over several lines.
      if (q != '`' && c == '\n') {
        break;
      }
      // Steps over the escaped character as well, so the inner quote of "a\"b" does not end the
      // string. In back quotes a backslash is an ordinary character.
      if (q != '`' && c == '\\' && pos_ + 1 < in_.size()) {
        pos_++;
      }
      pos_++;
    }
    t.kind = Tok::Illegal;
    t.error = q == '`'   ? "raw string literal not terminated"
              : q == '"' ? "string literal not terminated"
                         : "rune literal not terminated";
    // Nothing after an unclosed quote can be told apart from its content, so the rest of the input
    // is dropped.
    pos_ = in_.size();
    return t;
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// The parser builds more constructs than Compiler accepts, so that an expression outside the
// subset is refused by the name of its construct instead of as a syntax error.
enum class Kind {
  BasicLit,
  Ident,
  Selector,
  Call,
  Paren,
  Unary,
  Star,
  Binary,
  Index,
  IndexList,
  Slice,
  TypeAssert
};

// A node owns its children, but text and op are views into the input, which must outlive the tree.
// The parser also relies on text pointing there: it subtracts the input's start from it to get a
// node's offset.
struct Node {
  Kind kind;
  std::string_view text;  // the source of the whole construct
  Tok lit = Tok::End;     // BasicLit: the literal's kind
  // Selector nodes keep the name after the dot here, and Star nodes their operator.
  std::string_view op;    // Unary, Binary: the operator; Ident: the name
  // The operand, the left side, or what is called, selected from or indexed is in x; the right
  // side or the asserted type is in y.
  std::unique_ptr<Node> x, y;
  // Call arguments, or the parts between index brackets. A part left out of a slice adds no entry,
  // so a[:2] has one.
  std::vector<std::unique_ptr<Node>> args;
  // The height of the tree from here down; a leaf has 1. checkDepth sets it once the children are
  // attached.
  int depth = 1;
};

const char* NodeTypeName(Kind k) {
  switch (k) {
    case Kind::BasicLit:
      return "*ast.BasicLit";
    case Kind::Ident:
      return "*ast.Ident";
    case Kind::Selector:
      return "*ast.SelectorExpr";
    case Kind::Call:
      return "*ast.CallExpr";
    case Kind::Paren:
      return "*ast.ParenExpr";
    case Kind::Unary:
      return "*ast.UnaryExpr";
    case Kind::Star:
      return "*ast.StarExpr";
    case Kind::Binary:
      return "*ast.BinaryExpr";
    case Kind::Index:
      return "*ast.IndexExpr";
    case Kind::IndexList:
      return "*ast.IndexListExpr";
    case Kind::Slice:
      return "*ast.SliceExpr";
    case Kind::TypeAssert:
      return "*ast.TypeAssertExpr";
  }
  return "ast.Node";
}

const char* LiteralKindName(Tok t) {
  switch (t) {
    case Tok::Int:
      return "INT";
    case Tok::Float:
      return "FLOAT";
    case Tok::Imag:
      return "IMAG";
    case Tok::Char:
      return "CHAR";
    case Tok::String:
      return "STRING";
    default:
      return "ILLEGAL";
  }
}

// A higher number binds tighter. 0 means that the token is no binary operator, which ends the loop
// in expr.
int BinaryPrecedence(const Token& t) {
  if (t.kind != Tok::Op) {
    return 0;
  }
  const std::string_view op = t.text;
  if (op == "||") {
    return 1;
  }
  if (op == "&&") {
    return 2;
  }
  if (op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=") {
    return 3;
  }
  if (op == "+" || op == "-" || op == "|" || op == "^") {
    return 4;
  }
  if (op == "*" || op == "/" || op == "%" || op == "<<" || op == ">>" || op == "&" || op == "&^") {
    return 5;
  }
  return 0;
}

// Recursive descent over the token stream, one token of look-ahead.
class SyntaxParser {
 public:
  // Reads the first token, since every parsing method expects the look-ahead in tok_ already.
  explicit SyntaxParser(std::string_view in) : in_(in), lex_(in) { next(); }

  base::Result<std::unique_ptr<Node>> ParseAll() {
    auto e = expr(1, 0);
    if (!e) {
      return e;
    }
    // Anything left after a full expression is an error, so "a b" is refused at b.
    if (tok_.kind != Tok::End) {
      return expected("'EOF'");
    }
    return e;
  }

 private:
  void next() { tok_ = lex_.Next(); }

  // "line:column" of a byte offset, as the messages of a compiler give it.
  std::string position(size_t offset) const {
    // Lines and columns count from 1, and columns count bytes: in an a, a line feed and a b,
    // offset 2 is 2:1.
    int line = 1;
    int col = 1;
    for (size_t i = 0; i < offset && i < in_.size(); i++) {
      if (in_[i] == '\n') {
        line++;
        col = 1;
      } else {
        col++;
      }
    }
    return base::Sprintf("%d:%d", line, col);
  }

  base::Error errorAt(size_t offset, std::string_view msg) const {
    return base::Errorf("%s: %s", position(offset), msg);
  }

  // Describes the look-ahead token as the one that does not fit. For "f(1" the text ends at offset
  // 3 and the error reads "1:4: expected ')', found 'EOF'". An Illegal token gives the lexer's own
  // message, which says more than what was expected.
  base::Error expected(std::string_view what) const {
    if (tok_.kind == Tok::Illegal) {
      return errorAt(tok_.offset, tok_.error);
    }
    std::string found;
    if (tok_.kind == Tok::End) {
      found = "'EOF'";
    } else if (tok_.kind == Tok::Op) {
      found = base::Sprintf("'%s'", tok_.text);
    } else {
      found = std::string(tok_.text);
    }
    return errorAt(tok_.offset, base::Sprintf("expected %s, found %s", what, found));
  }

  bool isOp(std::string_view op) const { return tok_.kind == Tok::Op && tok_.text == op; }

  std::unique_ptr<Node> make(Kind k, size_t begin, size_t end) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->text = in_.substr(begin, end - begin);
    return n;
  }

  // Limits the trees that grow in a loop rather than by recursion. In a && b && c each operator
  // puts the tree so far under a new node while nesting stays the same, so 199 operators in a row
  // reach depth 200 and one more is refused. The children's depths are final by now, so looking
  // one level down is enough.
  base::Status checkDepth(Node& n) const {
    for (auto* child : {n.x.get(), n.y.get()}) {
      if (child != nullptr) {
        n.depth = std::max(n.depth, child->depth + 1);
      }
    }
    for (const auto& a : n.args) {
      n.depth = std::max(n.depth, a->depth + 1);
    }
    if (n.depth > kMaxDepth) {
      return errorAt(n.text.data() - in_.data(), "expression nested too deeply");
    }
    return base::Ok();
  }

  // A construct ends where its last consumed token ended, which leaves out the blanks before the
  // look-ahead token. At the end of the input it ends with the input.
  size_t end() const { return tok_.kind == Tok::End ? in_.size() : prevEnd_; }

  void advance() {
    // The end must be noted before next() replaces the token.
    prevEnd_ = tok_.offset + tok_.text.size();
    next();
  }

  // Precedence climbing: takes in operators that bind at least as tightly as minPrec. In a || b &&
  // c, the right side of || is read with minPrec 2, so it takes b && c whole.
  base::Result<std::unique_ptr<Node>> expr(int minPrec, int nesting) {
    // Stops the recursion itself, before any node exists: a long run of opening parentheses would
    // otherwise use up the stack before checkDepth could see a tree.
    if (nesting > kMaxDepth) {
      return errorAt(tok_.offset, "expression nested too deeply");
    }
    auto left = unary(nesting);
    if (!left) {
      return left;
    }
    for (;;) {
      const int prec = BinaryPrecedence(tok_);
      if (prec < minPrec || prec == 0) {
        return left;
      }
      const std::string_view op = tok_.text;
      advance();
      // One level higher makes operators of equal precedence group to the left: in a - b - c the
      // right side is read with minPrec 5, stops at the second minus (4), and the result is (a -
      // b) - c.
      auto right = expr(prec + 1, nesting + 1);
      if (!right) {
        return right;
      }
      const size_t begin = (*left)->text.data() - in_.data();
      auto n = make(Kind::Binary, begin, end());
      n->op = op;
      n->x = std::move(*left);
      n->y = std::move(*right);
      if (auto st = checkDepth(*n); !st) {
        return st.error();
      }
      left = std::move(n);
    }
  }

  base::Result<std::unique_ptr<Node>> unary(int nesting) {
    if (nesting > kMaxDepth) {
      return errorAt(tok_.offset, "expression nested too deeply");
    }
    if (tok_.kind == Tok::Op &&
        (tok_.text == "!" || tok_.text == "-" || tok_.text == "+" || tok_.text == "^" ||
         tok_.text == "&" || tok_.text == "<-" || tok_.text == "*" || tok_.text == "~")) {
      const size_t begin = tok_.offset;
      const std::string_view op = tok_.text;
      advance();
      // The operand is another unary expression and not a whole one, so !a && b means (!a) && b,
      // and !!a nests.
      auto x = unary(nesting + 1);
      if (!x) {
        return x;
      }
      auto n = make(op == "*" ? Kind::Star : Kind::Unary, begin, end());
      n->op = op;
      n->x = std::move(*x);
      if (auto st = checkDepth(*n); !st) {
        return st.error();
      }
      return n;
    }
    return primary(nesting);
  }

  base::Result<std::unique_ptr<Node>> operand(int nesting) {
    const size_t begin = tok_.offset;
    switch (tok_.kind) {
      case Tok::Ident: {
        auto n = make(Kind::Ident, begin, begin + tok_.text.size());
        n->op = tok_.text;
        advance();
        return n;
      }
      case Tok::Int:
      case Tok::Float:
      case Tok::Imag:
      case Tok::Char:
      case Tok::String: {
        auto n = make(Kind::BasicLit, begin, begin + tok_.text.size());
        n->lit = tok_.kind;
        advance();
        return n;
      }
      default:
        break;
    }
    if (isOp("(")) {
      advance();
      auto x = expr(1, nesting + 1);
      if (!x) {
        return x;
      }
      if (!isOp(")")) {
        return expected("')'");
      }
      advance();
      // Parentheses keep a node of their own: Expression looks through it, but argument refuses
      // it.
      auto n = make(Kind::Paren, begin, end());
      n->x = std::move(*x);
      if (auto st = checkDepth(*n); !st) {
        return st.error();
      }
      return n;
    }
    return expected("operand");
  }

  // Reads an operand and then wraps it in each suffix that follows: in a.b(1) the Selector becomes
  // the x of the Call. The loop ends at the first token that starts no suffix.
  base::Result<std::unique_ptr<Node>> primary(int nesting) {
    auto x = operand(nesting);
    if (!x) {
      return x;
    }
    for (;;) {
      // Each wrapper starts where the first operand does, so its text covers the whole chain.
      const size_t begin = (*x)->text.data() - in_.data();
      std::unique_ptr<Node> n;
      if (isOp(".")) {
        advance();
        if (isOp("(")) {
          advance();
          auto type = expr(1, nesting + 1);
          if (!type) {
            return type;
          }
          if (!isOp(")")) {
            return expected("')'");
          }
          advance();
          n = make(Kind::TypeAssert, begin, end());
          n->y = std::move(*type);
        } else if (tok_.kind == Tok::Ident) {
          const std::string_view sel = tok_.text;
          advance();
          n = make(Kind::Selector, begin, end());
          n->op = sel;
        } else {
          return expected("selector or type assertion");
        }
        n->x = std::move(*x);
      } else if (isOp("(")) {
        advance();
        // The end is not known yet, so the text stays empty until the closing bracket has been
        // consumed.
        n = make(Kind::Call, begin, begin);
        while (!isOp(")")) {
          auto a = expr(1, nesting + 1);
          if (!a) {
            return a;
          }
          n->args.push_back(std::move(*a));
          // The loop tests for the closing parenthesis again after a comma, so a trailing comma as
          // in f(1,) is accepted.
          if (isOp(",")) {
            advance();
            continue;
          }
          if (!isOp(")")) {
            return expected("')'");
          }
        }
        advance();
        n->text = in_.substr(begin, end() - begin);
        n->x = std::move(*x);
      } else if (isOp("[")) {
        advance();
        n = make(Kind::Index, begin, begin);
        bool slice = false;
        // Reads up to three parts separated by colons, each of which may be missing.
        for (int part = 0; part < 3; part++) {
          if (!isOp(":") && !isOp("]")) {
            auto e = expr(1, nesting + 1);
            if (!e) {
              return e;
            }
            n->args.push_back(std::move(*e));
          }
          if (isOp(":")) {
            slice = true;
            advance();
            continue;
          }
          if (isOp(",") && !slice) {
            advance();
            n->kind = Kind::IndexList;
            // The loop's increment brings this back to 0, so each element after a comma starts a
            // fresh count: a[1,2] reads 1, resets, reads 2 and stops at the bracket.
            part = -1;
            continue;
          }
          break;
        }
        if (!isOp("]")) {
          return expected("']'");
        }
        // a[:] may be empty, a[] may not.
        if (!slice && n->args.empty()) {
          return expected("operand");
        }
        advance();
        if (slice) {
          n->kind = Kind::Slice;
        }
        n->text = in_.substr(begin, end() - begin);
        n->x = std::move(*x);
      } else {
        return x;
      }
      if (auto st = checkDepth(*n); !st) {
        return st.error();
      }
      x = std::move(n);
    }
  }

  std::string_view in_;
  Lexer lex_;
  Token tok_;
  size_t prevEnd_ = 0;
};

// strconv-style conversions, with their error texts.
base::Result<Value> IntValue(std::string_view s) {
  auto v = base::Atoi(s);
  if (!v) {
    return v.error();
  }
  return Value::Of(*v);
}

// std::from_chars must use up the whole text, so the underscores that the lexer lets through end
// in a syntax error here.
base::Result<Value> FloatValue(std::string_view s) {
  double v = 0;
  std::string_view digits = s;
  auto format = std::chars_format::general;
  // std::from_chars takes no 0x prefix even in hex format, so it is cut off first; the errors
  // still quote the full text.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    digits = s.substr(2);
    format = std::chars_format::hex;
  }
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, format);
  if (ec == std::errc::result_out_of_range) {
    return base::Errorf("strconv.ParseFloat: parsing %q: value out of range", s);
  }
  // A hex float needs its p exponent: 0x1.8p1 is 1.5 * 2 = 3, while 0x1.8 is refused.
  if (ec != std::errc() || ptr != digits.data() + digits.size() ||
      (format == std::chars_format::hex && digits.find_first_of("pP") == std::string_view::npos)) {
    return base::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", s);
  }
  return Value::Of(v);
}

base::Result<Value> LiteralValue(const Node& n) {
  base::Result<Value> v;
  switch (n.lit) {
    case Tok::Int:
      v = IntValue(n.text);
      break;
    case Tok::Float:
      v = FloatValue(n.text);
      break;
    case Tok::String: {
      auto s = base::Unquote(n.text);
      if (!s) {
        v = base::Errorf("strconv.Unquote: %v", s.error());
      } else {
        v = Value::Of(std::move(*s));
      }
      break;
    }
    default:
      // Imag and Char end here, and their error goes out without the "failed to parse argument"
      // wrapping below.
      return base::Errorf("unsupported function argument type: '%s'", LiteralKindName(n.lit));
  }
  if (!v) {
    return base::Errorf("failed to parse argument: %s, error: %s", n.text, v.error().Message());
  }
  return v;
}

// Turns the tree into a Value by walking it from the bottom up, calling the functions and
// operators of the Def on the way. The first error ends the walk and is returned as it is.
class Compiler {
 public:
  explicit Compiler(const Def& d) : d_(d) {}

  base::Result<Value> Expression(const Node& n) const {
    switch (n.kind) {
      case Kind::BasicLit:
        return LiteralValue(n);
      case Kind::Paren:
        return Expression(*n.x);
      case Kind::Binary: {
        const Function* fn = binaryOperation(n.op);
        // An operator may be unknown or left unset in the Def; both give the same error. Testing
        // this before the operands means that it is reported ahead of any mistake inside them.
        if (fn == nullptr || !*fn) {
          return base::Errorf("%s is not supported", n.op);
        }
        auto x = Expression(*n.x);
        if (!x) {
          return x;
        }
        // There is no short cut for && and ||: both sides are worked out before the operator's
        // function runs, and that function receives both results.
        auto y = Expression(*n.y);
        if (!y) {
          return y;
        }
        const Value operands[] = {std::move(*x), std::move(*y)};
        return (*fn)(operands);
      }
      case Kind::Unary: {
        // NOT is the one unary operator with a function. The others parse but are refused here.
        if (n.op != "!" || !d_.operators.NOT) {
          return base::Errorf("%s is not supported", n.op);
        }
        auto x = Expression(*n.x);
        if (!x) {
          return x;
        }
        const Value operands[] = {std::move(*x)};
        return d_.operators.NOT(operands);
      }
      case Kind::Call:
        return Call(n);
      default:
        return base::Errorf("unsupported %s", NodeTypeName(n.kind));
    }
  }

 private:
  // The pointer refers into the Def and may lead to an unset function, so the caller tests both;
  // null means that the operator has no entry at all.
  const Function* binaryOperation(std::string_view op) const {
    const Operators& o = d_.operators;
    if (op == "&&") {
      return &o.AND;
    }
    if (op == "||") {
      return &o.OR;
    }
    if (op == ">") {
      return &o.GT;
    }
    if (op == ">=") {
      return &o.GE;
    }
    if (op == "<") {
      return &o.LT;
    }
    if (op == "<=") {
      return &o.LE;
    }
    if (op == "==") {
      return &o.EQ;
    }
    if (op == "!=") {
      return &o.NEQ;
    }
    return nullptr;
  }

  // Gives the key for the function table: a plain name, or a name with one selector, such as a.b,
  // looked up by its source text. In a.b.c the part before the last dot is itself a selector, so
  // it is refused.
  base::Result<std::string> identifier(const Node& fn) const {
    if (fn.kind == Kind::Selector) {
      if (fn.x->kind != Kind::Ident) {
        return base::Errorf("expected selector identifier, got: %s", NodeTypeName(fn.x->kind));
      }
      return std::string(fn.text);
    }
    if (fn.kind != Kind::Ident) {
      return base::Errorf("expected identifier, got: %s", NodeTypeName(fn.kind));
    }
    return std::string(fn.op);
  }

  base::Result<Value> Call(const Node& n) const {
    auto name = identifier(*n.x);
    if (!name) {
      return name.error();
    }
    // The function is looked up before its arguments are read, so an unknown name is reported even
    // when the arguments are wrong too.
    auto it = d_.functions.find(*name);
    if (it == d_.functions.end() || !it->second) {
      return base::Errorf("unsupported function: %s", *name);
    }
    std::vector<Value> args;
    args.reserve(n.args.size());
    // Arguments are worked out from left to right, and nested calls run before the outer function
    // does.
    for (const auto& a : n.args) {
      auto v = argument(*a);
      if (!v) {
        return v;
      }
      args.push_back(std::move(*v));
    }
    return it->second(args);
  }

  // Narrower than Expression: an argument is a literal or another call. The lexer keeps a sign out
  // of the number, so f(-1) holds a Unary node and fails with "*ast.UnaryExpr is not supported".
  base::Result<Value> argument(const Node& n) const {
    switch (n.kind) {
      case Kind::BasicLit:
        return LiteralValue(n);
      case Kind::Ident:
      case Kind::Selector:
        return base::Errorf("%s is not defined", n.text);
      case Kind::Index:
      case Kind::IndexList:
        return base::NewError("properties are not supported");
      case Kind::Call:
        return Call(n);
      default:
        return base::Errorf("%s is not supported", NodeTypeName(n.kind));
    }
  }

  // Held by reference, so the Def must outlive the compiler; Parse uses it for a single
  // expression.
  const Def& d_;
};

}  // namespace

base::Result<Value> Parser::Parse(std::string_view in) const {
  // The whole text is parsed before anything is evaluated, so a syntax error means that no
  // function has been called. The tree's views into the input are needed only until this method
  // returns.
  SyntaxParser p(in);
  auto tree = p.ParseAll();
  if (!tree) {
    return tree.error();
  }
  return Compiler(d_).Expression(**tree);
}

}  // namespace predicate
