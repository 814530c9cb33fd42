// Execution: walks a parsed tree over the data, evaluates pipelines, fields, methods and
// functions, and writes the output. Evaluation rules and messages follow the reference
// implementation of the language.
#include "platform/tmpl/exec.h"

#include <array>
#include <charconv>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/base/utf8.h"
#include "platform/tmpl/node.h"
#include "platform/tmpl/stack.h"
#include "platform/tmpl/template.h"

namespace tmpl::internal {
namespace {

// Selects the branch in CallBuiltin. kAnd and kOr are dealt with earlier, in EvalCall, because
// their operands must not all be evaluated before the call.
enum class Builtin : uint8_t {
  kNone,
  kAnd,
  kOr,
  kNot,
  kLen,
  kIndex,
  kSlice,
  kPrint,
  kPrintf,
  kPrintln,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kHtml,
  kJs,
  kUrlquery,
  kCall,
};

// `fixed` is the exact number of arguments, or the least number when `variadic` is set; a piped
// value counts as one of them. EvalCall checks this first, which is why CallBuiltin reads its
// inputs without checking how many there are.
struct BuiltinInfo {
  std::string_view name;
  Builtin id;
  int fixed;
  bool variadic;
};

// The counts have to agree with what CallBuiltin reads: an entry whose code uses in[1] needs a
// `fixed` of 2. eq asks for only one, since Eq itself reports a missing second operand.
constexpr BuiltinInfo kBuiltins[] = {
    {"and", Builtin::kAnd, 1, true},
    {"call", Builtin::kCall, 1, true},
    {"html", Builtin::kHtml, 0, true},
    {"index", Builtin::kIndex, 1, true},
    {"slice", Builtin::kSlice, 1, true},
    {"js", Builtin::kJs, 0, true},
    {"len", Builtin::kLen, 1, false},
    {"not", Builtin::kNot, 1, false},
    {"or", Builtin::kOr, 1, true},
    {"print", Builtin::kPrint, 0, true},
    {"printf", Builtin::kPrintf, 1, true},
    {"println", Builtin::kPrintln, 0, true},
    {"urlquery", Builtin::kUrlquery, 0, true},
    {"eq", Builtin::kEq, 1, true},
    {"ge", Builtin::kGe, 2, false},
    {"gt", Builtin::kGt, 2, false},
    {"le", Builtin::kLe, 2, false},
    {"lt", Builtin::kLt, 2, false},
    {"ne", Builtin::kNe, 2, false},
};

// Returns null for an unknown name. The pointer refers to the static table, so it stays valid for
// the whole run.
const BuiltinInfo* FindBuiltin(std::string_view name) {
  for (const auto& b : kBuiltins) {
    if (b.name == name) {
      return &b;
    }
  }
  return nullptr;
}

// The comparison classes of the eq/lt family.
enum class BasicKind : uint8_t { kInvalid, kBool, kInt, kUint, kFloat, kString };

// Null, lists, maps, objects and functions all become kInvalid. Two values of that class may still
// be comparable, which Eq sorts out, while Lt refuses them outright.
BasicKind KindOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return BasicKind::kBool;
    case Value::Kind::kInt:
      return BasicKind::kInt;
    case Value::Kind::kUint:
      return BasicKind::kUint;
    case Value::Kind::kFloat:
      return BasicKind::kFloat;
    case Value::Kind::kString:
      return BasicKind::kString;
    default:
      return BasicKind::kInvalid;
  }
}

const base::Error& ErrBadComparison() {
  static const base::Error e("incompatible types for comparison");
  return e;
}
const base::Error& ErrBadComparisonType() {
  static const base::Error e("invalid type for comparison");
  return e;
}

// True when `a` equals at least one of the others, so eq 3 1 3 holds. The loop stops at the first
// match, and an incompatible operand is therefore an error only when it stands before the matching
// one.
base::Result<bool> Eq(const Value& a, std::span<const Value> others) {
  if (others.empty()) {
    return base::NewError("missing argument for comparison");
  }
  BasicKind k1 = KindOf(a);
  for (const Value& b : others) {
    BasicKind k2 = KindOf(b);
    bool truth = false;
    if (k1 != k2) {
      // Signed and unsigned integers compare by value. The sign is tested first because -1 cast to
      // uint64_t would otherwise equal 18446744073709551615.
      if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
        truth = a.Int() >= 0 && static_cast<uint64_t>(a.Int()) == b.Uint();
      } else if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
        truth = b.Int() >= 0 && a.Uint() == static_cast<uint64_t>(b.Int());
      } else if (!a.IsNull() && !b.IsNull()) {
        // A null is merely unequal to a value of another class; two present values of different
        // classes cannot be compared at all.
        return ErrBadComparison();
      }
    } else {
      switch (k1) {
        case BasicKind::kBool:
          truth = a.Bool() == b.Bool();
          break;
        case BasicKind::kInt:
          truth = a.Int() == b.Int();
          break;
        case BasicKind::kUint:
          truth = a.Uint() == b.Uint();
          break;
        case BasicKind::kFloat:
          truth = a.Float() == b.Float();
          break;
        case BasicKind::kString:
          truth = a.Str() == b.Str();
          break;
        case BasicKind::kInvalid:
          // Within this class a nil equals another nil, even of a different kind, and is unequal
          // to the rest. The later branches can then count on both sides being present.
          if (a.IsNil() || b.IsNil()) {
            truth = a.IsNil() && b.IsNil();
          } else if (a.kind() != b.kind()) {
            return base::Errorf("non-comparable types %v: %s, %s: %v", a, a.TypeName(),
                                b.TypeName(), b);
          } else if (a.IsObject()) {
            // Objects are equal when they are the same object under the same type name; their
            // fields are not compared.
            truth =
                a.AsObject().Identity() == b.AsObject().Identity() && a.TypeName() == b.TypeName();
          } else {
            // Both sides now have the same kind and are lists, maps or functions, for which there
            // is no equality.
            return base::Errorf("non-comparable type %v: %s", b, b.TypeName());
          }
          break;
      }
    }
    if (truth) {
      return true;
    }
  }
  return false;
}

// Mixed integers follow the sign rule of Eq: a negative int is below every unsigned value, and no
// unsigned value is below a negative int. Booleans pass the first test but have no order, so they
// end in the default case.
base::Result<bool> Lt(const Value& a, const Value& b) {
  BasicKind k1 = KindOf(a);
  BasicKind k2 = KindOf(b);
  if (k1 == BasicKind::kInvalid || k2 == BasicKind::kInvalid) {
    return ErrBadComparisonType();
  }
  if (k1 != k2) {
    if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
      return a.Int() < 0 || static_cast<uint64_t>(a.Int()) < b.Uint();
    }
    if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
      return b.Int() >= 0 && a.Uint() < static_cast<uint64_t>(b.Int());
    }
    return ErrBadComparison();
  }
  switch (k1) {
    case BasicKind::kInt:
      return a.Int() < b.Int();
    case BasicKind::kUint:
      return a.Uint() < b.Uint();
    case BasicKind::kFloat:
      return a.Float() < b.Float();
    case BasicKind::kString:
      return a.Str() < b.Str();
    default:
      return ErrBadComparisonType();
  }
}

// Eq is asked only after Lt has answered false without an error. By then both values are known to
// be ordered and of matching kinds, so Eq cannot fail on them.
base::Result<bool> Le(const Value& a, const Value& b) {
  auto lt = Lt(a, b);
  if (!lt || *lt) {
    return lt;
  }
  return Eq(a, std::span<const Value>(&b, 1));
}

// Gives an offset from 0 to `cap` inclusive. The end is allowed because a slice may stop there;
// Index, which reads an element, tests for it again. An unsigned index of 2^63 or more turns
// negative in the cast and is refused by the range check.
base::Result<int64_t> IndexArg(const Value& index, size_t cap) {
  int64_t x = 0;
  switch (index.kind()) {
    case Value::Kind::kInt:
      x = index.Int();
      break;
    case Value::Kind::kUint:
      x = static_cast<int64_t>(index.Uint());
      break;
    case Value::Kind::kNull:
      return base::NewError("cannot index slice/array with nil");
    default:
      return base::Errorf("cannot index slice/array with type %s", index.TypeName());
  }
  if (x < 0 || static_cast<uint64_t>(x) > cap) {
    return base::Errorf("index out of range: %d", x);
  }
  return x;
}

// Applies the indexes in turn, each to the result of the one before: index m "a" 2 looks up "a"
// and then takes element 2 of what it found. Without indexes the item itself is the result.
base::Result<Value> Index(const Value& item, std::span<const Value> indexes) {
  if (item.IsNull()) {
    return base::NewError("index of untyped nil");
  }
  Value cur = item;
  for (const Value& index : indexes) {
    if (cur.IsNil()) {
      return base::NewError("index of nil pointer");
    }
    switch (cur.kind()) {
      case Value::Kind::kString: {
        auto x = IndexArg(index, cur.Str().size());
        if (!x) {
          return x.error();
        }
        if (static_cast<size_t>(*x) >= cur.Str().size()) {
          return base::Errorf("index out of range: %d", *x);
        }
        // A string is indexed by byte and yields the byte's number, so index "abc" 1 is the
        // unsigned integer 98.
        cur = Value(static_cast<uint64_t>(static_cast<unsigned char>(cur.Str()[*x])));
        break;
      }
      case Value::Kind::kList: {
        auto x = IndexArg(index, cur.AsList().size());
        if (!x) {
          return x.error();
        }
        if (static_cast<size_t>(*x) >= cur.AsList().size()) {
          return base::Errorf("index out of range: %d", *x);
        }
        // Copied out before `cur` is overwritten, because that assignment may release the list the
        // element lives in.
        Value next = cur.AsList()[*x];
        cur = std::move(next);
        break;
      }
      case Value::Kind::kMap: {
        if (index.IsNull()) {
          return base::NewError("value is nil; should be of type string");
        }
        if (!index.IsString()) {
          return base::Errorf("value has type %s; should be string", index.TypeName());
        }
        // An absent key is no error; it gives the `zero` value the map carries.
        const Value* found = cur.AsMap().Find(index.Str());
        Value next = found != nullptr ? *found : cur.AsMap().zero;
        cur = std::move(next);
        break;
      }
      default:
        return base::Errorf("can't index item of type %s", cur.TypeName());
    }
  }
  return cur;
}

// The start is included and the end excluded, counted in bytes for a string and in elements for a
// list: slice "hello" 1 3 is "el". A list result is a new list with copies of the elements, not a
// view of the old one.
base::Result<Value> Slice(const Value& item, std::span<const Value> indexes) {
  if (item.IsNull()) {
    return base::NewError("slice of untyped nil");
  }
  if (indexes.size() > 3) {
    return base::Errorf("too many slice indexes: %d", indexes.size());
  }
  size_t cap = 0;
  switch (item.kind()) {
    case Value::Kind::kString:
      if (indexes.size() == 3) {
        return base::NewError("cannot 3-index slice a string");
      }
      cap = item.Str().size();
      break;
    case Value::Kind::kList:
      cap = item.AsList().size();
      break;
    default:
      return base::Errorf("can't slice item of type %s", item.TypeName());
  }
  // Defaults for the indexes not given, so that a call without any takes the whole item. The third
  // index takes part in the order check only and does not change the result.
  int64_t idx[3] = {0, static_cast<int64_t>(cap), static_cast<int64_t>(cap)};
  for (size_t i = 0; i < indexes.size(); i++) {
    auto x = IndexArg(indexes[i], cap);
    if (!x) {
      return x.error();
    }
    idx[i] = *x;
  }
  if (idx[0] > idx[1]) {
    return base::Errorf("invalid slice index: %d > %d", idx[0], idx[1]);
  }
  if (indexes.size() == 3 && idx[1] > idx[2]) {
    return base::Errorf("invalid slice index: %d > %d", idx[1], idx[2]);
  }
  if (item.IsString()) {
    return Value(item.Str().substr(idx[0], idx[1] - idx[0]));
  }
  const List& l = item.AsList();
  return Value(List(l.begin() + idx[0], l.begin() + idx[1]));
}

// The length of a string is in bytes, so "é" in UTF-8 counts as 2.
base::Result<Value> Length(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return Value(static_cast<int64_t>(v.Str().size()));
    case Value::Kind::kList:
      return Value(static_cast<int64_t>(v.AsList().size()));
    case Value::Kind::kMap:
      return Value(static_cast<int64_t>(v.AsMap().items.size()));
    default:
      if (v.IsNil()) {
        return base::NewError("len of nil pointer");
      }
      return base::Errorf("len of type %s", v.TypeName());
  }
}

// An object seen through the pointer it formats as: what an action, html, js and urlquery print.
class Pointee final : public Object {
 public:
  explicit Pointee(ObjectPtr p) : p_(std::move(p)) {}
  std::string TypeName() const override {
    // One leading star is dropped, so an object that calls itself "*T" appears here as "T".
    std::string name = p_->TypeName();
    return name.starts_with('*') ? name.substr(1) : name;
  }
  std::optional<Value> Field(std::string_view name) const override { return p_->Field(name); }
  std::vector<std::string> FieldNames() const override { return p_->FieldNames(); }
  // This is what makes the wrapper useful: Sprint calls Format on it and thereby reaches the
  // element's form instead of the pointer's.
  void Format(base::Formatter& f) const override { p_->FormatElem(f); }

 private:
  ObjectPtr p_;
};

// The text of html, js and urlquery's arguments: one text as it is, else the Sprint of their
// printable forms (a missing value is "<no value>", a pointer prints what it points to).
std::string EvalArgs(std::span<const Value> args) {
  if (args.size() == 1 && args[0].IsString()) {
    return args[0].Str();
  }
  List printable(args.begin(), args.end());
  for (Value& v : printable) {
    // A nil object stays unwrapped, as there is no element behind it to print.
    if (v.IsNull()) {
      v = Value("<no value>");
    } else if (v.IsObject() && !v.IsNil()) {
      v = Value(ObjectPtr(std::make_shared<const Pointee>(v.SharedObject())));
    }
  }
  return Sprint(printable);
}

// An argument vector that lives on the stack for the usual few arguments.
class Args {
 public:
  // Up to six values live in `inline_`; with more, all of them go to `heap_`, since Span has to
  // return one contiguous range. Both accessors choose by n_, which does not change after
  // construction. The span points into this object and must not outlive it.
  explicit Args(size_t n) : n_(n) {
    if (n > inline_.size()) {
      heap_.resize(n);
    }
  }
  Value& operator[](size_t i) { return n_ > inline_.size() ? heap_[i] : inline_[i]; }
  std::span<const Value> Span() const {
    return n_ > inline_.size() ? std::span<const Value>(heap_)
                               : std::span<const Value>(inline_.data(), n_);
  }

 private:
  size_t n_;
  std::array<Value, 6> inline_;
  std::vector<Value> heap_;
};

}  // namespace

std::string JSEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      continue;
    }
    // Decoding starts at the current byte and gives the character and its width `w`. A printable
    // character is copied with its original bytes, the others are written by number.
    auto [r, w] = base::utf8::DecodeRune(s.substr(i));
    if (base::utf8::IsPrint(r)) {
      out.append(s.substr(i, w));
    } else {
      out += base::Sprintf("\\u%04X", static_cast<uint32_t>(r));
    }
    // The loop's own i++ accounts for one of the `w` bytes.
    i += w - 1;
  }
  return out;
}

// Works on bytes, so every byte of a multi-byte character gets its own %XX: "a b&é" becomes
// "a+b%26%C3%A9".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The evaluator for one run. Walk handles the nodes that write output or steer control flow, and
// EvalPipeline and the methods under it compute values. They share the variable stack, the current
// node for error messages and the counters held against the limits. The template and the output
// string are held by reference and must outlive the State.
class State {
 public:
  // `out` may already hold text. Remembering its size keeps that text out of the output limit.
  State(const Template& t, std::string& out) : t_(t), out_(out), limits_(t.limits_) {
    startSize_ = out.size();
  }

  // The data becomes both the first dot and the variable "$". A break or continue that gets this
  // far has no loop to act on and is dropped. After a failure, `out` keeps whatever had been
  // written.
  base::Status Run(const Tree* tree, const Value& data) {
    tree_ = tree;
    // As a panic in the reference implementation, an exception (an allocation that failed
    // included) ends the execution with an error; function calls catch their own with the
    // function's name.
    try {
      vars_.emplace_back("$", data);
      auto r = Walk(data, tree->root);
      if (!r) {
        return r.error();
      }
    } catch (const std::exception& e) {
      return Errorf("%s", e.what());
    } catch (...) {
      return Errorf("unknown exception");
    }
    return base::Ok();
  }

 private:
  // How a node ended. kBreak and kContinue travel up through lists, if and with until a range
  // takes them; errors travel separately, in the Result.
  enum class Flow : uint8_t { kNormal, kBreak, kContinue };
  using NodeSpan = std::span<Node* const>;

  // Out of line: inlined into every evaluation step it would swell their stack frames.
  template <class... A>
  [[gnu::noinline, gnu::cold]] base::Error Errorf(std::string_view format, const A&... args) {
    std::string msg = base::Sprintf(format, args...);
    std::string text;
    // Before the first At there is no position to give, so only the template's name is put in
    // front. Otherwise the message carries the location, the running template and the source text
    // of the node.
    if (node_ == nullptr) {
      text = base::Sprintf("template: %s: %s", tree_->name, msg);
    } else {
      text = base::Sprintf("template: %s: executing %q at <%s>: %s",
                           node_->tree->Location(node_->pos), tree_->name, node_->String(), msg);
    }
    base::Error e(std::move(text), &kExecError);
    (
        [&] {
          // An error passed as an argument becomes the cause of the new one, so that callers can
          // still get at it. With several, the first one is kept.
          if constexpr (std::is_same_v<A, base::Error>) {
            if (e.Cause() == nullptr) {
              e.WithCause(args);
            }
          }
        }(),
        ...);
    return e;
  }

  // The node set here stays current until the next call, also after an operand has been evaluated.
  // Code that goes on to report an error of its own after that has to set its node again.
  void At(const Node* n) { node_ = n; }

  // Without a limit the && stops before the addition and the counter stays at 0. EvalCall passes
  // larger amounts for calls that handle much data.
  base::Status Step(uint64_t n = 1) {
    if (limits_.maxSteps != 0 && (steps_ += n) > limits_.maxSteps) {
      return Errorf("execution exceeds the limit of %d steps", limits_.maxSteps);
    }
    return base::Ok();
  }

  // What a value weighs for the value and work limits: bytes of a text, elements of a list or
  // map (each counted as 16 bytes for the work), one for anything else.
  static size_t Elements(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kString:
        return v.Str().size();
      case Value::Kind::kList:
        return v.AsList().size();
      case Value::Kind::kMap:
        return v.AsMap().items.size();
      default:
        return 1;
    }
  }
  // A text of 100 bytes weighs 100, a list of 100 elements 1600, and a single number 16.
  static size_t Weight(const Value& v) { return v.IsString() ? v.Str().size() : 16 * Elements(v); }

  // Returns a plain error without a position; EvalCall adds the node and the name of the function.
  base::Status CheckValue(const Value& v) {
    if (limits_.maxValue != 0 && Elements(v) > limits_.maxValue) {
      return base::Errorf("value of %d %s exceeds the limit of %d", Elements(v),
                          v.IsString() ? "bytes" : "elements", limits_.maxValue);
    }
    return base::Ok();
  }

  // The concatenating built-ins build a text of about the size of their inputs: refuse before
  // building it.
  base::Status CheckInputs(std::span<const Value> in) {
    if (limits_.maxValue == 0) {
      return base::Ok();
    }
    size_t total = 0;
    for (const Value& v : in) {
      // Lists and maps are counted by Weight at 16 bytes an element, an estimate made without
      // formatting them. A list of 100 numbers thus needs a limit of at least 1600.
      total += Weight(v);
      if (total > limits_.maxValue) {
        return base::Errorf("arguments of more than %d bytes", limits_.maxValue);
      }
    }
    return base::Ok();
  }

  // Every successful Enter must be matched by one Leave, on error paths too. A failed one has not
  // changed depth_ and must not be matched.
  base::Status Enter() {
    if (auto s = CheckDepth(); !s) {
      return s;
    }
    depth_++;
    return base::Ok();
  }
  void Leave() { depth_--; }

  // Two bounds apply. The counter limits logical nesting, and the stack guard limits real use of
  // the native stack, because the walk is recursive and its frames differ in size.
  base::Status CheckDepth() {
    if (depth_ >= limits_.maxDepth) {
      return Errorf("exceeded maximum template depth (%d)", limits_.maxDepth);
    }
    if (stack_.Exceeded()) {
      return Errorf("exceeded maximum template depth (nesting beyond %d bytes of stack)",
                    kStackBudget);
    }
    return base::Ok();
  }

  // A piece that would pass the limit is refused whole, so the output never ends in the middle of
  // one. Only text added since the start of this run counts.
  base::Status Write(std::string_view s) {
    if (limits_.maxOutput != 0 && out_.size() - startSize_ + s.size() > limits_.maxOutput) {
      return Errorf("output exceeds the limit of %d bytes", limits_.maxOutput);
    }
    out_.append(s);
    return base::Ok();
  }

  // ---- walking ----

  base::Result<Flow> Walk(const Value& dot, const Node* node) {
    // The position is set before the step is counted, so an exhausted step limit names the node
    // about to run. Each node visited costs a step, comments included.
    At(node);
    if (auto s = Step(); !s) {
      return s.error();
    }
    switch (node->type) {
      case NodeType::kAction: {
        const auto* a = static_cast<const ActionNode*>(node);
        auto v = EvalPipeline(dot, a->pipe);
        if (!v) {
          return v.error();
        }
        // A pipeline that declares or assigns variables prints nothing; its value has gone into
        // the variables.
        if (a->pipe->decl.empty()) {
          if (auto s = PrintValue(node, *v); !s) {
            return s.error();
          }
        }
        return Flow::kNormal;
      }
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
      case NodeType::kComment:
        return Flow::kNormal;
      case NodeType::kIf:
      case NodeType::kWith:
        return WalkIfOrWith(dot, static_cast<const BranchNode*>(node));
      case NodeType::kList:
        for (const Node* n : static_cast<const ListNode*>(node)->nodes) {
          auto f = Walk(dot, n);
          // An error, a break or a continue skips the rest of the list and is handed up unchanged
          // for the caller to deal with.
          if (!f || *f != Flow::kNormal) {
            return f;
          }
        }
        return Flow::kNormal;
      case NodeType::kRange:
        return WalkRange(dot, static_cast<const BranchNode*>(node));
      case NodeType::kTemplate:
        return WalkTemplate(dot, static_cast<const TemplateNode*>(node));
      case NodeType::kText:
        if (auto s = Write(static_cast<const TextNode*>(node)->text); !s) {
          return s.error();
        }
        return Flow::kNormal;
      default:
        return Errorf("unknown node: %s", node->String());
    }
  }

  // Variables declared in the condition are visible in both branches and vanish when vars_ is cut
  // back to `mark`. Results are collected in `f` instead of returned at once, so that Leave and
  // the cut happen on failure as well.
  base::Result<Flow> WalkIfOrWith(const Value& dot, const BranchNode* b) {
    size_t mark = vars_.size();
    At(b->pipe);  // a depth error names the condition, not the whole structure
    if (auto s = Enter(); !s) {
      return s.error();
    }
    auto val = EvalPipeline(dot, b->pipe);
    base::Result<Flow> f = Flow::kNormal;
    if (!val) {
      f = val.error();
    } else if (val->Truth()) {
      // `with` makes the value the new dot for its main branch only; the else list keeps the outer
      // dot.
      f = Walk(b->type == NodeType::kWith ? *val : dot, b->list);
    } else if (b->elseList != nullptr) {
      f = Walk(dot, b->elseList);
    }
    Leave();
    vars_.resize(mark);
    return f;
  }

  // One pass of a range body with the declared variables set to the index (key) and element.
  base::Result<Flow> Iteration(const BranchNode* r, const Value& index, const Value& elem) {
    const PipeNode* pipe = r->pipe;
    size_t n = vars_.size();
    if (!pipe->decl.empty()) {
      if (pipe->isAssign) {
        // With two variables the index comes first; with one, the element.
        auto s = SetVar(pipe->decl[0]->ident[0], pipe->decl.size() > 1 ? index : elem);
        if (!s) {
          return s.error();
        }
        if (pipe->decl.size() > 1) {
          if (auto s2 = SetVar(pipe->decl[1]->ident[0], elem); !s2) {
            return s2.error();
          }
        }
      } else {
        // EvalPipeline has already pushed the declared variables, holding the whole collection.
        // They are the topmost entries, the element last and the index, if declared, just below
        // it, and each pass overwrites them in place.
        vars_[n - 1].second = elem;
        if (pipe->decl.size() > 1) {
          vars_[n - 2].second = index;
        }
      }
    }
    // A nil element is a nil the list or map holds, not a missing value: a field read through
    // it fails.
    const Value* savedNilElem = nilElem_;
    // The address is stored, not the value: EvalFieldNode compares it with the address of its own
    // dot. Only code whose dot is still this very element is affected, and the former pointer is
    // put back for an enclosing range.
    nilElem_ = elem.IsNull() ? &elem : nullptr;
    auto f = Walk(elem, r->list);
    nilElem_ = savedNilElem;
    // Variables declared in the body end with the pass. The range's own lie below `n` and stay for
    // the next one.
    vars_.resize(n);
    return f;
  }

  // Puts the depth count and the variable scope around RangeBody. A break or continue has done its
  // work by the time that returns, so the surrounding nodes see a normal end.
  base::Result<Flow> WalkRange(const Value& dot, const BranchNode* r) {
    At(r->pipe);
    size_t mark = vars_.size();
    if (auto s = Enter(); !s) {
      return s.error();
    }
    auto f = RangeBody(dot, r);
    Leave();
    vars_.resize(mark);
    if (!f) {
      return f;
    }
    return Flow::kNormal;
  }

  base::Result<Flow> RangeBody(const Value& dot, const BranchNode* r) {
    auto valr = EvalPipeline(dot, r->pipe);
    if (!valr) {
      return valr.error();
    }
    const Value& val = *valr;
    bool ran = false;
    // Runs one pass and answers whether to go on. Only a break says no; a continue just ends the
    // pass early. `ran` is set before the body, so a loop that breaks in its first pass still
    // counts as having run.
    auto one = [&](const Value& index, const Value& elem) -> base::Result<bool> {
      ran = true;
      auto f = Iteration(r, index, elem);
      if (!f) {
        return f.error();
      }
      return *f != Flow::kBreak;
    };
    switch (val.kind()) {
      case Value::Kind::kList: {
        // The list is shared: hold it so that the body cannot free it while iterating.
        ListPtr list = val.SharedList();
        for (size_t i = 0; i < list->size(); i++) {
          auto go = one(Value(static_cast<int64_t>(i)), (*list)[i]);
          if (!go) {
            return go.error();
          }
          if (!*go) {
            break;
          }
        }
        break;
      }
      case Value::Kind::kMap: {
        MapPtr m = val.SharedMap();
        // Keys in sorted order; a copy of the keys keeps the walk valid if the body changes
        // the map.
        std::vector<std::string> keys;
        keys.reserve(m->items.size());
        for (const auto& [k, v] : m->items) {
          keys.push_back(k);
        }
        for (const auto& k : keys) {
          const Value* e = m->Find(k);
          // The body has removed this key in the meantime. Keys it adds are not visited, as they
          // are missing from the copied list.
          if (e == nullptr) {
            continue;
          }
          // A copy, so that a change to the map during the pass leaves the dot intact.
          Value elem = *e;
          auto go = one(Value(k), elem);
          if (!go) {
            return go.error();
          }
          if (!*go) {
            break;
          }
        }
        break;
      }
      case Value::Kind::kInt:
      case Value::Kind::kUint: {
        if (r->pipe->decl.size() > 1) {
          return Errorf("can't use %v to iterate over more than one variable", val);
        }
        bool isUint = val.kind() == Value::Kind::kUint;
        // An integer n stands for the values 0 to n - 1, and a negative one for no pass at all.
        // The counter keeps the signedness of the value and is handed over as index and element
        // alike, so range 3 has 0, 1 and 2 as its dot.
        uint64_t n = isUint ? val.Uint() : (val.Int() < 0 ? 0 : static_cast<uint64_t>(val.Int()));
        for (uint64_t i = 0; i < n; i++) {
          Value v = isUint ? Value(i) : Value(static_cast<int64_t>(i));
          auto go = one(v, v);
          if (!go) {
            return go.error();
          }
          if (!*go) {
            break;
          }
        }
        break;
      }
      case Value::Kind::kNull:
        break;
      default:
        // A nil record cannot be ranged over either; only an absent value means "nothing".
        return Errorf("range can't iterate over %v", val);
    }
    // An empty collection, a zero count and a null value all lead here, and the else list runs
    // with the outer dot.
    if (!ran && r->elseList != nullptr) {
      return Walk(dot, r->elseList);
    }
    return Flow::kNormal;
  }

  base::Result<Flow> WalkTemplate(const Value& dot, const TemplateNode* t) {
    At(t);
    auto it = t_.trees_.find(t->name);
    if (it == t_.trees_.end()) {
      return Errorf("template %q not defined", t->name);
    }
    // The depth is checked before the argument is evaluated but raised only around the callee's
    // walk, hence CheckDepth and not Enter.
    if (auto s = CheckDepth(); !s) {
      return s.error();
    }
    // Variables declared by the pipeline persist in the caller.
    Value newDot;
    if (t->pipe != nullptr) {
      auto v = EvalPipeline(dot, t->pipe);
      if (!v) {
        return v.error();
      }
      newDot = std::move(*v);
    }
    // No dynamic scoping: the called template sees only "$".
    std::vector<std::pair<std::string_view, Value>> saved;
    // The caller's variables are set aside as a whole and come back after the walk, on failure
    // too. tree_ changes with them, so errors inside name the called template and those after it
    // the caller again.
    saved.swap(vars_);
    vars_.emplace_back("$", newDot);
    const Tree* savedTree = tree_;
    tree_ = it->second.get();
    depth_++;
    auto f = Walk(newDot, tree_->root);
    depth_--;
    tree_ = savedTree;
    vars_.swap(saved);
    // The callee's flow is dropped, so a break inside it cannot end a range of the caller.
    if (!f) {
      return f.error();
    }
    return Flow::kNormal;
  }

  // ---- evaluation ----

  base::Result<Value> EvalPipeline(const Value& dot, const PipeNode* pipe) {
    // Without a pipeline the value is null.
    if (pipe == nullptr) {
      return Value();
    }
    At(pipe);
    Value value;
    // Each command receives the value of the one before as its last argument: in x | f 1 the
    // function f is called with 1 and x. `final` points at `value`, which is overwritten only
    // after the command has returned, so it stays readable during the whole call.
    const Value* final = nullptr;
    for (const CommandNode* cmd : pipe->cmds) {
      auto v = EvalCommand(dot, cmd, final);
      if (!v) {
        return v.error();
      }
      value = std::move(*v);
      final = &value;
    }
    // Runs after the last command, so a pipeline cannot see the variables it declares. In a range
    // the same variables are set again for each pass, by Iteration.
    for (const VariableNode* var : pipe->decl) {
      if (pipe->isAssign) {
        if (auto s = SetVar(var->ident[0], value); !s) {
          return s.error();
        }
      } else {
        vars_.emplace_back(var->ident[0], value);
      }
    }
    return value;
  }

  base::Result<Value> EvalCommand(const Value& dot, const CommandNode* cmd, const Value* final) {
    if (auto s = Step(); !s) {
      return s.error();
    }
    // A command has at least one node, and the first decides what it is. `args` keeps that node in
    // front, so arguments proper start at index 1.
    const Node* first = cmd->args[0];
    NodeSpan args(cmd->args);
    switch (first->type) {
      case NodeType::kField:
        return EvalFieldNode(dot, static_cast<const FieldNode*>(first), args, final);
      case NodeType::kChain:
        return EvalChainNode(dot, static_cast<const ChainNode*>(first), args, final);
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const IdentifierNode*>(first), cmd, args, final);
      case NodeType::kPipe: {
        // A parenthesised pipeline carries its arguments inside.
        if (auto s = NotAFunction(args, final); !s) {
          return s.error();
        }
        if (auto s = Enter(); !s) {
          return s.error();
        }
        auto v = EvalPipeline(dot, static_cast<const PipeNode*>(first));
        Leave();
        return v;
      }
      case NodeType::kVariable:
        return EvalVariableNode(dot, static_cast<const VariableNode*>(first), args, final);
      default:
        break;
    }
    // The remaining node types are plain values. They accept neither arguments nor a piped value,
    // so 1 | 2 fails here.
    At(first);
    if (auto s = NotAFunction(args, final); !s) {
      return s.error();
    }
    switch (first->type) {
      case NodeType::kBool:
        return Value(static_cast<const BoolNode*>(first)->value);
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        return Errorf("nil is not a command");
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode*>(first));
      case NodeType::kString:
        return Value(static_cast<const StringNode*>(first)->text);
      default:
        return Errorf("can't evaluate command %q", first->String());
    }
  }

  base::Result<Value> IdealConstant(const NumberNode* n) {
    // A literal that does not fit carries its message along and fails only when it is evaluated;
    // in a branch not taken it does no harm.
    if (!n->overflow.empty()) {
      return Errorf("%s", n->overflow);
    }
    return n->value;
  }

  // The node itself stands first in `args`, so only a second entry is a real argument. args[0] is
  // read just for the message, and callers that pass an empty span must pass no `final` either.
  base::Status NotAFunction(NodeSpan args, const Value* final) {
    if (args.size() > 1 || final != nullptr) {
      return Errorf("can't give argument to non-function %s", args[0]->String());
    }
    return base::Ok();
  }

  base::Result<Value> EvalFieldNode(const Value& dot, const FieldNode* field, NodeSpan args,
                                    const Value* final) {
    At(field);
    // Comparing addresses tells whether dot is the nil element of the range being run. If so,
    // reading a field fails instead of giving null.
    return EvalFieldChain(dot, dot, field, field->ident, 0, args, final, &dot == nilElem_);
  }

  base::Result<Value> EvalChainNode(const Value& dot, const ChainNode* chain, NodeSpan args,
                                    const Value* final) {
    At(chain);
    if (chain->node->type == NodeType::kNil) {
      return Errorf("indirection through explicit nil in %s", chain->String());
    }
    // The operand is evaluated completely first and receives none of the arguments; these belong
    // to the last field of the chain.
    auto pipe = EvalArg(dot, chain->node);
    if (!pipe) {
      return pipe;
    }
    At(chain);  // errors of the fields name the chain, not the pipeline's last operand
    return EvalFieldChain(dot, *pipe, chain, chain->field, 0, args, final);
  }

  base::Result<Value> EvalVariableNode(const Value& dot, const VariableNode* v, NodeSpan args,
                                       const Value* final) {
    At(v);
    auto value = VarValue(v->ident[0]);
    if (!value) {
      return value;
    }
    // ident[0] is the variable and the rest are fields. A lone variable is a plain value, while
    // $x.A.B goes on from index 1 with $x as the receiver.
    if (v->ident.size() == 1) {
      if (auto s = NotAFunction(args, final); !s) {
        return s.error();
      }
      return value;
    }
    return EvalFieldChain(dot, *value, v, v->ident, 1, args, final);
  }

  // Evaluates receiver.ident[from].ident[from+1]...; the last one gets the arguments.
  base::Result<Value> EvalFieldChain(const Value& dot, const Value& receiver, const Node* node,
                                     const std::vector<std::string>& ident, size_t from,
                                     NodeSpan args, const Value* final, bool presentNil = false) {
    Value cur = receiver;
    // The fields before the last get no arguments. presentNil passes from step to step: for .a.b,
    // a null stored under "a" sets it and makes the read of "b" fail, while an absent "a" leaves
    // it false and gives null.
    for (size_t i = from; i + 1 < ident.size(); i++) {
      auto next = EvalField(dot, ident[i], node, {}, nullptr, cur, presentNil);
      if (!next) {
        return next;
      }
      cur = std::move(*next);
    }
    return EvalField(dot, ident.back(), node, args, final, cur, presentNil);
  }

  // `presentNil` tells that the receiver is a null that a map held (as opposed to an absent
  // value); on return it tells the same of the result.
  base::Result<Value> EvalField(const Value& dot, const std::string& name, const Node* node,
                                NodeSpan args, const Value* final, const Value& receiver,
                                bool& presentNil) {
    // Saved and cleared at once, so that only the map case has to report a null it found. A stale
    // true would make a later read fail wrongly.
    bool wasPresentNil = presentNil;
    presentNil = false;
    bool hasArgs = args.size() > 1 || final != nullptr;
    switch (receiver.kind()) {
      case Value::Kind::kNull:
        if (wasPresentNil) {
          return Errorf("nil pointer evaluating interface {}.%s", name);
        }
        return Value();
      case Value::Kind::kObject: {
        const Object& obj = receiver.AsObject();
        // A method takes precedence over a field of the same name. It is looked up before the nil
        // test, so methods that a nil object offers can still be called.
        if (auto m = obj.Method(name)) {
          return EvalCall(dot, *m, nullptr, node, name, args, final);
        }
        // Asked before the nil test, so that an unknown name is reported as unknown on a nil
        // object as well.
        auto f = obj.Field(name);
        if (!f) {
          return Errorf("can't evaluate field %s in type %s", name, obj.TypeName());
        }
        if (obj.IsNil()) {
          return Errorf("nil pointer evaluating %s.%s", obj.TypeName(), name);
        }
        if (hasArgs) {
          return Errorf("%s has arguments but cannot be invoked as function", name);
        }
        return std::move(*f);
      }
      case Value::Kind::kMap: {
        if (hasArgs) {
          return Errorf("%s is not a method but has arguments", name);
        }
        const Value* v = receiver.AsMap().Find(name);
        if (v == nullptr) {
          return Value();
        }
        // Tells a null stored in the map from a missing key, which has returned above with
        // presentNil still false.
        presentNil = v->IsNull();
        return *v;
      }
      default:
        return Errorf("can't evaluate field %s in type %s", name, receiver.TypeName());
    }
  }

  base::Result<Value> EvalFunction(const Value& dot, const IdentifierNode* node, const Node* cmd,
                                   NodeSpan args, const Value* final) {
    At(node);
    const std::string& name = node->ident;
    // The template's own functions come first and can replace built-ins. A replaced and or or has
    // all its operands evaluated, because EvalCall skips operands only for a built-in entry.
    auto it = t_.funcs_.find(name);
    if (it != t_.funcs_.end()) {
      return EvalCall(dot, it->second, nullptr, cmd, name, args, final);
    }
    const BuiltinInfo* b = FindBuiltin(name);
    if (b == nullptr) {
      return Errorf("%q is not a defined function", name);
    }
    return EvalCall(dot, Function(), b, cmd, name, args, final);
  }

  // Calls a function (or a built-in when `builtin` is set). `args` starts with the node that
  // names the function; `final` is the value piped in, if any.
  base::Result<Value> EvalCall(const Value& dot, const Function& fn, const BuiltinInfo* builtin,
                               const Node* node, std::string_view name, NodeSpan args,
                               const Value* final) {
    // Drops the node that names the function. The span is empty when the function is itself an
    // operand without arguments.
    if (!args.empty()) {
      args = args.subspan(1);
    }
    size_t numIn = args.size() + (final != nullptr ? 1 : 0);
    int fixed = builtin != nullptr ? builtin->fixed : fn.Fixed();
    bool variadic = builtin != nullptr ? builtin->variadic : fn.Variadic();
    if (variadic) {
      if (numIn < static_cast<size_t>(fixed)) {
        return Errorf("wrong number of args for %s: want at least %d got %d", name, fixed,
                      args.size());
      }
    } else if (numIn != static_cast<size_t>(fixed)) {
      return Errorf("wrong number of args for %s: want %d got %d", name, fixed, numIn);
    }

    // and/or evaluate their operands only as far as needed and give the deciding one.
    if (builtin != nullptr && (builtin->id == Builtin::kAnd || builtin->id == Builtin::kOr)) {
      // or stops at the first true operand and and at the first false one. When none decides, the
      // last operand is the result: or 0 "x" gives "x". A piped value is already evaluated and
      // counts as the last operand, so it is taken without a test.
      bool isOr = builtin->id == Builtin::kOr;
      Value v;
      for (const Node* arg : args) {
        auto a = EvalArg(dot, arg);
        if (!a) {
          return a;
        }
        if (a->Truth() == isOr) {
          return a;
        }
        v = std::move(*a);
      }
      if (final != nullptr) {
        v = *final;
      }
      return v;
    }

    // Arguments are evaluated from left to right, and the first failure returns with its own
    // message, not framed as an error of this function. The piped value goes last. `argv` owns the
    // values that `in` refers to during the call.
    Args argv(numIn);
    size_t i = 0;
    for (; i < args.size(); i++) {
      auto a = EvalArg(dot, args[i]);
      if (!a) {
        return a;
      }
      argv[i] = std::move(*a);
    }
    if (final != nullptr) {
      argv[i] = *final;
    }
    std::span<const Value> in = argv.Span();

    base::Result<Value> result;
    // Only the call and the check of its result are covered, so an exception is reported under
    // this function's name. One that is thrown while an operand is evaluated outside any call ends
    // in Run.
    try {
      if (builtin != nullptr) {
        result = CallBuiltin(*builtin, args, in);
      } else {
        result = fn(in);
      }
      if (result) {
        // A result beyond the value limit is turned into an error before a variable or another
        // call can hold it.
        if (auto s = CheckValue(*result); !s) {
          result = s.error();
        }
      }
    } catch (const std::exception& e) {
      result = base::NewError(e.what());
    } catch (...) {
      result = base::NewError("unknown exception");
    }
    if (limits_.maxSteps != 0) {
      // The work of a call is about what it reads and builds.
      size_t weight = result ? Weight(*result) : 0;
      for (const Value& v : in) {
        weight += Weight(v);
      }
      At(node);
      if (auto s = Step(weight / 1024); !s) {
        return s.error();
      }
    }
    if (!result) {
      At(node);
      // The message of a wrong argument type stands by itself; other errors are framed with the
      // function's name.
      if (result.error().Identity() == &kWrongType) {
        return Errorf("%s", result.error().Message());
      }
      return Errorf("error calling %s: %v", name, result.error());
    }
    return result;
  }

  // Out of line, like PrintValue, to keep the frames of the recursive steps small.
  [[gnu::noinline]] base::Result<Value> CallBuiltin(const BuiltinInfo& b, NodeSpan args,
                                                    std::span<const Value> in) {
    // Two passes over the id: the built-ins that turn their inputs into text have the total size
    // checked before they allocate, and then the second switch does the work. The number of inputs
    // is already known to be right.
    switch (b.id) {
      case Builtin::kPrint:
      case Builtin::kPrintln:
      case Builtin::kPrintf:
      case Builtin::kHtml:
      case Builtin::kJs:
      case Builtin::kUrlquery:
        if (auto s = CheckInputs(in); !s) {
          return s.error();
        }
        break;
      default:
        break;
    }
    switch (b.id) {
      case Builtin::kNot:
        return Value(!in[0].Truth());
      case Builtin::kLen:
        return Length(in[0]);
      case Builtin::kIndex:
        return Index(in[0], in.subspan(1));
      case Builtin::kSlice:
        return Slice(in[0], in.subspan(1));
      case Builtin::kPrint:
        return Value(Sprint(in));
      case Builtin::kPrintln:
        return Value(Sprintln(in));
      case Builtin::kPrintf: {
        // The type has to be settled first, because the size check and the formatting below both
        // read in[0] as a string.
        if (!in[0].IsString()) {
          return convert::WrongType(in[0], "string");
        }
        if (auto s = CheckFormatSize(in[0].Str(), in.subspan(1)); !s) {
          return s.error();
        }
        return Value(Sprintf(in[0].Str(), in.subspan(1)));
      }
      case Builtin::kEq: {
        auto r = Eq(in[0], in.subspan(1));
        return r ? base::Result<Value>(Value(*r)) : base::Result<Value>(r.error());
      }
      case Builtin::kNe: {
        auto r = Eq(in[0], in.subspan(1));
        return r ? base::Result<Value>(Value(!*r)) : base::Result<Value>(r.error());
      }
      case Builtin::kLt:
        return BoolResult(Lt(in[0], in[1]), false);
      case Builtin::kLe:
        return BoolResult(Le(in[0], in[1]), false);
      // gt is computed as the negation of le, and ge as that of lt. BoolResult tests for an error
      // before it negates, so incompatible operands still fail.
      case Builtin::kGt:
        return BoolResult(Le(in[0], in[1]), true);
      case Builtin::kGe:
        return BoolResult(Lt(in[0], in[1]), true);
      case Builtin::kHtml:
        return Value(base::strings::HTMLEscape(EvalArgs(in)));
      case Builtin::kJs:
        return Value(JSEscape(EvalArgs(in)));
      case Builtin::kUrlquery:
        return Value(QueryEscape(EvalArgs(in)));
      case Builtin::kCall:
        return Call(args, in);
      default:
        return base::NewError("unknown built-in");
    }
  }

  static base::Result<Value> BoolResult(base::Result<bool> r, bool negate) {
    if (!r) {
      return r.error();
    }
    return Value(negate ? !*r : *r);
  }

  // Under an output or value limit, printf may not build text beyond it through widths or
  // precisions, all of them together.
  base::Status CheckFormatSize(std::string_view format, std::span<const Value> args) {
    // The value limit goes first and the output limit stands in when there is none. With neither
    // set the format is not scanned.
    const uint64_t limit = limits_.maxValue != 0 ? limits_.maxValue : limits_.maxOutput;
    if (limit == 0) {
      return base::Ok();
    }
    auto tooLarge = [&] {
      return base::Errorf("widths or precisions beyond the limit of %d bytes", limit);
    };
    // Sum over all directives of the format. It never passes `limit`, so `limit - total` further
    // down cannot wrap around.
    uint64_t total = 0;
    bool star = false;
    for (size_t i = 0; i < format.size(); i++) {
      if (format[i] != '%') {
        continue;
      }
      size_t j = i + 1;
      while (j < format.size() &&
             std::string_view("#0+- ").find(format[j]) != std::string_view::npos) {
        j++;
      }
      // Widths and precisions, with their optional [n] argument indexes.
      while (j < format.size()) {
        char c = format[j];
        if (c == '[') {
          // An index such as [2] picks an argument and is no size, so it is stepped over. Without
          // a closing bracket the rest of the format is consumed.
          size_t close = format.find(']', j);
          j = close == std::string_view::npos ? format.size() : close + 1;
        } else if (c == '.') {
          j++;
        } else if (c == '*') {
          star = true;
          j++;
        } else if (c >= '0' && c <= '9') {
          uint64_t n = 0;
          while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
            n = n * 10 + static_cast<uint64_t>(format[j] - '0');
            // Tested after each digit, so a long run of digits stops as soon as it is too large.
            // With a limit of 1000, %600d%500d fails at the last digit of 500, where 600 + 500 =
            // 1100.
            if (total + n > limit) {
              return tooLarge();
            }
            j++;
          }
          total += n;
        } else {
          break;
        }
      }
      // The loop's i++ then passes the verb, so the second sign of %% does not start a directive.
      i = j;  // the verb
    }
    if (star) {
      // Any integer argument may be a width.
      for (const Value& a : args) {
        // Once a star occurs, the size of every integer argument is added, whether or not the star
        // reads it. Negative widths count by magnitude, and subtracting in unsigned arithmetic
        // gives it even for the smallest int64_t, whose negation would overflow.
        uint64_t n = a.kind() == Value::Kind::kUint  ? a.Uint()
                     : a.kind() != Value::Kind::kInt ? 0
                     : a.Int() < 0                   ? 0 - static_cast<uint64_t>(a.Int())
                                                     : static_cast<uint64_t>(a.Int());
        if (n > limit - total) {
          return tooLarge();
        }
        total += n;
      }
    }
    return base::Ok();
  }

  // Calls the function value in in[0] with the inputs after it. EvalCall has checked only that
  // there is a callee, so the callee's own argument count is checked here. When the callee was
  // piped in, `args` is empty and the value's text serves as its name.
  base::Result<Value> Call(NodeSpan args, std::span<const Value> in) {
    const Value& fn = in[0];
    // The callee's name for messages is the text of its node.
    std::string name = args.empty() ? fn.String() : args[0]->String();
    if (fn.IsNull()) {
      return base::NewError("call of nil");
    }
    if (!fn.IsFunction()) {
      return base::Errorf("non-function %s of type %s", name, fn.TypeName());
    }
    const Function& f = fn.AsFunction();
    std::span<const Value> rest = in.subspan(1);
    if (f.Variadic()) {
      if (rest.size() < static_cast<size_t>(f.Fixed())) {
        return base::Errorf("wrong number of args for %s: got %d want at least %d", name,
                            rest.size(), f.Fixed());
      }
    } else if (rest.size() != static_cast<size_t>(f.Fixed())) {
      return base::Errorf("wrong number of args for %s: got %d want %d", name, rest.size(),
                          f.Fixed());
    }
    return f(rest);
  }

  base::Result<Value> EvalArg(const Value& dot, const Node* n) {
    // An operand never receives a piped value. Unlike in a command, the literal nil is accepted
    // here and gives a null value.
    At(n);
    switch (n->type) {
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        return Value();
      case NodeType::kField: {
        // The span needs a pointer to a non-const node, hence the cast; the node is only read.
        // `self` has to be a local that lives through the call, because the span points at it.
        Node* const self = const_cast<Node*>(n);
        return EvalFieldNode(dot, static_cast<const FieldNode*>(n), NodeSpan(&self, 1), nullptr);
      }
      case NodeType::kVariable:
        return EvalVariableNode(dot, static_cast<const VariableNode*>(n), {}, nullptr);
      case NodeType::kPipe: {
        // Nested parentheses recurse on the native stack, so they count against the depth limit
        // like any block.
        if (auto s = Enter(); !s) {
          return s.error();
        }
        auto v = EvalPipeline(dot, static_cast<const PipeNode*>(n));
        Leave();
        return v;
      }
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const IdentifierNode*>(n), n, {}, nullptr);
      case NodeType::kChain:
        return EvalChainNode(dot, static_cast<const ChainNode*>(n), {}, nullptr);
      case NodeType::kBool:
        return Value(static_cast<const BoolNode*>(n)->value);
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode*>(n));
      case NodeType::kString:
        return Value(static_cast<const StringNode*>(n)->text);
      default:
        return Errorf("can't handle %s for arg", n->String());
    }
  }

  base::Result<Value> VarValue(std::string_view name) {
    // Searched from the end, so an inner declaration hides an outer one of the same name.
    for (size_t i = vars_.size(); i > 0; i--) {
      if (vars_[i - 1].first == name) {
        return vars_[i - 1].second;
      }
    }
    return Errorf("undefined variable: %s", name);
  }

  // Changes the innermost variable of that name and does not create one. An assignment inside a
  // branch or loop body to a variable from outside therefore survives the block, as the cut at its
  // end removes only entries added within.
  base::Status SetVar(std::string_view name, const Value& value) {
    for (size_t i = vars_.size(); i > 0; i--) {
      if (vars_[i - 1].first == name) {
        vars_[i - 1].second = value;
        return base::Ok();
      }
    }
    return Errorf("undefined variable: %s", name);
  }

  [[gnu::noinline]] base::Status PrintValue(const Node* n, const Value& v) {
    At(n);
    switch (v.kind()) {
      case Value::Kind::kNull:
        return Write("<no value>");
      case Value::Kind::kString:
        return Write(v.Str());
      case Value::Kind::kBool:
        return Write(v.Bool() ? "true" : "false");
      case Value::Kind::kInt:
      case Value::Kind::kUint: {
        // 64-bit integers take at most 20 characters, sign included. to_chars writes no
        // terminator, so the length comes from the returned pointer.
        char buf[24];
        auto r = v.kind() == Value::Kind::kInt ? std::to_chars(buf, buf + sizeof(buf), v.Int())
                                               : std::to_chars(buf, buf + sizeof(buf), v.Uint());
        return Write(std::string_view(buf, r.ptr - buf));
      }
      case Value::Kind::kFunction:
        return Errorf("can't print %s of type %s", n->String(), v.TypeName());
      case Value::Kind::kObject: {
        std::string s;
        base::Formatter f(s, base::FormatSpec{});
        // Prints what a pointer points to, the same form Pointee gives html, js and urlquery. The
        // text is built in a local string first, so that Write can hold it against the output
        // limit.
        v.AsObject().FormatElem(f);
        return Write(s);
      }
      default: {
        std::string s;
        base::Formatter f(s, base::FormatSpec{});
        GoFormat(f, v);
        return Write(s);
      }
    }
  }

  const Template& t_;
  std::string& out_;
  size_t startSize_ = 0;
  Limits limits_;
  const Tree* tree_ = nullptr;
  // What the next error will name; null until the first At.
  const Node* node_ = nullptr;
  // All scopes in one stack, the newest last: a block notes the size on entry and cuts back to it
  // on exit. Apart from "$", the names are views into the strings of the tree's nodes, so the
  // trees must stay alive during the run.
  std::vector<std::pair<std::string_view, Value>> vars_;
  const Value* nilElem_ = nullptr;  // the dot of a range body over a nil element
  // Raised by Enter and, for a called template, by WalkTemplate. It is not reset after an
  // exception, which ends the run anyway.
  int depth_ = 0;
  StackGuard stack_;
  uint64_t steps_ = 0;
};

// Each run has its own State, so variables, step count and depth start afresh. Output is appended
// to `out`, whose earlier content is kept.
base::Status Execute(const Template& t, const Tree* tree, std::string& out, const Value& data) {
  State s(t, out);
  return s.Run(tree, data);
}

}  // namespace tmpl::internal
