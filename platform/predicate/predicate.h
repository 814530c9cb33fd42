// Predicate expressions: infix expressions over literals and calls ("Ratio() > 0.5 && Count()
// < 3") compiled once into whatever the caller's vocabulary builds. The circuit breaker's trip
// expressions and the buffer's retry expressions both use it, each with its own vocabulary.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/fmt.h"

namespace predicate {

// The type name that messages print for a value of T (Go's names for the literal types).
template <class T>
std::string TypeNameOf() {
  if constexpr (std::is_same_v<T, int64_t>) {
    return "int";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else {
    return base::TypeName<T>::Get();
  }
}

// A value met while compiling: a literal (int64_t, double or std::string) or whatever a bound
// function or operator built.
class Value {
 public:
  Value() = default;
  template <class T>
  static Value Of(T v) {
    Value out;
    out.v_ = std::move(v);
    out.typeName_ = &TypeNameOf<T>;
    return out;
  }
  // The held object when it is a T, else null.
  template <class T>
  const T* As() const {
    return std::any_cast<T>(&v_);
  }
  bool HasValue() const { return v_.has_value(); }
  // What %T would print for the held object; "<nil>" for no value.
  std::string TypeName() const { return typeName_ != nullptr ? typeName_() : "<nil>"; }

 private:
  std::any v_;
  std::string (*typeName_)() = nullptr;
};

// A caller-supplied operation: gets the compiled operands or arguments, returns what it built.
using Function = std::function<base::Result<Value>(std::span<const Value>)>;

// The operations bound to the operators; an empty one makes its operator unsupported.
struct Operators {
  Function EQ, NEQ, LT, GT, LE, GE, OR, AND, NOT;
};

struct Def {
  Operators operators;
  std::map<std::string, Function, std::less<>> functions;
};

class Parser {
 public:
  explicit Parser(Def d) : d_(std::move(d)) {}
  // Parses `in` and builds its value bottom-up with the vocabulary.
  base::Result<Value> Parse(std::string_view in) const;
  // Parse, requiring the whole expression to build a T; otherwise fails with
  // "expected <what>, got <type of what was built>".
  template <class T>
  base::Result<T> ParseTo(std::string_view in, std::string_view what) const {
    auto out = Parse(in);
    if (!out) {
      return out.error();
    }
    const T* v = out->As<T>();
    if (v == nullptr) {
      return base::Errorf("expected %s, got %s", what, out->TypeName());
    }
    return *v;
  }

 private:
  Def d_;
};

namespace internal {

template <class T>
struct Signature : Signature<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (C::*)(A...) const> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};

template <class R>
base::Result<Value> ToValue(R r) {
  if constexpr (std::is_same_v<R, Value>) {
    return r;
  } else if constexpr (IsResult<R>::value) {
    if (!r) {
      return r.error();
    }
    return ToValue(std::move(*r));
  } else {
    return Value::Of(std::move(r));
  }
}

template <class A>
const A& Arg(const Value& v) {
  if constexpr (std::is_same_v<A, Value>) {
    return v;
  } else {
    return *v.As<A>();
  }
}

template <class A>
bool Fits(const Value& v) {
  if constexpr (std::is_same_v<A, Value>) {
    return true;
  } else {
    return v.As<A>() != nullptr;
  }
}

template <class F, class... A, size_t... I>
base::Result<Value> Call(const std::string& name, const F& fn, std::span<const Value> args,
                         std::tuple<A...>*, std::index_sequence<I...>) {
  if (args.size() != sizeof...(A)) {
    return base::Errorf("wrong number of arguments in call to %s: got %d, want %d", name,
                        args.size(), sizeof...(A));
  }
  base::Error mismatch;
  const bool fits = ([&] {
    if (Fits<A>(args[I])) {
      return true;
    }
    mismatch = base::Errorf("cannot use %s as %s in argument %d to %s", args[I].TypeName(),
                            TypeNameOf<A>(), I + 1, name);
    return false;
  }() && ...);
  if (!fits) {
    return mismatch;
  }
  return ToValue(fn(Arg<A>(args[I])...));
}

}  // namespace internal

// Makes a Function of a typed callable: the values must match its parameters in number and
// exact type (a parameter of type Value takes anything). It may return a value, a Value or a
// base::Result of either. `name` is used in the messages.
template <class F>
Function Bind(std::string name, F fn) {
  using Sig = internal::Signature<F>;
  using Args = typename Sig::Args;
  return [name = std::move(name), fn = std::move(fn)](std::span<const Value> args) {
    return internal::Call(name, fn, args, static_cast<Args*>(nullptr),
                          std::make_index_sequence<std::tuple_size_v<Args>>());
  };
}

// Connectives for the predicate types of the vocabularies: records whose `fn` is a function
// from the evaluation context to bool.
template <class P>
P Negate(P p) {
  return P{[p = std::move(p)](const auto& c) { return !p.fn(c); }};
}
// Holds when either holds, the left one tried first.
template <class P>
P Either(P a, P b) {
  return P{[a = std::move(a), b = std::move(b)](const auto& c) { return a.fn(c) || b.fn(c); }};
}
// Holds when both hold, the right one tried only when the left one holds.
template <class P>
P Both(P a, P b) {
  return P{[a = std::move(a), b = std::move(b)](const auto& c) { return a.fn(c) && b.fn(c); }};
}

// An operation such as `<=`: the strict comparison or the equality, built (and so checked) in
// that order.
template <auto Strict, auto Equal>
auto OrEqual(Value m, Value v) -> decltype(Strict(m, v)) {
  auto s = Strict(m, v);
  if (!s) {
    return s;
  }
  auto e = Equal(m, v);
  if (!e) {
    return e;
  }
  return Either(std::move(*s), std::move(*e));
}

// The operators of a vocabulary whose conditions are P: its four comparisons, `<=` and `>=` made
// of them, `||` and `&&` over P; `!` stays unsupported.
template <class P, auto Eq, auto Neq, auto Lt, auto Gt>
Operators Comparisons() {
  return Operators{
      .EQ = Bind("==", Eq),
      .NEQ = Bind("!=", Neq),
      .LT = Bind("<", Lt),
      .GT = Bind(">", Gt),
      .LE = Bind("<=", OrEqual<Lt, Eq>),
      .GE = Bind(">=", OrEqual<Gt, Eq>),
      .OR = Bind("||", Either<P>),
      .AND = Bind("&&", Both<P>),
  };
}

}  // namespace predicate
