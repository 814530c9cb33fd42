// Field descriptors of configuration records and the generic walks on them. Every record
// declares its fields once, beside its definition, with REFLECT(...); the JSON and TOML codecs,
// %v/%+v printing, the structural hash, the export walk of the anonymizer, and later the
// key-value decoder, the flag library and template field access all work from that list.
//
//   struct Server {
//     std::string URL;
//     int32_t Weight = 0;
//     bool operator==(const Server&) const = default;
//   };
//   REFLECT(Server, "types.Server",
//           REFLECT_FIELD(URL).Json("url").OmitEmpty(),
//           REFLECT_FIELD(Weight).Json("weight"));
//
// A record embedded as in Go (its fields promoted) is a public base class listed with
// REFLECT_EMBED(Base). Optional sections are std::optional<T>; lists and maps are reflect::List
// and reflect::Map (see containers.h); a type with MarshalText/UnmarshalText members is written
// as its text (and with MarshalJSON/UnmarshalJSON members as that JSON). A std::shared_ptr<T>
// field is an optional section shared on copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fmt.h"
#include "platform/reflect/containers.h"

namespace reflect {

enum class Kind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kText,  // a value with its own text form (durations, constraints)
  kRecord,
  kOptional,
  kList,
  kMap,
  kOpaque,
};

struct TypeInfo;
using TypeFn = const TypeInfo& (*)();

// One field of a record, with the tags that drive the walks.
struct FieldInfo {
  std::string_view name;  // the field's own name, as the configuration formats spell it
  TypeFn type = nullptr;
  void* (*addr)(void* record) = nullptr;
  bool embedded = false;  // a base record whose fields are promoted

  std::string_view json;  // JSON key; empty: the field name; "-": never serialised
  bool omitEmpty = false;
  std::string_view toml;         // TOML key; empty: the field name
  std::string_view kv;           // key-value name; empty: the lower-cased field name
  std::string_view description;  // help text; a field without one has no flag
  std::string_view longName;     // flag name; empty: the field name
  char shortName = 0;            // one-letter flag
  bool exported = false;         // kept by the anonymizer
  bool credential = false;       // masked in logged JSON, blanked by the anonymizer whatever its mark
  bool hashIgnore = false;       // left out of the structural hash
  bool squash = false;           // an embedded record that adds no key-value level

  FieldInfo Json(std::string_view key) const { auto f = *this; f.json = key; return f; }
  FieldInfo OmitEmpty() const { auto f = *this; f.omitEmpty = true; return f; }
  FieldInfo Toml(std::string_view key) const { auto f = *this; f.toml = key; return f; }
  FieldInfo Kv(std::string_view key) const { auto f = *this; f.kv = key; return f; }
  FieldInfo Description(std::string_view d) const { auto f = *this; f.description = d; return f; }
  FieldInfo Long(std::string_view n) const { auto f = *this; f.longName = n; return f; }
  FieldInfo Short(char c) const { auto f = *this; f.shortName = c; return f; }
  FieldInfo Export() const { auto f = *this; f.exported = true; return f; }
  FieldInfo Credential() const { auto f = *this; f.credential = true; return f; }
  FieldInfo HashIgnore() const { auto f = *this; f.hashIgnore = true; return f; }
  FieldInfo Squash() const { auto f = *this; f.squash = true; return f; }

  const TypeInfo& Type() const { return type(); }
  std::string_view JsonName() const { return json.empty() ? name : json; }
  std::string_view TomlName() const { return toml.empty() ? name : toml; }
};

// The operations of one C++ type, by kind. Pointers that do not apply to the kind are null.
struct TypeInfo {
  Kind kind = Kind::kBool;
  std::string name;  // Go-style type text for messages: "int32", "[]string", "types.Frontend"
  const std::type_info* cpp = nullptr;
  int bits = 0;                    // kInt, kUint, kFloat
  const TypeInfo* elem = nullptr;  // kOptional, kList, kMap
  std::vector<FieldInfo> fields;   // kRecord

  // Every kind.
  std::shared_ptr<void> (*make)() = nullptr;  // a new zero value
  void (*reset)(void*) = nullptr;  // the zero value
  void (*copy)(void* dst, const void* src) = nullptr;
  bool (*equal)(const void*, const void*) = nullptr;

  // Scalars. The setters of numbers return false when the value does not fit.
  bool (*getBool)(const void*) = nullptr;
  void (*setBool)(void*, bool) = nullptr;
  int64_t (*getInt)(const void*) = nullptr;
  bool (*setInt)(void*, int64_t) = nullptr;
  uint64_t (*getUint)(const void*) = nullptr;
  bool (*setUint)(void*, uint64_t) = nullptr;
  double (*getFloat)(const void*) = nullptr;
  void (*setFloat)(void*, double) = nullptr;
  std::string_view (*getString)(const void*) = nullptr;
  void (*setString)(void*, std::string_view) = nullptr;

  // kText. marshalJSON/unmarshalJSON are null when the type's JSON form is its quoted text.
  std::string (*marshalText)(const void*) = nullptr;
  base::Status (*unmarshalText)(void*, std::string_view) = nullptr;
  std::string (*marshalJSON)(const void*) = nullptr;
  base::Status (*unmarshalJSON)(void*, std::string_view raw) = nullptr;
  bool (*isEmpty)(const void*) = nullptr;       // JSON omitempty; null: never empty
  std::string (*toString)(const void*) = nullptr;  // %v

  // kOptional.
  bool (*has)(const void*) = nullptr;
  void* (*get)(void*) = nullptr;
  void* (*emplace)(void*) = nullptr;  // a default value, replacing any present one

  // kList and kMap; isNil/setNil also serve the distinction between null and empty.
  size_t (*size)(const void*) = nullptr;
  bool (*isNil)(const void*) = nullptr;
  void (*setNil)(void*, bool) = nullptr;
  void* (*at)(void*, size_t) = nullptr;
  void* (*append)(void*) = nullptr;  // a default element at the end
  void (*forEach)(void*, const std::function<void(std::string_view, void*)>&) = nullptr;
  void* (*find)(void*, std::string_view) = nullptr;
  void* (*insert)(void*, std::string_view) = nullptr;  // a default value, replacing any present one

  // kOpaque.
  bool (*isSet)(const void*) = nullptr;
};

// A typed reference to an object that a TypeInfo describes. Cheap to copy; it does not own.
class Value {
 public:
  Value(const TypeInfo& type, void* ptr) : type_(&type), ptr_(ptr) {}
  Value(const TypeInfo& type, const void* ptr) : type_(&type), ptr_(const_cast<void*>(ptr)) {}

  const TypeInfo& Type() const { return *type_; }
  Kind GetKind() const { return type_->kind; }
  void* Ptr() const { return ptr_; }
  template <class T>
  T& As() const {
    return *static_cast<T*>(ptr_);
  }

  // Records: the fields as declared (an embedded record is one field of record kind).
  size_t NumFields() const { return type_->fields.size(); }
  const FieldInfo& FieldAt(size_t i) const { return type_->fields[i]; }
  Value Field(size_t i) const {
    const FieldInfo& f = type_->fields[i];
    return Value(f.Type(), f.addr(ptr_));
  }
  // A field by its name, promoted fields of embedded records included (Go's rules of
  // dominance); with `foldCase`, an exact match is preferred, then one ignoring case.
  std::optional<Value> FieldByName(std::string_view name, bool foldCase = false) const;

  // Optional sections.
  bool Has() const { return type_->has(ptr_); }
  Value Elem() const { return Value(*type_->elem, type_->get(ptr_)); }
  Value Emplace() const { return Value(*type_->elem, type_->emplace(ptr_)); }
  void Reset() const { type_->reset(ptr_); }

  // Lists and maps.
  size_t Len() const { return type_->size(ptr_); }
  bool IsNil() const { return type_->isNil(ptr_); }
  void SetNil(bool nil) const { type_->setNil(ptr_, nil); }
  Value Index(size_t i) const { return Value(*type_->elem, type_->at(ptr_, i)); }
  Value Append() const { return Value(*type_->elem, type_->append(ptr_)); }
  void ForEach(const std::function<void(std::string_view, Value)>& fn) const;
  std::optional<Value> MapFind(std::string_view key) const;
  Value MapInsert(std::string_view key) const { return Value(*type_->elem, type_->insert(ptr_, key)); }

 private:
  const TypeInfo* type_;
  void* ptr_;
};

template <class T>
const TypeInfo& TypeOf();

template <class T>
Value ValueOf(T& v) {
  return Value(TypeOf<std::remove_const_t<T>>(), static_cast<const void*>(&v));
}

// A field reached through embedded records: the steps from the outer record (field indexes)
// and the field itself.
struct PromotedField {
  std::string name;  // under the scheme it was computed for
  std::vector<uint16_t> path;
  const FieldInfo* field;

  Value Get(Value record) const;
};

// How the fields of a record are named in one format.
//   kGo, kJson, kToml: the field name or the format's tag; embedded records without a tag are
//     promoted.
//   kKv: the key-value tag or the field name; only embedded records marked squash are promoted,
//     any other is one level named after its type.
//   kFlag: FlagName; only fields with a help text are named, every embedded record is promoted.
enum class Naming { kGo, kJson, kToml, kKv, kFlag };

// The fields of a record as Go's encoders see them: the fields of embedded records promoted,
// a name given at a shallower depth hiding deeper ones, a conflict at the same depth resolved
// for the tagged field or else dropped; in declaration order. JSON leaves out "-" fields.
const std::vector<PromotedField>& PromotedFields(const TypeInfo& record, Naming naming);

// The command-line name of a field within its record: the `long` tag or else the field name,
// lower-cased. Only a field with a description has one.
std::string FlagName(const FieldInfo& field);

// A depth-first walk over the fields of a record and of the records below it (present optional
// sections, list elements, map values), for the walks that are not codecs (flags, key-value
// layout). EnterField returns whether to walk into the field's value.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual bool EnterField(const FieldInfo& field, Value value) = 0;
  virtual void LeaveField(const FieldInfo& /*field*/, Value /*value*/) {}
};
void Walk(Value value, Visitor& visitor);

// Zero value, deep copy and deep equality through the descriptors (the records' own copy and
// == do the same; these serve type-erased callers).
inline void Reset(Value v) { v.Type().reset(v.Ptr()); }
inline void Copy(Value dst, Value src) { dst.Type().copy(dst.Ptr(), src.Ptr()); }
inline bool Equal(Value a, Value b) { return &a.Type() == &b.Type() && a.Type().equal(a.Ptr(), b.Ptr()); }

// Go's JSON emptiness (omitempty): false, 0, "", absent, empty list or map; records never.
bool IsEmpty(Value v);

// %v (`plus` false) and %+v of a value.
void Format(base::Formatter& f, Value v);

// The structural hash: FNV-1a over field names and values in declaration order, fields tagged
// hash-ignore left out, map entries combined so that their order does not count.
uint64_t Hash(Value v);

// The export walk of the anonymizer: fields marked for export are walked, every other field
// (and every credential field) is blanked: a text becomes "xxxx" (empty stays empty), a list or
// map becomes present and empty, a section absent, a record zero, any other scalar zero; a
// set run-time object cannot be blanked.
base::Status BlankUnexported(Value v);

namespace internal {

template <class T>
concept IsRecord = requires(const T* p) {
  { ReflectRecordType(p) } -> std::same_as<const TypeInfo&>;
};
template <class T>
concept IsText = requires(T& v, const T& c, std::string_view s) {
  { c.MarshalText() } -> std::convertible_to<std::string>;
  { v.UnmarshalText(s) } -> std::same_as<base::Status>;
};
template <class T>
concept HasJSON = requires(T& v, const T& c, std::string_view s) {
  { c.MarshalJSON() } -> std::convertible_to<std::string>;
  { v.UnmarshalJSON(s) } -> std::same_as<base::Status>;
};
template <class T>
concept IsList = requires { typename T::ReflectListElement; } &&
                 std::is_base_of_v<List<typename T::ReflectListElement>, T>;
template <class T>
concept IsMap = requires { typename T::ReflectMapValue; } &&
                std::is_base_of_v<Map<typename T::ReflectMapValue>, T>;
template <class T>
concept IsOpaque = requires { typename T::ReflectOpaque; };
template <class T>
struct OptionalTraits : std::false_type {};
template <class T>
struct OptionalTraits<std::optional<T>> : std::true_type {
  using Elem = T;
};

template <class T>
struct SharedTraits : std::false_type {};
template <class T>
struct SharedTraits<std::shared_ptr<T>> : std::true_type {
  using Elem = T;
};

std::string StripQualifier(std::string_view name);

template <class T>
void FillCommon(TypeInfo& t) {
  t.cpp = &typeid(T);
  t.make = []() -> std::shared_ptr<void> { return std::make_shared<T>(); };
  t.reset = [](void* p) { *static_cast<T*>(p) = T{}; };
  t.copy = [](void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); };
  t.equal = [](const void* a, const void* b) {
    return *static_cast<const T*>(a) == *static_cast<const T*>(b);
  };
}

template <class T>
TypeInfo MakeType();

template <class T>
TypeInfo MakeRecordType(std::string_view name, std::vector<FieldInfo> fields) {
  TypeInfo t;
  t.kind = Kind::kRecord;
  t.name = std::string(name);
  t.fields = std::move(fields);
  FillCommon<T>(t);
  return t;
}

template <auto Member>
struct MemberTraits;
template <class C, class M, M C::*Member>
struct MemberTraits<Member> {
  using Class = C;
  using Type = M;
  static void* Addr(void* record) { return &(static_cast<C*>(record)->*Member); }
};

template <class Self, auto Member>
FieldInfo MakeField(std::string_view name) {
  using Traits = MemberTraits<Member>;
  static_assert(std::is_same_v<typename Traits::Class, Self>,
                "REFLECT_FIELD names the record's own members; list a base with REFLECT_EMBED");
  FieldInfo f;
  f.name = name;
  f.type = &TypeOf<typename Traits::Type>;
  f.addr = &Traits::Addr;
  return f;
}

template <class Derived, class Base>
FieldInfo MakeEmbed(std::string_view name) {
  static_assert(std::is_base_of_v<Base, Derived>, "an embedded record is a base class");
  static_assert(IsRecord<Base>, "an embedded record must be described");
  static const std::string shortName = StripQualifier(name);
  FieldInfo f;
  f.name = shortName;
  f.type = &TypeOf<Base>;
  f.addr = [](void* record) -> void* {
    return static_cast<Base*>(static_cast<Derived*>(record));
  };
  f.embedded = true;
  return f;
}

template <class T>
TypeInfo MakeType() {
  TypeInfo t;
  if constexpr (IsText<T>) {
    t.kind = Kind::kText;
    t.name = base::TypeName<T>::Get();
    t.marshalText = [](const void* p) { return std::string(static_cast<const T*>(p)->MarshalText()); };
    t.unmarshalText = [](void* p, std::string_view s) { return static_cast<T*>(p)->UnmarshalText(s); };
    if constexpr (HasJSON<T>) {
      t.marshalJSON = [](const void* p) { return std::string(static_cast<const T*>(p)->MarshalJSON()); };
      t.unmarshalJSON = [](void* p, std::string_view s) { return static_cast<T*>(p)->UnmarshalJSON(s); };
    }
    if constexpr (requires(const T& v) { { v.IsEmpty() } -> std::same_as<bool>; }) {
      t.isEmpty = [](const void* p) { return static_cast<const T*>(p)->IsEmpty(); };
    }
    t.toString = [](const void* p) { return base::Sprint(*static_cast<const T*>(p)); };
  } else if constexpr (OptionalTraits<T>::value) {
    using E = typename OptionalTraits<T>::Elem;
    t.kind = Kind::kOptional;
    t.elem = &TypeOf<E>();
    t.name = "*" + t.elem->name;
    t.has = [](const void* p) { return static_cast<const T*>(p)->has_value(); };
    t.get = [](void* p) -> void* { return &**static_cast<T*>(p); };
    t.emplace = [](void* p) -> void* { return &static_cast<T*>(p)->emplace(); };
  } else if constexpr (SharedTraits<T>::value) {
    // A shared section: written and read as an optional one, copied by reference.
    using E = typename SharedTraits<T>::Elem;
    t.kind = Kind::kOptional;
    t.elem = &TypeOf<E>();
    t.name = "*" + t.elem->name;
    t.has = [](const void* p) { return *static_cast<const T*>(p) != nullptr; };
    t.get = [](void* p) -> void* { return static_cast<T*>(p)->get(); };
    t.emplace = [](void* p) -> void* {
      auto& sp = *static_cast<T*>(p);
      sp = std::make_shared<E>();
      return sp.get();
    };
  } else if constexpr (IsList<T>) {
    using E = typename T::ReflectListElement;
    using L = List<E>;
    t.kind = Kind::kList;
    t.elem = &TypeOf<E>();
    t.name = "[]" + t.elem->name;
    t.size = [](const void* p) { return static_cast<const L*>(static_cast<const T*>(p))->size(); };
    t.isNil = [](const void* p) { return static_cast<const L*>(static_cast<const T*>(p))->IsNil(); };
    t.setNil = [](void* p, bool nil) { static_cast<L*>(static_cast<T*>(p))->SetNil(nil); };
    t.at = [](void* p, size_t i) -> void* { return &(*static_cast<L*>(static_cast<T*>(p)))[i]; };
    t.append = [](void* p) -> void* { return &static_cast<L*>(static_cast<T*>(p))->emplace_back(); };
  } else if constexpr (IsMap<T>) {
    using V = typename T::ReflectMapValue;
    using M = Map<V>;
    t.kind = Kind::kMap;
    t.elem = &TypeOf<V>();
    t.name = "map[string]" + t.elem->name;
    t.size = [](const void* p) { return static_cast<const M*>(static_cast<const T*>(p))->size(); };
    t.isNil = [](const void* p) { return static_cast<const M*>(static_cast<const T*>(p))->IsNil(); };
    t.setNil = [](void* p, bool nil) { static_cast<M*>(static_cast<T*>(p))->SetNil(nil); };
    t.forEach = [](void* p, const std::function<void(std::string_view, void*)>& fn) {
      for (auto& [k, v] : *static_cast<M*>(static_cast<T*>(p))) {
        fn(k, &v);
      }
    };
    t.find = [](void* p, std::string_view k) -> void* {
      auto& m = *static_cast<M*>(static_cast<T*>(p));
      auto it = m.find(k);
      return it == m.end() ? nullptr : &it->second;
    };
    t.insert = [](void* p, std::string_view k) -> void* {
      auto& m = *static_cast<M*>(static_cast<T*>(p));
      auto& slot = m[std::string(k)];
      slot = V{};
      return &slot;
    };
  } else if constexpr (IsOpaque<T>) {
    t.kind = Kind::kOpaque;
    t.name = "interface {}";
    t.isSet = [](const void* p) { return static_cast<bool>(*static_cast<const T*>(p)); };
  } else if constexpr (std::is_base_of_v<std::string, T>) {
    t.kind = Kind::kString;
    t.name = std::is_same_v<T, std::string> ? "string" : base::TypeName<T>::Get();
    t.getString = [](const void* p) {
      return std::string_view(*static_cast<const std::string*>(static_cast<const T*>(p)));
    };
    t.setString = [](void* p, std::string_view s) {
      static_cast<std::string&>(*static_cast<T*>(p)) = std::string(s);
    };
  } else if constexpr (std::is_same_v<T, bool>) {
    t.kind = Kind::kBool;
    t.name = "bool";
    t.getBool = [](const void* p) { return *static_cast<const bool*>(p); };
    t.setBool = [](void* p, bool v) { *static_cast<bool*>(p) = v; };
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    t.kind = Kind::kInt;
    t.bits = sizeof(T) * 8;
    t.name = "int" + std::to_string(t.bits);
    t.getInt = [](const void* p) { return static_cast<int64_t>(*static_cast<const T*>(p)); };
    t.setInt = [](void* p, int64_t v) {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        return false;
      }
      *static_cast<T*>(p) = static_cast<T>(v);
      return true;
    };
  } else if constexpr (std::is_integral_v<T>) {
    t.kind = Kind::kUint;
    t.bits = sizeof(T) * 8;
    t.name = "uint" + std::to_string(t.bits);
    t.getUint = [](const void* p) { return static_cast<uint64_t>(*static_cast<const T*>(p)); };
    t.setUint = [](void* p, uint64_t v) {
      if (v > std::numeric_limits<T>::max()) {
        return false;
      }
      *static_cast<T*>(p) = static_cast<T>(v);
      return true;
    };
  } else if constexpr (std::is_floating_point_v<T>) {
    t.kind = Kind::kFloat;
    t.bits = sizeof(T) * 8;
    t.name = "float" + std::to_string(t.bits);
    t.getFloat = [](const void* p) { return static_cast<double>(*static_cast<const T*>(p)); };
    t.setFloat = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else {
    static_assert(sizeof(T) == 0, "type cannot be described: use a described record, std::optional, "
                                  "reflect::List/Map/Opaque, a text type or a scalar");
  }
  FillCommon<T>(t);
  return t;
}

}  // namespace internal

template <class T>
const TypeInfo& TypeOf() {
  if constexpr (internal::IsRecord<T>) {
    return ReflectRecordType(static_cast<const T*>(nullptr));
  } else {
    static const TypeInfo info = internal::MakeType<T>();
    return info;
  }
}

template <class T>
concept Record = internal::IsRecord<T>;

}  // namespace reflect

// Declares the descriptor list of `Type` in the namespace of the record; `GoName` is the type
// name used in messages ("types.Frontend"). Fields are REFLECT_FIELD(name) and
// REFLECT_EMBED(base record), with tags chained: .Json("key").OmitEmpty().Description("...")...
// The descriptor is a template, found for the record's own type only: a unit that includes the
// header but never walks the record does not build it.
#define REFLECT(Type, GoName, ...)                                                        \
  template <class ReflectSelf>                                                            \
    requires std::is_same_v<ReflectSelf, Type>                                            \
  const ::reflect::TypeInfo& ReflectRecordType(const ReflectSelf*) {                      \
    using Self [[maybe_unused]] = ReflectSelf;                                            \
    static const ::reflect::TypeInfo info =                                               \
        ::reflect::internal::MakeRecordType<Type>(GoName, {__VA_ARGS__});                 \
    return info;                                                                          \
  }
// For a large record, the header declares the descriptor and one source defines it, so that
// the units that only use the record do not each build the descriptors of all it holds.
#define REFLECT_DECLARE(Type) const ::reflect::TypeInfo& ReflectRecordType(const Type*)
#define REFLECT_DEFINE(Type, GoName, ...)                                                 \
  const ::reflect::TypeInfo& ReflectRecordType(const Type*) {                             \
    using Self [[maybe_unused]] = Type;                                                   \
    static const ::reflect::TypeInfo info =                                               \
        ::reflect::internal::MakeRecordType<Type>(GoName, {__VA_ARGS__});                 \
    return info;                                                                          \
  }
#define REFLECT_FIELD(Name) ::reflect::internal::MakeField<Self, &Self::Name>(#Name)
#define REFLECT_EMBED(Base) ::reflect::internal::MakeEmbed<Self, Base>(#Base)

// %v and %+v of every described record.
template <class T>
struct base::FormatExtension<T, std::enable_if_t<reflect::internal::IsRecord<T>>> {
  static void Format(base::Formatter& f, const T& v) { reflect::Format(f, reflect::ValueOf(v)); }
};
