// The parser: items from the lexer to the trees of one template text. The grammar and the
// messages follow the reference implementation of the language, so that templates written for
// it are accepted and rejected alike.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "platform/base/fmt.h"
#include "platform/base/strconv.h"
#include "platform/base/utf8.h"
#include "platform/tmpl/lex.h"
#include "platform/tmpl/node.h"
#include "platform/tmpl/stack.h"
#include "platform/tmpl/template.h"

namespace tmpl::internal {
namespace {

// Turns template text into a set of named parse trees by recursive descent, and writes nodes back
// as text for messages. Parse runs one Parser: ParseTop loops over text and actions, Action picks
// the construct, and Pipeline, Command, Operand and Term take apart what stands between the
// delimiters. These steps share a small push-back buffer of items, the variable names in scope,
// the current tree and one failure flag that stops the descent. A define or block swaps in a tree
// of its own, and Add files each finished tree in the set, the top-level one last. Nodes belong to
// the tree that was current when they were made.
bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Covers letters beyond 'f' too, so a caller has to check the digit against its base; 99 stands
// for a character that is no digit and is larger than any value returned for one.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'Z') {
    return c - 'A' + 10;
  }
  return 99;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool ParseUint(std::string_view s, uint64_t& out) {
  return base::ParseUintLiteral(s, out) == base::NumStatus::kOk;
}

bool ParseInt(std::string_view s, int64_t& out) {
  return base::ParseIntLiteral(s, out) == base::NumStatus::kOk;
}

// strconv.ParseFloat(s, 64) for the forms the lexer lets through.
bool ParseFloat(std::string_view s, double& out) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    body.remove_prefix(1);
  }
  bool hex = body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x';
  // Octal and binary prefixes belong to integers alone, so "0b1" has no float form.
  if (body.size() >= 2 && body[0] == '0' && (Lower(body[1]) == 'o' || Lower(body[1]) == 'b')) {
    return false;
  }
  // strtod would take "0x1F" as 31, so the missing exponent has to be caught before the call.
  if (hex && s.find_first_of("pP") == std::string_view::npos) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  std::string clean;
  clean.reserve(s.size());
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
    } else {
      clean.push_back(c);
    }
  }
  // strtod stops at an underscore, so it gets the copy without them, while their placement can
  // only be judged on the original spelling.
  if (underscores && !base::UnderscoreOK(s)) {
    return false;
  }
  if (clean.empty() || clean == "." || clean == "+" || clean == "-") {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  // The whole text must be consumed; a number followed by leftovers, such as "1.5x", is refused
  // rather than cut short.
  if (end != clean.c_str() + clean.size()) {
    return false;
  }
  // ERANGE is also set for results too small to represent. Only overflow is refused: "1e999"
  // fails, while "1e-999" passes with the tiny or zero value that strtod returns.
  if (errno == ERANGE && std::isinf(v)) {
    return false;
  }
  out = v;
  return true;
}

// strconv.UnquoteChar for a character constant; returns false on bad syntax.
bool UnquoteChar(std::string_view s, char32_t& value, std::string_view& tail) {
  if (s.empty()) {
    return false;
  }
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == '\'') {
    return false;
  }
  if (c >= 0x80) {
    auto [r, w] = base::utf8::DecodeRune(s);
    value = r;
    tail = s.substr(w);
    return true;
  }
  if (c != '\\') {
    value = c;
    tail = s.substr(1);
    return true;
  }
  if (s.size() <= 1) {
    return false;
  }
  char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a':
      value = '\a';
      break;
    case 'b':
      value = '\b';
      break;
    case 'f':
      value = '\f';
      break;
    case 'n':
      value = '\n';
      break;
    case 'r':
      value = '\r';
      break;
    case 't':
      value = '\t';
      break;
    case 'v':
      value = '\v';
      break;
    case '\\':
      value = '\\';
      break;
    case '\'':
      value = '\'';
      break;
    case 'x':
    case 'u':
    case 'U': {
      // The digit count is fixed by the letter, and eight hex digits still fit in 32 bits. With
      // "\x41" the loop gives 4, then 4 * 16 + 1 = 65, the letter A.
      size_t n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
      if (s.size() < n) {
        return false;
      }
      uint32_t v = 0;
      for (size_t i = 0; i < n; i++) {
        if (!IsHexDigit(s[i])) {
          return false;
        }
        v = v * 16 + static_cast<uint32_t>(DigitValue(s[i]));
      }
      s.remove_prefix(n);
      if (e != 'x' && (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000))) {
        return false;
      }
      value = v;
      break;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // Octal escapes have exactly three digits, the first of which is already in `e`. "\101"
      // gives 1, then 8, then 65; "\400" reaches 256 and is refused by the check below.
      uint32_t v = static_cast<uint32_t>(e - '0');
      if (s.size() < 2) {
        return false;
      }
      for (size_t i = 0; i < 2; i++) {
        int d = s[i] - '0';
        if (d < 0 || d > 7) {
          return false;
        }
        v = v * 8 + static_cast<uint32_t>(d);
      }
      if (v > 255) {
        return false;
      }
      s.remove_prefix(2);
      value = v;
      break;
    }
    default:
      return false;
  }
  tail = s;
  return true;
}

bool IsBuiltin(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "and",    "call",    "html",     "index", "slice", "js", "len", "not", "or", "print",
      "printf", "println", "urlquery", "eq",    "ge",    "gt", "le",  "lt",  "ne"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Always returns at least one element, since text without a dot comes back whole; UseVar relies on
// this when it reads the first one. "$x.A" gives "$x" and "A".
std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

class Parser {
 public:
  // The lexer is built on *text_, so `text` must not be null and text_ has to be declared before
  // lex_. The words break and continue are keywords only while no function of that name is
  // defined.
  Parser(std::string_view name, std::shared_ptr<const std::string> text, const void* ctx,
         HasFunction hasFunction)
      : name_(name),
        text_(std::move(text)),
        ctx_(ctx),
        hasFunction_(hasFunction),
        lex_(*text_, !hasFunction(ctx, "break"), !hasFunction(ctx, "continue")) {}

  // Good for a single call, since it moves the set out. The top-level tree is added after the
  // definitions inside it, so a define that uses the template's own name is already there when Add
  // compares the two.
  base::Result<TreeSet> Run() {
    tree_ = NewTree(std::string(name_));
    ParseTop();
    if (!failed_) {
      Add();
    }
    if (failed_) {
      return base::Error(error_, &kParseError);
    }
    return std::move(set_);
  }

 private:
  // Each tree shares ownership of the source text because its text nodes are views into it. A
  // defined template gets its own name, but parseName stays that of the enclosing text, where its
  // positions are counted.
  std::shared_ptr<Tree> NewTree(std::string name) {
    auto t = std::make_shared<Tree>();
    t->name = std::move(name);
    t->parseName = std::string(name_);
    t->text = text_;
    return t;
  }

  // Error handling: the first error wins; every step returns null (or false) after it.
  std::nullptr_t Errorf(std::string message) {
    if (!failed_) {
      failed_ = true;
      error_ = base::Sprintf("template: %s:%d: %s", name_, token_[0].line, message);
    }
    return nullptr;
  }

  // An error item carries the lexer's own message, so it is passed on instead of being described.
  // If the action began on another line, its start is added; when the message already ends in "
  // action", only " started at name:line" is appended so that the word does not appear twice.
  std::nullptr_t Unexpected(const Item& token, std::string_view context) {
    if (token.type == ItemType::kError) {
      std::string extra;
      if (actionLine_ != 0 && actionLine_ != token.line) {
        extra = base::Sprintf(" in action started at %s:%d", name_, actionLine_);
        if (token.val.ends_with(" action")) {
          extra = extra.substr(std::string_view(" in action").size());
        }
      }
      return Errorf(std::string(token.val) + extra);
    }
    return Errorf(base::Sprintf("unexpected %s in %s", Describe(token), context));
  }

  // token_ works as a stack read from the top: peekCount_ items are waiting, the next one at index
  // peekCount_ - 1, and slot 0 holds the item lexed last. The lexer is asked only when nothing is
  // waiting.
  Item NextItem() {
    if (peekCount_ > 0) {
      peekCount_--;
    } else {
      token_[0] = lex_.Next();
    }
    return token_[peekCount_];
  }
  // Takes back the last NextItem, whose item is still in its slot. Pushing back earlier items as
  // well needs Backup2 or Backup3, since the lexer has overwritten them.
  void Backup() { peekCount_++; }
  // Puts `t1` in front of the item lexed last, which is still in slot 0: the next reads give t1,
  // then that item.
  void Backup2(const Item& t1) {
    token_[1] = t1;
    peekCount_ = 2;
  }
  // The arguments are in reading order: the next reads give t2, t1, then the item lexed last.
  void Backup3(const Item& t2, const Item& t1) {
    token_[1] = t1;
    token_[2] = t2;
    peekCount_ = 3;
  }
  Item Peek() {
    if (peekCount_ > 0) {
      return token_[peekCount_ - 1];
    }
    peekCount_ = 1;
    token_[0] = lex_.Next();
    return token_[0];
  }
  Item NextNonSpace() {
    Item t;
    do {
      t = NextItem();
    } while (t.type == ItemType::kSpace);
    return t;
  }
  // Only the item found is pushed back; the spaces before it are gone for good. Where a space
  // matters, as between arguments, the caller has to look with Peek first.
  Item PeekNonSpace() {
    Item t = NextNonSpace();
    Backup();
    return t;
  }
  // Consumes the item even when it is the wrong one, which does no harm because the error ends the
  // parse. `out` is written only on success.
  bool Expect(ItemType expected, std::string_view context, Item* out = nullptr) {
    Item t = NextNonSpace();
    if (t.type != expected) {
      Unexpected(t, context);
      return false;
    }
    if (out != nullptr) {
      *out = t;
    }
    return true;
  }

  Tree* T() { return tree_.get(); }

  void ParseTop() {
    T()->root = T()->New<ListNode>(NodeType::kList, Peek().pos, T());
    while (!failed_ && Peek().type != ItemType::kEOF) {
      if (Peek().type == ItemType::kLeftDelim) {
        Item delim = NextItem();
        // A define is recognised only here, at the top level. Inside a branch or another body the
        // word reaches Pipeline and is reported as unexpected.
        if (NextNonSpace().type == ItemType::kDefine) {
          ParseDefinition();
          continue;
        }
        // The item after the delimiter has already been read, so both go back, and TextOrAction
        // sees the action from its start.
        Backup2(delim);
      }
      Node* n = TextOrAction();
      if (n == nullptr) {
        return;
      }
      // ItemList consumes the end or else of an open construct, so one that arrives here has
      // nothing to close.
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        Errorf("unexpected " + n->String());
        return;
      }
      T()->root->nodes.push_back(n);
    }
  }

  // A sub-template (define or block) is parsed into a tree of its own with fresh variables.
  struct Saved {
    std::shared_ptr<Tree> tree;
    std::vector<std::string> vars;
    int rangeDepth;
  };
  // The fresh state hides the caller's variables, and the zero range depth means that a break
  // inside a block cannot leave a range around it. depth_ is deliberately not part of it: nested
  // blocks keep counting towards the limit. Each Enter must be paired with Leave, on failure too,
  // or the outer tree stays in the saved state.
  Saved Enter(std::string name) {
    Saved s{std::move(tree_), std::move(vars_), rangeDepth_};
    tree_ = NewTree(std::move(name));
    vars_ = {"$"};
    rangeDepth_ = 0;
    return s;
  }
  void Leave(Saved s) {
    tree_ = std::move(s.tree);
    vars_ = std::move(s.vars);
    rangeDepth_ = s.rangeDepth;
  }

  void ParseDefinition() {
    constexpr std::string_view context = "define clause";
    Item name = NextNonSpace();
    if (name.type != ItemType::kString && name.type != ItemType::kRawString) {
      Unexpected(name, context);
      return;
    }
    auto unquoted = base::Unquote(name.val);
    if (!unquoted) {
      Errorf("invalid syntax");
      return;
    }
    Saved saved = Enter(*unquoted);
    if (Expect(ItemType::kRightDelim, context)) {
      SubTemplateBody(context);
    }
    Leave(std::move(saved));
  }

  // The body of a define or block, up to its {{end}}, as the current tree's root.
  void SubTemplateBody(std::string_view context) {
    Node* end = nullptr;
    ListNode* list = ItemList(&end);
    if (list == nullptr) {
      return;
    }
    T()->root = list;
    if (end->type != NodeType::kEnd) {
      Errorf(base::Sprintf("unexpected %s in %s", end->String(), context));
      return;
    }
    // Has to run before the caller's Leave, because Add files whichever tree is current.
    Add();
  }

  // Records the current tree in the set; a second non-empty definition of a name in the same
  // text is an error.
  void Add() {
    auto it = set_.find(T()->name);
    if (it == set_.end() || IsEmptyTree(it->second->root)) {
      set_[T()->name] = tree_;
      return;
    }
    if (!IsEmptyTree(T()->root)) {
      Errorf(base::Sprintf("template: multiple definition of template %q", T()->name));
    }
  }

  // Collects nodes up to an end or else, which is consumed and handed back through `next` rather
  // than added to the list. `next` is set only when the result is not null, so callers test the
  // list first. Running out of input is an error, as a body must be closed.
  ListNode* ItemList(Node** next) {
    ListNode* list = T()->New<ListNode>(NodeType::kList, PeekNonSpace().pos, T());
    while (PeekNonSpace().type != ItemType::kEOF) {
      Node* n = TextOrAction();
      if (n == nullptr) {
        return nullptr;
      }
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        *next = n;
        return list;
      }
      list->nodes.push_back(n);
    }
    return Errorf("unexpected EOF");
  }

  Node* TextOrAction() {
    Item token = NextNonSpace();
    switch (token.type) {
      case ItemType::kText:
        return T()->New<TextNode>(token.pos, T(), token.val);
      case ItemType::kLeftDelim: {
        // Remembered so that an error item found further down can name the line where the action
        // opened; 0 means that no action is open.
        actionLine_ = token.line;
        Node* n = Action();
        actionLine_ = 0;
        return n;
      }
      default:
        return Unexpected(token, "input");
    }
  }

  Node* Action() {
    Item token = NextNonSpace();
    switch (token.type) {
      case ItemType::kBlock:
        return BlockControl();
      case ItemType::kBreak:
        return BreakOrContinue(token, NodeType::kBreak, "{{break}}");
      case ItemType::kContinue:
        return BreakOrContinue(token, NodeType::kContinue, "{{continue}}");
      case ItemType::kElse:
        return ElseControl();
      case ItemType::kEnd: {
        Item t;
        if (!Expect(ItemType::kRightDelim, "end", &t)) {
          return nullptr;
        }
        return T()->New<MarkerNode>(NodeType::kEnd, t.pos, T());
      }
      case ItemType::kIf:
        return Branch(NodeType::kIf, "if");
      case ItemType::kRange:
        return Branch(NodeType::kRange, "range");
      case ItemType::kTemplate:
        return TemplateControl();
      case ItemType::kWith:
        return Branch(NodeType::kWith, "with");
      default:
        break;
    }
    // The item belongs to the pipeline, so it goes back before parsing starts; the peek is only
    // for its position.
    Backup();
    Item t = Peek();
    // Variables declared here persist until the end of the enclosing control structure.
    PipeNode* pipe = Pipeline("command", ItemType::kRightDelim);
    if (pipe == nullptr) {
      return nullptr;
    }
    return T()->New<ActionNode>(t.pos, T(), pipe);
  }

  Node* BreakOrContinue(const Item& token, NodeType type, std::string_view word) {
    Item t = NextNonSpace();
    if (t.type != ItemType::kRightDelim) {
      return Unexpected(t, word);
    }
    // rangeDepth_ counts the range bodies open around this point in the current template.
    if (rangeDepth_ == 0) {
      return Errorf(base::Sprintf("%s outside {{range}}", word));
    }
    return T()->New<MarkerNode>(type, token.pos, T());
  }

  Node* ElseControl() {
    Item peek = PeekNonSpace();
    // "{{else if" and "{{else with" are read as "{{else}}{{if" with the "end" implied.
    if (peek.type == ItemType::kIf || peek.type == ItemType::kWith) {
      return T()->New<MarkerNode>(NodeType::kElse, peek.pos, T());
    }
    Item t;
    if (!Expect(ItemType::kRightDelim, "else", &t)) {
      return nullptr;
    }
    return T()->New<MarkerNode>(NodeType::kElse, t.pos, T());
  }

  // Parses the pipeline, the body and an optional else part, through the closing end. The level
  // count is shared with blocks and parentheses, and each "else if" recurses, so a long chain of
  // them uses up levels as real nesting does.
  Node* Branch(NodeType type, std::string_view context) {
    if (++depth_ > kMaxParseDepth || stack_.Exceeded()) {
      return Errorf("max control nesting depth exceeded");
    }
    // Names declared in the pipeline or the bodies are dropped together at the end. With only "$"
    // in scope, mark is 1; "$i, $e :=" raises the size to 3, and the resize brings it back to 1.
    size_t mark = vars_.size();
    BranchNode* b = T()->New<BranchNode>(type, 0, T());
    b->pipe = Pipeline(context, ItemType::kRightDelim);
    if (b->pipe != nullptr) {
      b->pos = b->pipe->pos;
      if (type == NodeType::kRange) {
        rangeDepth_++;
      }
      Node* next = nullptr;
      b->list = ItemList(&next);
      // Lowered before the else part is read: that part is not in the loop, so a break there needs
      // another range around it.
      if (type == NodeType::kRange) {
        rangeDepth_--;
      }
      if (b->list != nullptr && next->type == NodeType::kElse) {
        // ElseControl left the "if" unread. The inner Branch consumes the only end there is, so no
        // second one is looked for here. A mixed pair, such as "else if" under a with, falls
        // through to ItemList, which reports the word as unexpected input.
        if (type == NodeType::kIf && Peek().type == ItemType::kIf) {
          NextItem();
          b->elseList = T()->New<ListNode>(NodeType::kList, next->pos, T());
          Node* inner = Branch(NodeType::kIf, "if");
          if (inner != nullptr) {
            b->elseList->nodes.push_back(inner);
          }
        } else if (type == NodeType::kWith && Peek().type == ItemType::kWith) {
          NextItem();
          b->elseList = T()->New<ListNode>(NodeType::kList, next->pos, T());
          Node* inner = Branch(NodeType::kWith, "with");
          if (inner != nullptr) {
            b->elseList->nodes.push_back(inner);
          }
        } else {
          b->elseList = ItemList(&next);
          if (b->elseList != nullptr && next->type != NodeType::kEnd) {
            Errorf("expected end; found " + next->String());
          }
        }
      }
    }
    vars_.resize(mark);
    depth_--;
    return failed_ ? nullptr : b;
  }

  bool TemplateName(const Item& token, std::string_view context, std::string& name) {
    if (token.type != ItemType::kString && token.type != ItemType::kRawString) {
      Unexpected(token, context);
      return false;
    }
    auto s = base::Unquote(token.val);
    if (!s) {
      Errorf("invalid syntax");
      return false;
    }
    name = std::move(*s);
    return true;
  }

  Node* TemplateControl() {
    constexpr std::string_view context = "template clause";
    Item token = NextNonSpace();
    std::string name;
    if (!TemplateName(token, context, name)) {
      return nullptr;
    }
    // Stays null for a call without an argument, which is how TemplateNode tells it apart from one
    // with a pipeline.
    PipeNode* pipe = nullptr;
    if (NextNonSpace().type != ItemType::kRightDelim) {
      Backup();
      pipe = Pipeline(context, ItemType::kRightDelim);
      if (pipe == nullptr) {
        return nullptr;
      }
    }
    return T()->New<TemplateNode>(token.pos, T(), std::move(name), pipe);
  }

  Node* BlockControl() {
    constexpr std::string_view context = "block clause";
    Item token = NextNonSpace();
    std::string name;
    if (!TemplateName(token, context, name)) {
      return nullptr;
    }
    // Parsed before Enter, so the argument can use the variables of the surrounding template and
    // its nodes belong to the outer tree. It is required: a block without one fails with "missing
    // value for block clause".
    PipeNode* pipe = Pipeline(context, ItemType::kRightDelim);
    if (pipe == nullptr) {
      return nullptr;
    }
    if (++depth_ > kMaxParseDepth || stack_.Exceeded()) {
      return Errorf("max control nesting depth exceeded");
    }
    Saved saved = Enter(name);
    SubTemplateBody(context);
    Leave(std::move(saved));
    depth_--;
    if (failed_) {
      return nullptr;
    }
    // A block amounts to a define and a call at the same place: the body is already in the set,
    // and the outer tree receives only the call.
    return T()->New<TemplateNode>(token.pos, T(), std::move(name), pipe);
  }

  // Reads optional declarations, then commands until `end`, which is consumed. `end` is the right
  // delimiter for an action and the closing parenthesis for a nested pipeline, so the other of the
  // two is reported as unexpected.
  PipeNode* Pipeline(std::string_view context, ItemType end) {
    Item token = PeekNonSpace();
    PipeNode* pipe = T()->New<PipeNode>(NodeType::kPipe, token.pos, T());
    // Declarations or assignments: "$x :=", "$x =", "$i, $e :=" (range only).
    for (;;) {
      Item v = PeekNonSpace();
      if (v.type != ItemType::kVariable) {
        break;
      }
      NextItem();
      // "$x foo" is an argument, not a declaration: look past the space.
      Item tokenAfterVariable = Peek();
      Item next = PeekNonSpace();
      if (next.type == ItemType::kAssign || next.type == ItemType::kDeclare) {
        pipe->isAssign = next.type == ItemType::kAssign;
        NextNonSpace();
        pipe->decl.push_back(T()->New<VariableNode>(v.pos, T(), SplitDots(v.val)));
        // Added for "=" as well as ":=", so a name may be listed twice; lookups only ask whether
        // it is there, and the resize in Branch removes the extra entry.
        vars_.emplace_back(v.val);
        break;
      }
      if (next.type == ItemType::kChar && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(T()->New<VariableNode>(v.pos, T(), SplitDots(v.val)));
        vars_.emplace_back(v.val);
        // The size already includes the variable just added. After "$i," it is 1 and a second
        // variable may follow; after "$i, $e," it is 2 and the error below is given.
        if (context == "range" && pipe->decl.size() < 2) {
          ItemType t = PeekNonSpace().type;
          if (t == ItemType::kVariable || t == ItemType::kRightDelim ||
              t == ItemType::kRightParen) {
            continue;  // the second variable of a range
          }
          return Errorf("range can only initialize variables");
        }
        return Errorf(base::Sprintf("too many declarations in %s", context));
      }
      // No declaration after all, so everything read goes back. The space has to be restored too,
      // since Command uses it to separate arguments: "$x foo" must be read again as variable,
      // space, word.
      if (tokenAfterVariable.type == ItemType::kSpace) {
        Backup3(v, tokenAfterVariable);
      } else {
        Backup2(v);
      }
      break;
    }
    for (;;) {
      Item t = NextNonSpace();
      if (t.type == end) {
        if (!CheckPipeline(pipe, context)) {
          return nullptr;
        }
        return pipe;
      }
      switch (t.type) {
        case ItemType::kBool:
        case ItemType::kCharConstant:
        case ItemType::kComplex:
        case ItemType::kDot:
        case ItemType::kField:
        case ItemType::kIdentifier:
        case ItemType::kNumber:
        case ItemType::kNil:
        case ItemType::kRawString:
        case ItemType::kString:
        case ItemType::kVariable:
        case ItemType::kLeftParen: {
          Backup();
          CommandNode* cmd = Command();
          if (cmd == nullptr) {
            return nullptr;
          }
          pipe->cmds.push_back(cmd);
          break;
        }
        default:
          return Unexpected(t, context);
      }
    }
  }

  bool CheckPipeline(PipeNode* pipe, std::string_view context) {
    if (pipe->cmds.empty()) {
      Errorf(base::Sprintf("missing value for %s", context));
      return false;
    }
    // Only the first command of a pipeline may start with a value that is not executable.
    for (size_t i = 1; i < pipe->cmds.size(); i++) {
      // args[0] exists because Command refuses to return without an argument. In `.A | "x"` the
      // string is at index 1 and is reported as stage 2.
      switch (pipe->cmds[i]->args[0]->type) {
        case NodeType::kBool:
        case NodeType::kDot:
        case NodeType::kNil:
        case NodeType::kNumber:
        case NodeType::kString:
          Errorf(base::Sprintf("non executable command in pipeline stage %d", i + 1));
          return false;
        default:
          break;
      }
    }
    return true;
  }

  // Reads arguments separated by spaces. A closing delimiter or parenthesis is put back for
  // Pipeline to see, while a pipe sign is consumed, so Pipeline goes straight on to the next
  // command. Two operands with no space between them, such as "a""b", are an error.
  CommandNode* Command() {
    CommandNode* cmd = T()->New<CommandNode>(NodeType::kCommand, PeekNonSpace().pos, T());
    for (;;) {
      PeekNonSpace();  // skips leading spaces
      Node* operand = Operand();
      // A null operand alone is no failure: it also comes back when a space is followed by the end
      // of the command, as in "foo }}". Only failed_ tells the two apart.
      if (failed_) {
        return nullptr;
      }
      if (operand != nullptr) {
        cmd->args.push_back(operand);
      }
      Item t = NextItem();
      if (t.type == ItemType::kSpace) {
        continue;
      }
      if (t.type == ItemType::kRightDelim || t.type == ItemType::kRightParen) {
        Backup();
      } else if (t.type != ItemType::kPipe) {
        return Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) {
      return Errorf("empty command");
    }
    return cmd;
  }

  // Reads a term and the fields attached to it without a space. Null without an error means that
  // no operand starts here and nothing was consumed.
  Node* Operand() {
    Node* node = Term();
    if (node == nullptr) {
      return nullptr;
    }
    if (Peek().type != ItemType::kField) {
      return node;
    }
    ChainNode* chain = T()->New<ChainNode>(Peek().pos, T(), node);
    while (Peek().type == ItemType::kField) {
      chain->field.emplace_back(NextItem().val.substr(1));
    }
    // Fields after a field or variable extend it; after a literal they are an error.
    switch (node->type) {
      case NodeType::kField: {
        auto* f = static_cast<FieldNode*>(node);
        // Builds one longer node from both parts, so ".A" followed by ".B" becomes {"A", "B"},
        // placed at the first added field. The replaced nodes stay in the tree's storage, which
        // owns them, but nothing refers to them.
        std::vector<std::string> ident = f->ident;
        ident.insert(ident.end(), chain->field.begin(), chain->field.end());
        return T()->New<FieldNode>(chain->pos, T(), std::move(ident));
      }
      case NodeType::kVariable: {
        auto* v = static_cast<VariableNode*>(node);
        std::vector<std::string> ident = v->ident;
        ident.insert(ident.end(), chain->field.begin(), chain->field.end());
        return T()->New<VariableNode>(chain->pos, T(), std::move(ident));
      }
      case NodeType::kBool:
      case NodeType::kString:
      case NodeType::kNumber:
      case NodeType::kNil:
      case NodeType::kDot:
        return Errorf(base::Sprintf("unexpected . after term %q", node->String()));
      default:
        return chain;
    }
  }

  Node* Term() {
    Item token = NextNonSpace();
    switch (token.type) {
      case ItemType::kIdentifier:
        // Unknown functions are rejected while parsing, so the caller's lookup must already know
        // each name the text uses.
        if (!hasFunction_(ctx_, token.val)) {
          return Errorf(base::Sprintf("function %q not defined", token.val));
        }
        return T()->New<IdentifierNode>(token.pos, T(), std::string(token.val));
      case ItemType::kDot:
        return T()->New<DotNode>(NodeType::kDot, token.pos, T());
      case ItemType::kNil:
        return T()->New<NilNode>(NodeType::kNil, token.pos, T());
      case ItemType::kVariable:
        return UseVar(token);
      case ItemType::kField:
        return T()->New<FieldNode>(token.pos, T(), SplitDots(token.val.substr(1)));
      case ItemType::kBool:
        return T()->New<BoolNode>(token.pos, T(), token.val == "true");
      case ItemType::kCharConstant:
      case ItemType::kComplex:
      case ItemType::kNumber:
        return Number(token);
      case ItemType::kLeftParen: {
        if (depth_ >= kMaxParseDepth || stack_.Exceeded()) {
          return Errorf("max expression depth exceeded");
        }
        depth_++;
        // Consumes the closing parenthesis. The result is a bare PipeNode, and the WriteTo methods
        // put the parentheses back when it is an argument or the start of a chain.
        PipeNode* p = Pipeline("parenthesized pipeline", ItemType::kRightParen);
        depth_--;
        return p;
      }
      case ItemType::kString:
      case ItemType::kRawString: {
        auto s = base::Unquote(token.val);
        if (!s) {
          return Errorf("invalid syntax");
        }
        return T()->New<StringNode>(token.pos, T(), std::string(token.val), std::move(*s));
      }
      default:
        // Not the start of an operand: the item goes back and failed_ stays unset, leaving the
        // decision to Command.
        Backup();
        return nullptr;
    }
  }

  Node* UseVar(const Item& token) {
    auto ident = SplitDots(token.val);
    if (std::find(vars_.begin(), vars_.end(), ident[0]) == vars_.end()) {
      return Errorf(base::Sprintf("undefined variable %q", ident[0]));
    }
    return T()->New<VariableNode>(token.pos, T(), std::move(ident));
  }

  // Settles the constant's value now, keeping the original spelling for messages. The order of
  // tests matters: characters and imaginary numbers first, then integers, and floats only when
  // neither integer form fits.
  Node* Number(const Item& token) {
    auto* n = T()->New<NumberNode>(token.pos, T(), std::string(token.val));
    std::string_view text = token.val;
    if (token.type == ItemType::kCharConstant) {
      char32_t r = 0;
      std::string_view tail;
      if (!UnquoteChar(text.substr(1), r, tail)) {
        return Errorf("invalid syntax");
      }
      // Exactly one character may stand between the quotes. For 'a' the tail is the closing quote
      // and the value is 97; for 'ab' the tail still starts with b.
      if (tail != "'") {
        return Errorf(base::Sprintf("malformed character constant: %s", text));
      }
      n->value = Value(static_cast<int64_t>(r));
      return n;
    }
    if (token.type == ItemType::kComplex || (!text.empty() && text.back() == 'i')) {
      double f = 0;
      if (token.type == ItemType::kNumber && ParseFloat(text.substr(0, text.size() - 1), f) &&
          f == 0) {
        n->value = Value(0.0);  // an imaginary zero is a plain zero
        return n;
      }
      return Errorf(base::Sprintf("complex constants are not supported: %q", text));
    }
    uint64_t u = 0;
    int64_t i = 0;
    bool isUint = ParseUint(text, u);
    bool isInt = ParseInt(text, i);
    // Where any type is accepted, a constant with a point or an exponent is a float, and an
    // integer constant is an int.
    bool hexInt = text.size() > 2 && text[0] == '0' && Lower(text[1]) == 'x' &&
                  text.find_first_of("pP") == std::string_view::npos;
    // In "0x1E" the E is a digit, not an exponent, so hexadecimal integers are kept out of the
    // search. "1e3" does count as a float and becomes 1000.0.
    bool floatSyntax = !hexInt && text.find_first_of(".eEpP") != std::string_view::npos;
    if (isInt || isUint) {
      if (floatSyntax) {
        n->value = Value(isInt ? static_cast<double>(i) : static_cast<double>(u));
      } else if (isInt) {
        n->value = Value(i);
      } else {
        // The constant fits 64 bits unsigned but not signed, such as 9223372036854775808. Parsing
        // goes on, and the message is stored in the node instead of being raised.
        n->overflow = base::Sprintf("%s overflows int", text);
      }
      return n;
    }
    double f = 0;
    if (!ParseFloat(text, f)) {
      return Errorf(base::Sprintf("illegal number syntax: %q", text));
    }
    // Digits without a point or exponent that parse only as a float are too large even for 64
    // unsigned bits, such as 18446744073709551616. They are refused rather than rounded to a
    // float.
    if (!floatSyntax) {
      return Errorf(base::Sprintf("integer overflow: %q", text));
    }
    n->value = Value(f);
    return n;
  }

  // A view, so the caller's string must outlive the parser; the trees receive copies of it.
  std::string_view name_;
  std::shared_ptr<const std::string> text_;
  const void* ctx_;
  HasFunction hasFunction_;
  Lexer lex_;
  // Three slots are enough for the longest push-back: a variable, the space after it and the item
  // that follows.
  Item token_[3];
  int peekCount_ = 0;
  std::shared_ptr<Tree> tree_;
  TreeSet set_;
  // Names in scope, innermost last; "$" is always present. Scopes end by cutting the list back to
  // an earlier size.
  std::vector<std::string> vars_ = {"$"};
  int rangeDepth_ = 0;
  int actionLine_ = 0;
  // Levels of control structures, blocks and parentheses open at the moment, counted together
  // against kMaxParseDepth.
  int depth_ = 0;
  StackGuard stack_;
  bool failed_ = false;
  std::string error_;
};

void WriteQuotedName(std::string& out, const std::string& name) { out += base::Quote(name); }

}  // namespace

bool IsBuiltinFunction(std::string_view name) { return IsBuiltin(name); }

// `ctx` is passed untouched to `hasFunction`. The trees share ownership of `text`, so the caller
// may drop its own reference afterwards.
base::Result<TreeSet> Parse(std::string_view name, std::shared_ptr<const std::string> text,
                            const void* ctx, HasFunction hasFunction) {
  Parser p(name, std::move(text), ctx, hasFunction);
  return p.Run();
}

// A missing root counts as blank, and so does a list without nodes. Any action makes a tree
// non-blank, whatever it would print, and since branches are not entered the walk stays shallow.
bool IsEmptyTree(const Node* n) {
  if (n == nullptr) {
    return true;
  }
  switch (n->type) {
    case NodeType::kComment:
      return true;
    case NodeType::kList:
      for (const Node* c : static_cast<const ListNode*>(n)->nodes) {
        if (!IsEmptyTree(c)) {
          return false;
        }
      }
      return true;
    case NodeType::kText: {
      std::string_view t = static_cast<const TextNode*>(n)->text;
      return std::all_of(t.begin(), t.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
      });
    }
    default:
      return false;
  }
}

std::string Tree::Location(uint32_t pos) const {
  std::string_view t = *text;
  if (pos > t.size()) {
    pos = static_cast<uint32_t>(t.size());
  }
  std::string_view before = t.substr(0, pos);
  size_t nl = before.rfind('\n');
  size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
  int line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
  return base::Sprintf("%s:%d:%d", parseName, line, col);
}

void ListNode::WriteTo(std::string& out) const {
  for (const Node* n : nodes) {
    n->WriteTo(out);
  }
}

void PipeNode::WriteTo(std::string& out) const {
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); i++) {
      if (i > 0) {
        out.append(", ");
      }
      decl[i]->WriteTo(out);
    }
    out.append(isAssign ? " = " : " := ");
  }
  for (size_t i = 0; i < cmds.size(); i++) {
    if (i > 0) {
      out.append(" | ");
    }
    cmds[i]->WriteTo(out);
  }
}

void ActionNode::WriteTo(std::string& out) const {
  out.append("{{");
  pipe->WriteTo(out);
  out.append("}}");
}

void CommandNode::WriteTo(std::string& out) const {
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) {
      out.push_back(' ');
    }
    // The parentheses are not stored in the node; without them the argument's own pipe signs would
    // read as part of the outer pipeline.
    if (args[i]->type == NodeType::kPipe) {
      out.push_back('(');
      args[i]->WriteTo(out);
      out.push_back(')');
      continue;
    }
    args[i]->WriteTo(out);
  }
}

void VariableNode::WriteTo(std::string& out) const {
  for (size_t i = 0; i < ident.size(); i++) {
    if (i > 0) {
      out.push_back('.');
    }
    out.append(ident[i]);
  }
}

void FieldNode::WriteTo(std::string& out) const {
  for (const auto& id : ident) {
    out.push_back('.');
    out.append(id);
  }
}

void ChainNode::WriteTo(std::string& out) const {
  if (node->type == NodeType::kPipe) {
    out.push_back('(');
    node->WriteTo(out);
    out.push_back(')');
  } else {
    node->WriteTo(out);
  }
  for (const auto& f : field) {
    out.push_back('.');
    out.append(f);
  }
}

// Needs a pipeline and a body, which Branch guarantees for the nodes it returns. An "else if" is
// printed as it is stored, an if nested in the else part, so the text shows "{{else}}{{if" and two
// ends.
void BranchNode::WriteTo(std::string& out) const {
  out.append("{{");
  out.append(type == NodeType::kIf ? "if" : (type == NodeType::kRange ? "range" : "with"));
  out.push_back(' ');
  pipe->WriteTo(out);
  out.append("}}");
  list->WriteTo(out);
  // Null means that there was no else; an else with an empty body has a list and is still printed.
  if (elseList != nullptr) {
    out.append("{{else}}");
    elseList->WriteTo(out);
  }
  out.append("{{end}}");
}

// The name was unquoted while parsing, so it is quoted again here, whichever kind of quotes the
// source used. A block is printed in this form too, as a call without its body.
void TemplateNode::WriteTo(std::string& out) const {
  out.append("{{template ");
  WriteQuotedName(out, name);
  if (pipe != nullptr) {
    out.push_back(' ');
    pipe->WriteTo(out);
  }
  out.append("}}");
}

// Parser messages use these texts, for example "unexpected {{end}}". Other marker types, such as
// comments, print nothing.
void MarkerNode::WriteTo(std::string& out) const {
  switch (type) {
    case NodeType::kBreak:
      out.append("{{break}}");
      return;
    case NodeType::kContinue:
      out.append("{{continue}}");
      return;
    case NodeType::kElse:
      out.append("{{else}}");
      return;
    case NodeType::kEnd:
      out.append("{{end}}");
      return;
    default:
      return;
  }
}

}  // namespace tmpl::internal
