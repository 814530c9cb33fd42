// The data a template reads: a dynamic Value (null, bool, int, uint, float, string, list, map,
// object, function), the Object adapter through which records expose their fields and methods,
// and Function, the callable that function maps, methods and `call` use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fmt.h"

namespace tmpl {

class Value;
class Object;
class Function;
struct Map;
using List = std::vector<Value>;
using ListPtr = std::shared_ptr<List>;
using MapPtr = std::shared_ptr<Map>;
using ObjectPtr = std::shared_ptr<const Object>;

// An argument of the wrong kind handed to a function adapted by Func(); the engine reports it as
// "wrong type for value; expected T; got U" instead of as a failed call.
extern const base::ErrorIdentity kWrongType;

template <class T>
concept SignedInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>;
template <class T>
concept UnsignedInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>;

template <class T>
concept Integer = SignedInteger<T> || UnsignedInteger<T>;
template <class T>
concept ObjectType = std::is_base_of_v<Object, T>;

class Value {
 public:
  enum class Kind : uint8_t {
    kNull,
    kBool,
    kInt,
    kUint,
    kFloat,
    kString,
    kList,
    kMap,
    kObject,
    kFunction
  };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Value(bool v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  template <SignedInteger T>
  Value(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT(google-explicit-constructor)
  template <UnsignedInteger T>
  Value(T v) : v_(static_cast<uint64_t>(v)) {}       // NOLINT(google-explicit-constructor)
  Value(double v) : v_(v) {}                         // NOLINT(google-explicit-constructor)
  Value(float v) : v_(static_cast<double>(v)) {}     // NOLINT(google-explicit-constructor)
  Value(std::string v) : v_(std::move(v)) {}         // NOLINT(google-explicit-constructor)
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT(google-explicit-constructor)
  Value(const char* v) : v_(std::string(v)) {}       // NOLINT(google-explicit-constructor)
  Value(List v);                                     // NOLINT(google-explicit-constructor)
  Value(ListPtr v);                                  // NOLINT(google-explicit-constructor)
  Value(const std::vector<std::string>& v);          // NOLINT(google-explicit-constructor)
  Value(MapPtr v);                                   // NOLINT(google-explicit-constructor)
  Value(ObjectPtr v);                                // NOLINT(google-explicit-constructor)
  template <ObjectType T>
  Value(std::shared_ptr<T> v) : Value(ObjectPtr(std::move(v))) {}  // NOLINT
  Value(Function v);  // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsMap() const { return kind() == Kind::kMap; }
  bool IsObject() const { return kind() == Kind::kObject; }
  bool IsFunction() const { return kind() == Kind::kFunction; }
  // Null, or an object that is a typed null reference.
  bool IsNil() const;

  // Accessors; each requires the matching kind.
  bool Bool() const { return std::get<bool>(v_); }
  int64_t Int() const { return std::get<int64_t>(v_); }
  uint64_t Uint() const { return std::get<uint64_t>(v_); }
  double Float() const { return std::get<double>(v_); }
  const std::string& Str() const { return std::get<std::string>(v_); }
  const List& AsList() const { return *std::get<ListPtr>(v_); }
  const ListPtr& SharedList() const { return std::get<ListPtr>(v_); }
  const Map& AsMap() const { return *std::get<MapPtr>(v_); }
  const MapPtr& SharedMap() const { return std::get<MapPtr>(v_); }
  const Object& AsObject() const { return *std::get<ObjectPtr>(v_); }
  const ObjectPtr& SharedObject() const { return std::get<ObjectPtr>(v_); }
  const Function& AsFunction() const { return *std::get<std::shared_ptr<const Function>>(v_); }

  // The template language's truth: false, 0, null, empty text, list and map are false.
  bool Truth() const;
  // The Go type name used in messages and by %T ("int", "string", "[]interface {}", ...).
  std::string TypeName() const;
  // The %v form.
  std::string String() const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, ListPtr, MapPtr,
               ObjectPtr, std::shared_ptr<const Function>>
      v_;
};

// A map with text keys, shared by reference like a Go map (the functions that update a map in
// place change it for every holder). Keys iterate in byte-wise order. `zero` is what `index`
// gives for an absent key: null for maps of arbitrary values, "" for maps of texts.
struct Map {
  std::map<std::string, Value, std::less<>> items;
  Value zero;

  const Value* Find(std::string_view key) const {
    auto it = items.find(key);
    return it == items.end() ? nullptr : &it->second;
  }
};

class Function;
// A lambda or functor taking the arguments as a span (and not a Value or Function itself, which
// would make the check recursive).
template <class F>
concept CallableOnValues =
    !std::is_same_v<std::remove_cvref_t<F>, Function> &&
    !std::is_same_v<std::remove_cvref_t<F>, Value> && std::is_class_v<std::remove_cvref_t<F>> &&
    std::is_invocable_r_v<base::Result<Value>, F, std::span<const Value>>;

// A callable with the arity rules of a Go function: `Fixed()` parameters, plus any number of
// trailing ones when `Variadic()`. Copies share the callable.
class Function {
 public:
  using Callable = std::function<base::Result<Value>(std::span<const Value>)>;

  Function() = default;
  // A function that takes any number of arguments and checks them itself.
  template <CallableOnValues F>
  Function(F fn)  // NOLINT(google-explicit-constructor)
      : Function(Callable(std::move(fn)), 0, true) {}
  Function(Callable fn, int fixed, bool variadic)
      : fn_(std::make_shared<const Callable>(std::move(fn))), fixed_(fixed), variadic_(variadic) {}

  int Fixed() const { return fixed_; }
  bool Variadic() const { return variadic_; }
  explicit operator bool() const { return fn_ != nullptr; }

  // Functions that only templates written by the operator may call (the generic library, with
  // its environment access and its in-place map updates). A restricted template leaves them out.
  Function& SetOperatorOnly(bool v = true) {
    operatorOnly_ = v;
    return *this;
  }
  bool OperatorOnly() const { return operatorOnly_; }

  base::Result<Value> operator()(std::span<const Value> args) const;

  // Identity, for comparisons of function values.
  const void* Id() const { return fn_.get(); }

 private:
  std::shared_ptr<const Callable> fn_;
  int fixed_ = 0;
  bool variadic_ = true;
  bool operatorOnly_ = false;
};

using FuncMap = std::map<std::string, Function, std::less<>>;

inline Value::Value(List v) : v_(std::make_shared<List>(std::move(v))) {}
inline Value::Value(ListPtr v) : v_(v ? std::move(v) : std::make_shared<List>()) {}
inline Value::Value(MapPtr v) : v_(v ? std::move(v) : std::make_shared<Map>()) {}
inline Value::Value(ObjectPtr v) {
  if (v) {
    v_ = std::move(v);
  }
}
inline Value::Value(Function v) {
  if (v) {
    v_ = std::make_shared<const Function>(std::move(v));
  }
}

// A new map value of arbitrary values.
Value NewMap(std::map<std::string, Value, std::less<>> items = {});
// A map of texts: absent keys index to "".
Value NewStringMap(const std::map<std::string, std::string>& items);

// A record seen by templates: named fields (read by `.Name`) and methods (called by `.Name args`).
// Implementations must not change anything observable when read: templates built from outside
// input get the same objects. An object may refer to data it does not own; that data must outlive
// the execution. The reflection layer implements it over field descriptors (a field's value is a
// scalar, a List or Map of converted elements, another Object, or NilObject for an absent
// optional section).
class Object {
 public:
  virtual ~Object() = default;
  // The Go type name for messages and %T, e.g. "*types.Backend".
  virtual std::string TypeName() const = 0;
  // A typed null reference (an absent optional record): false in conditions, prints "<nil>",
  // and reading one of its fields is an execution error.
  virtual bool IsNil() const { return false; }
  // The field's value, or nullopt when the type has no such field. On a nil object only the
  // presence matters.
  virtual std::optional<Value> Field(std::string_view name) const = 0;
  // A method called with the template's arguments, or nullopt.
  virtual std::optional<Function> Method(std::string_view /*name*/) const { return std::nullopt; }
  // The field names in declaration order, for printing and JSON.
  virtual std::vector<std::string> FieldNames() const { return {}; }
  // The %v form; by default Go's struct form "{a b}" ("{A:a B:b}" with %+v) over FieldNames.
  virtual void Format(base::Formatter& f) const;
  // The form an action prints: an object that formats as a pointer ("&{...}") prints the record
  // it points to ("{...}").
  virtual void FormatElem(base::Formatter& f) const { Format(f); }
  // What `eq` compares, with the type name: two views of one record are the same pointer.
  virtual const void* Identity() const { return this; }
};

// An Object made of named values and methods, for views assembled by hand (the request seen by
// a redirect replacement, a provider's template data).
class Record final : public Object {
 public:
  struct Entry {
    std::string name;
    Value value;
  };
  Record(std::string typeName, std::vector<Entry> fields,
         std::map<std::string, Function, std::less<>> methods = {})
      : typeName_(std::move(typeName)), fields_(std::move(fields)), methods_(std::move(methods)) {}

  std::string TypeName() const override { return typeName_; }
  std::optional<Value> Field(std::string_view name) const override;
  std::optional<Function> Method(std::string_view name) const override;
  std::vector<std::string> FieldNames() const override;

 private:
  std::string typeName_;
  std::vector<Entry> fields_;
  std::map<std::string, Function, std::less<>> methods_;
};

ObjectPtr NewRecord(std::string typeName, std::vector<Record::Entry> fields,
                    std::map<std::string, Function, std::less<>> methods = {});
// A typed null reference of the given type, with the given field names.
ObjectPtr NilObject(std::string typeName, std::vector<std::string> fieldNames = {});

// %v and friends for values (printf in templates, Sprint of values).
void GoFormat(base::Formatter& f, const Value& v);

// Deep equality (uniq, has, deepEqual): same kinds and equal contents; objects and functions by
// identity.
bool DeepEqual(const Value& a, const Value& b);

// Go's fmt over values: printf, print and println of the template language.
std::string Sprintf(std::string_view format, std::span<const Value> args);
std::string Sprint(std::span<const Value> args);
std::string Sprintln(std::span<const Value> args);

// Conversions used by Func(): a Value to a C++ parameter, a C++ result to a Value.
namespace convert {

base::Error WrongType(const Value& v, std::string_view want);

template <class T>
struct From;

template <>
struct From<Value> {
  static base::Result<Value> Get(const Value& v) { return v; }
};
template <>
struct From<std::string> {
  static base::Result<std::string> Get(const Value& v) {
    if (!v.IsString()) {
      return WrongType(v, "string");
    }
    return v.Str();
  }
};
template <>
struct From<std::string_view> {
  static base::Result<std::string_view> Get(const Value& v) {
    if (!v.IsString()) {
      return WrongType(v, "string");
    }
    return std::string_view(v.Str());
  }
};
template <>
struct From<bool> {
  static base::Result<bool> Get(const Value& v) {
    if (v.kind() != Value::Kind::kBool) {
      return WrongType(v, "bool");
    }
    return v.Bool();
  }
};
base::Result<int64_t> ToInteger(const Value& v);
template <Integer T>
struct From<T> {
  static base::Result<T> Get(const Value& v) {
    auto i = ToInteger(v);
    if (!i) {
      return i.error();
    }
    return static_cast<T>(*i);
  }
};
template <>
struct From<double> {
  static base::Result<double> Get(const Value& v);
};
template <>
struct From<std::vector<std::string>> {
  static base::Result<std::vector<std::string>> Get(const Value& v);
};
template <>
struct From<ListPtr> {
  static base::Result<ListPtr> Get(const Value& v) {
    if (!v.IsList()) {
      return WrongType(v, "[]interface {}");
    }
    return v.SharedList();
  }
};
template <>
struct From<MapPtr> {
  static base::Result<MapPtr> Get(const Value& v) {
    if (!v.IsMap()) {
      return WrongType(v, "map[string]interface {}");
    }
    return v.SharedMap();
  }
};
template <>
struct From<ObjectPtr> {
  static base::Result<ObjectPtr> Get(const Value& v) {
    if (!v.IsObject()) {
      return WrongType(v, "object");
    }
    return v.SharedObject();
  }
};
template <>
struct From<std::map<std::string, std::string>> {
  static base::Result<std::map<std::string, std::string>> Get(const Value& v);
};

template <class T>
Value To(T&& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::map<std::string, std::string>>) {
    return NewStringMap(v);
  } else {
    return Value(std::forward<T>(v));
  }
}

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, base::Error>> : std::true_type {};

// Whether the last parameter takes the remaining arguments.
template <class Tuple>
constexpr bool IsVariadic() {
  constexpr size_t n = std::tuple_size_v<Tuple>;
  if constexpr (n == 0) {
    return false;
  } else {
    return std::is_same_v<std::tuple_element_t<n - 1, Tuple>, std::span<const Value>>;
  }
}

template <class R, class F, class Tuple, size_t... I>
base::Result<Value> Invoke(const F& f, [[maybe_unused]] std::span<const Value> args,
                           std::index_sequence<I...>) {
  constexpr size_t n = sizeof...(I);
  constexpr size_t fixed = IsVariadic<Tuple>() ? n - 1 : n;
  std::tuple<std::optional<std::tuple_element_t<I, Tuple>>...> converted;
  base::Error err;
  bool ok = true;
  (
      [&] {
        using P = std::tuple_element_t<I, Tuple>;
        if (!ok) {
          return;
        }
        if constexpr (I == fixed) {
          std::get<I>(converted).emplace(args.subspan(fixed));
        } else {
          auto c = From<P>::Get(args[I]);
          if (!c) {
            ok = false;
            err = std::move(c.error());
            return;
          }
          std::get<I>(converted).emplace(std::move(*c));
        }
      }(),
      ...);
  if (!ok) {
    return err;
  }
  if constexpr (std::is_void_v<R>) {
    f(std::move(*std::get<I>(converted))...);
    return Value();
  } else if constexpr (IsResult<R>::value) {
    auto r = f(std::move(*std::get<I>(converted))...);
    if (!r) {
      return std::move(r.error());
    }
    if constexpr (std::is_void_v<typename R::value_type>) {
      return Value();
    } else {
      return To(std::move(*r));
    }
  } else {
    return To(f(std::move(*std::get<I>(converted))...));
  }
}

}  // namespace convert

// Adapts a C++ callable with typed parameters (Value, std::string, std::string_view, bool,
// integers, double, std::vector<std::string>, ListPtr, MapPtr, ObjectPtr,
// std::map<std::string, std::string>) and a result (any of those, or a Result of one) to a
// Function. A last parameter `std::span<const Value>` takes the remaining arguments.
template <class F>
Function Func(F f) {
  using Sig = convert::Signature<std::remove_cvref_t<F>>;
  using Tuple = typename Sig::Args;
  constexpr size_t n = std::tuple_size_v<Tuple>;
  constexpr bool variadic = convert::IsVariadic<Tuple>();
  Function::Callable c = [f = std::move(f)](std::span<const Value> args) -> base::Result<Value> {
    return convert::Invoke<typename Sig::Result, F, Tuple>(f, args, std::make_index_sequence<n>());
  };
  return Function(std::move(c), static_cast<int>(variadic ? n - 1 : n), variadic);
}

}  // namespace tmpl
