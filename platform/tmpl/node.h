// Internal to platform/tmpl: the parse tree of a template and the parser that builds it. The
// executor walks these nodes; their String() forms appear in execution errors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/tmpl/value.h"

namespace tmpl::internal {

enum class NodeType : uint8_t {
  kText,
  kAction,
  kBool,
  kChain,
  kCommand,
  kDot,
  kField,
  kIdentifier,
  kIf,
  kList,
  kNil,
  kNumber,
  kPipe,
  kRange,
  kString,
  kTemplate,
  kVariable,
  kWith,
  kComment,
  kBreak,
  kContinue,
  kElse,
  kEnd,
};

struct Tree;

struct Node {
  Node(NodeType t, uint32_t p, const Tree* tr) : type(t), pos(p), tree(tr) {}
  virtual ~Node() = default;
  virtual void WriteTo(std::string& out) const = 0;
  std::string String() const {
    std::string s;
    WriteTo(s);
    return s;
  }

  NodeType type;
  uint32_t pos;  // byte offset in the parsed text
  const Tree* tree;
};

struct ListNode final : Node {
  using Node::Node;
  void WriteTo(std::string& out) const override;
  std::vector<Node*> nodes;
};

struct TextNode final : Node {
  TextNode(uint32_t p, const Tree* t, std::string_view s) : Node(NodeType::kText, p, t), text(s) {}
  void WriteTo(std::string& out) const override { out.append(text); }
  std::string_view text;  // a view of the parsed text, which the tree keeps
};

struct CommandNode;
struct VariableNode;

struct PipeNode final : Node {
  using Node::Node;
  void WriteTo(std::string& out) const override;
  bool isAssign = false;
  std::vector<VariableNode*> decl;
  std::vector<CommandNode*> cmds;
};

struct ActionNode final : Node {
  ActionNode(uint32_t p, const Tree* t, PipeNode* pp) : Node(NodeType::kAction, p, t), pipe(pp) {}
  void WriteTo(std::string& out) const override;
  PipeNode* pipe;
};

struct CommandNode final : Node {
  using Node::Node;
  void WriteTo(std::string& out) const override;
  std::vector<Node*> args;
};

struct IdentifierNode final : Node {
  IdentifierNode(uint32_t p, const Tree* t, std::string id)
      : Node(NodeType::kIdentifier, p, t), ident(std::move(id)) {}
  void WriteTo(std::string& out) const override { out.append(ident); }
  std::string ident;
};

// $x.A.B: ident = {"$x", "A", "B"}.
struct VariableNode final : Node {
  VariableNode(uint32_t p, const Tree* t, std::vector<std::string> id)
      : Node(NodeType::kVariable, p, t), ident(std::move(id)) {}
  void WriteTo(std::string& out) const override;
  std::vector<std::string> ident;
};

struct DotNode final : Node {
  using Node::Node;
  void WriteTo(std::string& out) const override { out.push_back('.'); }
};

struct NilNode final : Node {
  using Node::Node;
  void WriteTo(std::string& out) const override { out.append("nil"); }
};

// .A.B: ident = {"A", "B"}.
struct FieldNode final : Node {
  FieldNode(uint32_t p, const Tree* t, std::vector<std::string> id)
      : Node(NodeType::kField, p, t), ident(std::move(id)) {}
  void WriteTo(std::string& out) const override;
  std::vector<std::string> ident;
};

// (pipeline).A.B
struct ChainNode final : Node {
  ChainNode(uint32_t p, const Tree* t, Node* n) : Node(NodeType::kChain, p, t), node(n) {}
  void WriteTo(std::string& out) const override;
  Node* node;
  std::vector<std::string> field;
};

struct BoolNode final : Node {
  BoolNode(uint32_t p, const Tree* t, bool v) : Node(NodeType::kBool, p, t), value(v) {}
  void WriteTo(std::string& out) const override { out.append(value ? "true" : "false"); }
  bool value;
};

// A number constant, already turned into the value it has where any type is accepted.
struct NumberNode final : Node {
  NumberNode(uint32_t p, const Tree* t, std::string s)
      : Node(NodeType::kNumber, p, t), text(std::move(s)) {}
  void WriteTo(std::string& out) const override { out.append(text); }
  std::string text;
  Value value;
  std::string overflow;  // the execution error of a constant too large for an int
};

struct StringNode final : Node {
  StringNode(uint32_t p, const Tree* t, std::string q, std::string s)
      : Node(NodeType::kString, p, t), quoted(std::move(q)), text(std::move(s)) {}
  void WriteTo(std::string& out) const override { out.append(quoted); }
  std::string quoted;
  std::string text;
};

// if, range and with.
struct BranchNode final : Node {
  using Node::Node;
  void WriteTo(std::string& out) const override;
  PipeNode* pipe = nullptr;
  ListNode* list = nullptr;
  ListNode* elseList = nullptr;
};

struct TemplateNode final : Node {
  TemplateNode(uint32_t p, const Tree* t, std::string n, PipeNode* pp)
      : Node(NodeType::kTemplate, p, t), name(std::move(n)), pipe(pp) {}
  void WriteTo(std::string& out) const override;
  std::string name;
  PipeNode* pipe;
};

// break, continue, else, end, comment.
struct MarkerNode final : Node {
  using Node::Node;
  void WriteTo(std::string& out) const override;
};

// One template: its name, the name of the text it was parsed from (for error locations), the
// text itself and the nodes, which the tree owns.
struct Tree {
  std::string name;
  std::string parseName;
  std::shared_ptr<const std::string> text;
  ListNode* root = nullptr;
  std::vector<std::unique_ptr<Node>> nodes;

  template <class T, class... A>
  T* New(A&&... args) {
    auto n = std::make_unique<T>(std::forward<A>(args)...);
    T* p = n.get();
    nodes.push_back(std::move(n));
    return p;
  }

  // "name:line:col" of a node's position, the column counted in bytes from the line start.
  std::string Location(uint32_t pos) const;
};

using TreeSet = std::map<std::string, std::shared_ptr<Tree>, std::less<>>;

// Nesting beyond this many parenthesised pipelines or control structures is refused, so that
// parsing and execution stay within the stack.
constexpr int kMaxParseDepth = 1000;

// Whether a function name is defined (the function map or the built-ins).
using HasFunction = bool (*)(const void* ctx, std::string_view name);

// Parses `text` into its top-level tree (named `name`) and the trees it defines.
base::Result<TreeSet> Parse(std::string_view name, std::shared_ptr<const std::string> text,
                            const void* ctx, HasFunction hasFunction);

bool IsBuiltinFunction(std::string_view name);

// True when the list holds nothing but white space and comments (a definition that may be
// replaced).
bool IsEmptyTree(const Node* n);

}  // namespace tmpl::internal
