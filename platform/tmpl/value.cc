/*
 * Answers questions about dynamic values (truth, type name, equality, printed text), builds maps,
 * records and typed nulls, and converts values to C++ types. The work is mostly a switch on the
 * value's kind, with lists and maps handled element by element. Sprintf, Sprint and Sprintln wrap
 * values as type-erased arguments for base's formatter, while GoFormat writes one value and hands
 * its elements back to that formatter. Two thread-local variables carry what this path has no
 * parameter for: the nesting depth and the type names of the current call. Failed conversions
 * return errors that carry kWrongType.
 */
#include "platform/tmpl/value.h"

#include <cmath>
#include <utility>

namespace tmpl {

const base::ErrorIdentity kWrongType{"tmpl.WrongType"};

// Checks the argument count before the callable runs; adapters made by Func() index the span by
// parameter position and rely on this. With two fixed parameters, three arguments give "got 3 want
// 2"; a variadic function with one fixed parameter called without arguments gives "got 0 want at
// least 1".
base::Result<Value> Function::operator()(std::span<const Value> args) const {
  if (!fn_) {
    return base::NewError("call of nil");
  }
  if (args.size() < static_cast<size_t>(fixed_) ||
      (!variadic_ && args.size() != static_cast<size_t>(fixed_))) {
    return base::Errorf("wrong number of args: got %d want %s%d", args.size(),
                        variadic_ ? "at least " : "", fixed_);
  }
  return (*fn_)(args);
}

bool Value::IsNil() const {
  switch (kind()) {
    case Kind::kNull:
      return true;
    case Kind::kObject:
      return AsObject().IsNil();
    default:
      return false;
  }
}

bool Value::Truth() const {
  switch (kind()) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return Bool();
    case Kind::kInt:
      return Int() != 0;
    case Kind::kUint:
      return Uint() != 0;
    case Kind::kFloat:
      // NaN compares unequal to 0, so it counts as true.
      return Float() != 0;
    case Kind::kString:
      return !Str().empty();
    case Kind::kList:
      return !AsList().empty();
    case Kind::kMap:
      return !AsMap().items.empty();
    case Kind::kObject:
      return !AsObject().IsNil();
    // No emptiness check is needed: the Value constructor turns an empty Function into null, so
    // this kind always holds a callable.
    case Kind::kFunction:
      return true;
  }
  return false;
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      // The map's zero value, not its contents, decides the type: a map from NewStringMap keeps
      // its name even when empty.
      return AsMap().zero.IsString() ? "map[string]string" : "map[string]interface {}";
    case Kind::kObject:
      return AsObject().TypeName();
    case Kind::kFunction:
      return "func";
  }
  return "";
}

// Text is returned as it is, without the formatter; other kinds are printed by GoFormat with a
// default spec.
std::string Value::String() const {
  if (IsString()) {
    return Str();
  }
  std::string out;
  base::Formatter f(out, base::FormatSpec{});
  GoFormat(f, *this);
  return out;
}

Value NewMap(std::map<std::string, Value, std::less<>> items) {
  auto m = std::make_shared<Map>();
  m->items = std::move(items);
  return Value(std::move(m));
}

Value NewStringMap(const std::map<std::string, std::string>& items) {
  auto m = std::make_shared<Map>();
  m->zero = Value(std::string());
  for (const auto& [k, v] : items) {
    m->items.emplace(k, Value(v));
  }
  return Value(std::move(m));
}

// Copies the texts into a new list, so later changes to the source vector don't show in the value.
Value::Value(const std::vector<std::string>& v) {
  auto l = std::make_shared<List>();
  l->reserve(v.size());
  for (const auto& s : v) {
    l->emplace_back(s);
  }
  v_ = std::move(l);
}

void Object::Format(base::Formatter& f) const {
  // Must come before the fields are read, because a nil object's field values carry no meaning.
  if (IsNil()) {
    f.FormatNil();
    return;
  }
  f.BeginRecord();
  for (const auto& name : FieldNames()) {
    auto v = Field(name);
    // A name that FieldNames lists but Field doesn't know is printed as null instead of being
    // dropped.
    f.Field(name, v ? *v : Value());
  }
  f.EndRecord();
}

// A linear scan in declaration order; if a name occurs twice, the first entry wins.
std::optional<Value> Record::Field(std::string_view name) const {
  for (const auto& e : fields_) {
    if (e.name == name) {
      return e.value;
    }
  }
  return std::nullopt;
}

std::optional<Function> Record::Method(std::string_view name) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<std::string> Record::FieldNames() const {
  std::vector<std::string> names;
  names.reserve(fields_.size());
  for (const auto& e : fields_) {
    names.push_back(e.name);
  }
  return names;
}

ObjectPtr NewRecord(std::string typeName, std::vector<Record::Entry> fields,
                    std::map<std::string, Function, std::less<>> methods) {
  return std::make_shared<const Record>(std::move(typeName), std::move(fields), std::move(methods));
}

namespace {

// A typed null that still knows its field names. Field returns a null value for a known name and
// nullopt for an unknown one, so a caller can tell a read through a null reference from a
// misspelled field. It has no methods, since it inherits the default Method.
class Nil final : public Object {
 public:
  Nil(std::string typeName, std::vector<std::string> names)
      : typeName_(std::move(typeName)), names_(std::move(names)) {}
  std::string TypeName() const override { return typeName_; }
  bool IsNil() const override { return true; }
  std::optional<Value> Field(std::string_view name) const override {
    for (const auto& n : names_) {
      if (n == name) {
        return Value();
      }
    }
    return std::nullopt;
  }
  std::vector<std::string> FieldNames() const override { return names_; }

 private:
  std::string typeName_;
  std::vector<std::string> names_;
};

}  // namespace

ObjectPtr NilObject(std::string typeName, std::vector<std::string> fieldNames) {
  return std::make_shared<const Nil>(std::move(typeName), std::move(fieldNames));
}

namespace {

// Values can hold themselves (a dictionary set into itself); printing and comparing stop at this
// nesting instead of recursing without end.
constexpr int kMaxValueDepth = 100;
thread_local int tlsFormatDepth = 0;

// Counts one level of GoFormat for the lifetime of a local, so every return path there brings the
// counter back down.
struct FormatDepth {
  FormatDepth() { tlsFormatDepth++; }
  ~FormatDepth() { tlsFormatDepth--; }
};

}  // namespace

void GoFormat(base::Formatter& f, const Value& v) {
  FormatDepth depth;
  // The outermost call runs at depth 1, so 100 nested levels print in full and a container at
  // level 101 becomes "...". Scalars hold nothing further and print at any depth.
  if (tlsFormatDepth > kMaxValueDepth && (v.IsList() || v.IsMap() || v.IsObject())) {
    f.WriteRaw("...");
    return;
  }
  switch (v.kind()) {
    case Value::Kind::kNull:
      f.FormatNil();
      return;
    case Value::Kind::kBool:
      f.FormatBool(v.Bool());
      return;
    case Value::Kind::kInt:
      f.FormatInt(v.Int());
      return;
    case Value::Kind::kUint:
      f.FormatUint(v.Uint());
      return;
    case Value::Kind::kFloat:
      f.FormatFloat(v.Float(), 64);
      return;
    case Value::Kind::kString:
      f.FormatString(v.Str());
      return;
    case Value::Kind::kList: {
      f.WriteRaw("[");
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) {
          f.WriteRaw(" ");
        }
        first = false;
        f.Value(e);
      }
      f.WriteRaw("]");
      return;
    }
    case Value::Kind::kMap: {
      f.WriteRaw("map[");
      bool first = true;
      // Items come in key order, so equal maps print alike, for example map[a:1 b:2].
      for (const auto& [k, e] : v.AsMap().items) {
        if (!first) {
          f.WriteRaw(" ");
        }
        first = false;
        f.Value(k);
        f.WriteRaw(":");
        f.Value(e);
      }
      f.WriteRaw("]");
      return;
    }
    case Value::Kind::kObject:
      v.AsObject().Format(f);
      return;
    case Value::Kind::kFunction:
      f.FormatPointer(v.AsFunction().Id());
      return;
  }
}

namespace {

bool DeepEqualAt(const Value& a, const Value& b, int depth) {
  // Kinds must match exactly: int 1 and uint 1 are different. Values nested beyond the limit count
  // as unequal, which also ends the comparison of two separate structures that contain themselves.
  if (a.kind() != b.kind() || depth > kMaxValueDepth) {
    return false;
  }
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.Bool() == b.Bool();
    case Value::Kind::kInt:
      return a.Int() == b.Int();
    case Value::Kind::kUint:
      return a.Uint() == b.Uint();
    case Value::Kind::kFloat:
      return a.Float() == b.Float();
    case Value::Kind::kString:
      return a.Str() == b.Str();
    case Value::Kind::kList: {
      const auto& x = a.AsList();
      const auto& y = b.AsList();
      // The same list is equal to itself without a walk. This settles a self-containing list
      // compared with itself, and makes a shared list holding NaN equal although NaN differs from
      // itself.
      if (&x == &y) {
        return true;
      }
      if (x.size() != y.size()) {
        return false;
      }
      for (size_t i = 0; i < x.size(); i++) {
        if (!DeepEqualAt(x[i], y[i], depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case Value::Kind::kMap: {
      const auto& x = a.AsMap().items;
      const auto& y = b.AsMap().items;
      if (&x == &y) {
        return true;
      }
      if (x.size() != y.size()) {
        return false;
      }
      // Both maps are sorted by key and have the same size, so walking them in step pairs equal
      // keys and j can't pass its end before i does. The first differing key settles it.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !DeepEqualAt(i->second, j->second, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case Value::Kind::kObject:
      // Two nil objects are equal even when they are separate instances or have different type
      // names.
      return a.SharedObject() == b.SharedObject() || (a.IsNil() && b.IsNil());
    case Value::Kind::kFunction:
      return a.AsFunction().Id() == b.AsFunction().Id();
  }
  return false;
}

}  // namespace

bool DeepEqual(const Value& a, const Value& b) { return DeepEqualAt(a, b, 0); }

namespace {

// base's %T and EXTRA texts take a type name from a function without arguments; the names of
// the current call's values are kept here, one function per argument position.
thread_local std::vector<std::string>* tlsTypeNames = nullptr;

// Each instantiation is a plain function with its position built in, which lets a pointer without
// captured state find the name for argument I.
template <size_t I>
std::string TypeNameAt() {
  if (tlsTypeNames == nullptr || I >= tlsTypeNames->size()) {
    return "interface {}";
  }
  return (*tlsTypeNames)[I];
}

template <size_t... I>
constexpr std::array<std::string (*)(), sizeof...(I)> TypeNameTable(std::index_sequence<I...>) {
  return {&TypeNameAt<I>...};
}

// Covers positions 0 to 63; WithArgs gives later arguments the generic InterfaceTypeName.
constexpr auto kTypeNameFns = TypeNameTable(std::make_index_sequence<64>());

std::string InterfaceTypeName() { return "interface {}"; }

// The pointer must refer to a Value, as the one WithArgs stores does.
int64_t ValueAsInt(const void* p) {
  const auto& v = *static_cast<const Value*>(p);
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.Int();
    case Value::Kind::kUint:
      return static_cast<int64_t>(v.Uint());
    default:
      return 0;
  }
}

// Builds one erased argument per value and calls run while the type names are published. The
// arguments point into the caller's span and the names live in this frame, so run must not keep
// either after it returns.
template <class F>
std::string WithArgs(std::span<const Value> values, F run) {
  std::vector<std::string> names;
  names.reserve(values.size());
  std::vector<base::fmt_internal::Arg> args;
  args.reserve(values.size());
  for (size_t i = 0; i < values.size(); i++) {
    const Value& v = values[i];
    names.push_back(v.TypeName());
    auto k = v.kind();
    args.push_back(base::fmt_internal::Arg{
        &v, k == Value::Kind::kNull ? nullptr : &base::fmt_internal::FormatErased<Value>,
        i < kTypeNameFns.size() ? kTypeNameFns[i] : &InterfaceTypeName, k == Value::Kind::kString,
        k == Value::Kind::kInt || k == Value::Kind::kUint, &ValueAsInt});
  }
  // Saved and restored rather than cleared, so a nested call on this thread, made while a value is
  // being printed, gives the outer call its names back.
  auto* saved = tlsTypeNames;
  tlsTypeNames = &names;
  std::string out = run(std::span<const base::fmt_internal::Arg>(args));
  tlsTypeNames = saved;
  return out;
}

}  // namespace

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  return WithArgs(args, [&](auto a) { return base::fmt_internal::Sprintf(format, a); });
}

std::string Sprint(std::span<const Value> args) {
  return WithArgs(args, [&](auto a) { return base::fmt_internal::Sprint(a); });
}

std::string Sprintln(std::span<const Value> args) {
  return WithArgs(args, [&](auto a) { return base::fmt_internal::Sprintln(a); });
}

namespace convert {

base::Error WrongType(const Value& v, std::string_view want) {
  if (v.IsNull()) {
    return base::Error(base::Sprintf("invalid value; expected %s", want), &kWrongType);
  }
  return base::Error(base::Sprintf("wrong type for value; expected %s; got %s", want, v.TypeName()),
                     &kWrongType);
}

base::Result<int64_t> ToInteger(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.Int();
    case Value::Kind::kUint:
      // A uint above the int64 range wraps to a negative number; From<uint64_t> casts it back and
      // recovers the original value.
      return static_cast<int64_t>(v.Uint());
    case Value::Kind::kFloat:
      // Number constants written as 3.0 are integers to a typed parameter.
      if (std::trunc(v.Float()) == v.Float() && std::fabs(v.Float()) < 9.2e18) {
        // The bound lies just below 2^63, about 9.22e18, so this cast can't overflow. 3.0 becomes
        // 3 and 3.5 is refused; NaN fails the equality test and infinity fails the bound.
        return static_cast<int64_t>(v.Float());
      }
      return WrongType(v, "int");
    default:
      return WrongType(v, "int");
  }
}

base::Result<double> From<double>::Get(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kFloat:
      return v.Float();
    case Value::Kind::kInt:
      // Integers beyond 2^53 may be rounded here, as a double can't hold each of them exactly.
      return static_cast<double>(v.Int());
    case Value::Kind::kUint:
      return static_cast<double>(v.Uint());
    default:
      return WrongType(v, "float64");
  }
}

base::Result<std::vector<std::string>> From<std::vector<std::string>>::Get(const Value& v) {
  if (!v.IsList()) {
    return WrongType(v, "[]string");
  }
  std::vector<std::string> out;
  out.reserve(v.AsList().size());
  for (const auto& e : v.AsList()) {
    if (!e.IsString()) {
      // The error describes the whole list, not the element: a list holding "a" and 1 reports
      // expected []string, got []interface {}.
      return WrongType(v, "[]string");
    }
    out.push_back(e.Str());
  }
  return out;
}

base::Result<std::map<std::string, std::string>> From<std::map<std::string, std::string>>::Get(
    const Value& v) {
  if (!v.IsMap()) {
    return WrongType(v, "map[string]string");
  }
  std::map<std::string, std::string> out;
  // Values are checked one by one whatever the map's zero value is, so a map made by NewMap
  // converts too if it holds only texts.
  for (const auto& [k, e] : v.AsMap().items) {
    if (!e.IsString()) {
      return WrongType(v, "map[string]string");
    }
    out.emplace(k, e.Str());
  }
  return out;
}

}  // namespace convert
}  // namespace tmpl
