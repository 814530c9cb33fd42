// Go-style formatting: Sprintf with the printf verbs (%v %+v %s %d %q %x %X %t %T %f %g %e %o %b
// %c %U %p %%), flags, widths, precisions and %[n] indexes; Sprint and Sprintln. Every log line
// and error message of the system is written with these.
//
// A type takes part by one of, in this order of preference:
//   - a free function `void GoFormat(base::Formatter&, const T&)` found by argument lookup;
//   - a specialisation of base::FormatExtension<T> with `static void Format(Formatter&, const T&)`
//     (the reflection layer uses it for every described record);
//   - a member `String()` returning text (Go's Stringer);
// and otherwise it must be one of the built-in kinds: bool, integers, floating point, text,
// pointers, Error, std::chrono durations (printed as Go durations), optional and smart pointers
// (their value, or "<nil>"), ranges ("[a b]") and maps ("map[k:v]", keys sorted).
// %T prints base::TypeName<T>::Get(), which BASE_TYPE_NAME sets for a type.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"

namespace base {

struct FormatSpec {
  char verb = 'v';
  bool plus = false;   // '+'
  bool minus = false;  // '-'
  bool sharp = false;  // '#'
  bool space = false;  // ' '
  bool zero = false;   // '0'
  int width = -1;
  int precision = -1;
};

class Formatter;

// Extension point for types that cannot carry a GoFormat overload in their own namespace.
template <class T, class = void>
struct FormatExtension {};

// The Go type name printed by %T. Specialise through BASE_TYPE_NAME.
template <class T>
struct TypeName {
  static std::string Get();
};

namespace fmt_internal {

// One argument, type-erased.
struct Arg {
  const void* value;
  void (*format)(Formatter&, const void*);
  std::string (*type_name)();
  bool is_string;         // Sprint puts no space next to text operands
  bool is_integer;        // usable as a '*' width or precision
  int64_t (*as_int)(const void*);
};

std::string Sprintf(std::string_view format, std::span<const Arg> args);
std::string Sprint(std::span<const Arg> args);
std::string Sprintln(std::span<const Arg> args);
std::string Demangle(const char* mangled);

}  // namespace fmt_internal

// The state handed to a type's GoFormat: the output, the verb and flags of the current
// directive, and the formatting of the built-in kinds.
class Formatter {
 public:
  Formatter(std::string& out, FormatSpec spec) : out_(out), spec_(spec) {}

  const FormatSpec& Spec() const { return spec_; }
  char Verb() const { return spec_.verb; }
  bool Plus() const { return spec_.plus; }
  bool Sharp() const { return spec_.sharp; }

  // Appends text as it is, without width or padding.
  void WriteRaw(std::string_view s) { out_.append(s); }
  // Appends text padded to the directive's width.
  void WritePadded(std::string_view s);

  void FormatBool(bool v);
  void FormatInt(int64_t v);
  void FormatUint(uint64_t v);
  void FormatFloat(double v, int bits);
  void FormatString(std::string_view s);
  void FormatBytes(std::span<const uint8_t> b);
  void FormatPointer(const void* p);
  void FormatNil();
  void FormatError(const Error& e);
  void FormatDuration(std::chrono::nanoseconds d);

  // Writes "%!verb(type=value)" for a verb the value's kind does not take.
  void BadVerb(std::string_view typeName, std::string_view valueText);

  // Formats a nested value (list element, map entry, record field) with the same directive.
  template <class T>
  void Value(const T& v);

  // Formats the fields of a record: "{a b}" for %v, "{Name:a Other:b}" for %+v. `fields` is a
  // callable taking a visitor (name, value).
  void BeginRecord() { out_.push_back('{'); first_ = true; }
  template <class T>
  void Field(std::string_view name, const T& v) {
    if (!first_) {
      out_.push_back(' ');
    }
    first_ = false;
    if (spec_.plus) {
      out_.append(name);
      out_.push_back(':');
    }
    Value(v);
  }
  void EndRecord() { out_.push_back('}'); }

 private:
  void FormatIntText(uint64_t magnitude, bool negative, bool isSigned);
  void PadNumber(std::string_view sign, std::string_view prefix, std::string_view digits);

  std::string& out_;
  FormatSpec spec_;
  bool first_ = true;
};

namespace fmt_internal {

template <class T>
concept HasGoFormat = requires(Formatter& f, const T& v) { GoFormat(f, v); };
template <class T>
concept HasExtension = requires(Formatter& f, const T& v) { FormatExtension<T>::Format(f, v); };
template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsChrono : std::false_type {};
template <class R, class P>
struct IsChrono<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; } &&
                  std::ranges::range<T>;
template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept ByteRange = std::ranges::contiguous_range<T> &&
                    (std::is_same_v<std::ranges::range_value_t<T>, uint8_t> ||
                     std::is_same_v<std::ranges::range_value_t<T>, std::byte>);

template <class T>
void FormatAny(Formatter& f, const T& v);

template <class M>
void FormatMap(Formatter& f, const M& m) {
  f.WriteRaw("map[");
  // Go prints maps with sorted keys; std::map already is.
  if constexpr (requires { typename M::key_compare; }) {
    bool first = true;
    for (const auto& [k, val] : m) {
      if (!first) {
        f.WriteRaw(" ");
      }
      first = false;
      f.Value(k);
      f.WriteRaw(":");
      f.Value(val);
    }
  } else {
    std::vector<std::pair<std::string, const typename M::mapped_type*>> entries;
    for (const auto& [k, val] : m) {
      std::string key;
      Formatter kf(key, f.Spec());
      kf.Value(k);
      entries.emplace_back(std::move(key), &val);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    bool first = true;
    for (const auto& [k, val] : entries) {
      if (!first) {
        f.WriteRaw(" ");
      }
      first = false;
      f.WriteRaw(k);
      f.WriteRaw(":");
      f.Value(*val);
    }
  }
  f.WriteRaw("]");
}

template <class T>
void FormatAny(Formatter& f, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasGoFormat<U>) {
    GoFormat(f, v);
  } else if constexpr (HasExtension<U>) {
    FormatExtension<U>::Format(f, v);
  } else if constexpr (std::is_same_v<U, Error>) {
    f.FormatError(v);
  } else if constexpr (HasStringMethod<U>) {
    f.FormatString(std::string_view(v.String()));
  } else if constexpr (std::is_same_v<U, bool>) {
    f.FormatBool(v);
  } else if constexpr (std::is_same_v<U, char>) {
    if (f.Verb() == 'v' || f.Verb() == 's') {
      f.FormatString(std::string_view(&v, 1));
    } else {
      f.FormatInt(static_cast<unsigned char>(v));
    }
  } else if constexpr (std::is_enum_v<U>) {
    FormatAny(f, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    f.FormatInt(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    f.FormatUint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    f.FormatFloat(static_cast<double>(v), sizeof(U) == 4 ? 32 : 64);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    f.FormatNil();
  } else if constexpr (IsChrono<U>::value) {
    f.FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (TextLike<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) {
        f.FormatNil();
        return;
      }
    }
    f.FormatString(std::string_view(v));
  } else if constexpr (IsOptional<U>::value || IsSmartPtr<U>::value) {
    if (!v) {
      f.FormatNil();
    } else {
      FormatAny(f, *v);
    }
  } else if constexpr (std::is_pointer_v<U>) {
    if (f.Verb() == 'p' || std::is_void_v<std::remove_pointer_t<U>> ||
        std::is_function_v<std::remove_pointer_t<U>>) {
      f.FormatPointer(reinterpret_cast<const void*>(v));
    } else if (v == nullptr) {
      f.FormatNil();
    } else {
      FormatAny(f, *v);
    }
  } else if constexpr (ByteRange<U>) {
    if (f.Verb() == 's' || f.Verb() == 'q' || f.Verb() == 'x' || f.Verb() == 'X') {
      f.FormatBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(std::ranges::data(v)),
                                             std::ranges::size(v)));
    } else {
      f.WriteRaw("[");
      bool first = true;
      for (const auto& e : v) {
        if (!first) {
          f.WriteRaw(" ");
        }
        first = false;
        f.FormatUint(static_cast<uint8_t>(e));
      }
      f.WriteRaw("]");
    }
  } else if constexpr (MapLike<U>) {
    FormatMap(f, v);
  } else if constexpr (std::ranges::range<U>) {
    f.WriteRaw("[");
    bool first = true;
    for (const auto& e : v) {
      if (!first) {
        f.WriteRaw(" ");
      }
      first = false;
      f.Value(e);
    }
    f.WriteRaw("]");
  } else {
    static_assert(sizeof(U) == 0,
                  "type cannot be formatted: give it GoFormat, FormatExtension or String()");
  }
}

template <class T>
void FormatErased(Formatter& f, const void* v) {
  FormatAny(f, *static_cast<const T*>(v));
}

template <class T>
int64_t AsInt(const void* v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_integral_v<U>) {
    return static_cast<int64_t>(*static_cast<const U*>(v));
  } else {
    return 0;
  }
}

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  return Arg{&v,
             &FormatErased<U>,
             &TypeName<U>::Get,
             TextLike<U> && !std::is_same_v<U, std::nullptr_t>,
             std::is_integral_v<U> && !std::is_same_v<U, bool>,
             &AsInt<U>};
}

template <class T>
std::string BuiltinTypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    return "uint8";
  } else if constexpr (std::is_same_v<U, Error>) {
    return "*errors.errorString";
  } else if constexpr (std::is_same_v<U, int>) {
    return "int";
  } else if constexpr (std::is_same_v<U, unsigned>) {
    return "uint";
  } else if constexpr (std::is_integral_v<U>) {
    return std::string(std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_floating_point_v<U>) {
    return sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (IsChrono<U>::value) {
    return "time.Duration";
  } else if constexpr (TextLike<U>) {
    return "string";
  } else if constexpr (IsOptional<U>::value || IsSmartPtr<U>::value) {
    return "*" + TypeName<std::remove_cvref_t<decltype(*std::declval<U>())>>::Get();
  } else if constexpr (std::is_pointer_v<U>) {
    return "*" + TypeName<std::remove_cv_t<std::remove_pointer_t<U>>>::Get();
  } else if constexpr (MapLike<U>) {
    return "map[" + TypeName<typename U::key_type>::Get() + "]" +
           TypeName<typename U::mapped_type>::Get();
  } else if constexpr (std::ranges::range<U>) {
    return "[]" + TypeName<std::ranges::range_value_t<U>>::Get();
  } else {
    return Demangle(typeid(U).name());
  }
}

}  // namespace fmt_internal

template <class T>
std::string TypeName<T>::Get() {
  return fmt_internal::BuiltinTypeName<T>();
}

template <class T>
void Formatter::Value(const T& v) {
  Formatter nested(out_, spec_);
  fmt_internal::FormatAny(nested, v);
}

// Formats `args` by the Go printf directives of `format`.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const fmt_internal::Arg erased[] = {fmt_internal::MakeArg(args)..., fmt_internal::Arg{}};
  return fmt_internal::Sprintf(format, std::span<const fmt_internal::Arg>(erased, sizeof...(args)));
}

// Go's Sprint: operands in their %v form, a space between two operands when neither is text.
template <class... Args>
std::string Sprint(const Args&... args) {
  const fmt_internal::Arg erased[] = {fmt_internal::MakeArg(args)..., fmt_internal::Arg{}};
  return fmt_internal::Sprint(std::span<const fmt_internal::Arg>(erased, sizeof...(args)));
}

// Go's Sprintln: operands in their %v form separated by spaces, then a newline.
template <class... Args>
std::string Sprintln(const Args&... args) {
  const fmt_internal::Arg erased[] = {fmt_internal::MakeArg(args)..., fmt_internal::Arg{}};
  return fmt_internal::Sprintln(std::span<const fmt_internal::Arg>(erased, sizeof...(args)));
}

// An error whose text is the formatted message; the first Error among the arguments becomes its
// cause, so Is() sees through the wrapping.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  Error e(Sprintf(format, args...));
  (
      [&] {
        if constexpr (std::is_same_v<std::remove_cvref_t<Args>, Error>) {
          if (e.Cause() == nullptr) {
            e.WithCause(args);
          }
        }
      }(),
      ...);
  return e;
}

// Go's strconv.Quote: a double-quoted string with Go escapes.
std::string Quote(std::string_view s);
// strconv.QuoteToASCII.
std::string QuoteToASCII(std::string_view s);
// strconv.Unquote of a "...", `...` or '...' literal.
Result<std::string> Unquote(std::string_view s);
// strconv.FormatFloat(v, fmt, prec, bits).
std::string FormatFloat(double v, char fmt, int prec, int bits);

}  // namespace base

// Sets the %T name of a type, e.g. BASE_TYPE_NAME(korvane::provider::docker::Provider,
// "*docker.Provider").
#define BASE_TYPE_NAME(Type, Name)              \
  template <>                                   \
  struct base::TypeName<Type> {                 \
    static std::string Get() { return (Name); } \
  }
