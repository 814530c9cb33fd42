// The list, map and opaque types of described records. They keep what the wire formats tell
// apart and std containers do not: a list or map that is absent (JSON null) or present and empty
// ([] or {}), and fields that hold run-time objects the codecs only pass over.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/fmt.h"

namespace reflect {

namespace internal {

// The absent/present-but-empty distinction shared by List and Map.
template <class Derived>
class Presence {
 public:
  bool IsNil() const { return Self().empty() && !present_; }
  void SetNil(bool nil) {
    if (nil) {
      Self().clear();
    }
    present_ = !nil;
  }
  void MakeEmpty() {
    Self().clear();
    present_ = true;
  }
  // A present, empty value (JSON [] or {}).
  static Derived Empty() {
    Derived d;
    d.present_ = true;
    return d;
  }

 protected:
  bool present_ = false;

 private:
  const Derived& Self() const { return static_cast<const Derived&>(*this); }
  Derived& Self() { return static_cast<Derived&>(*this); }
};

}  // namespace internal

// A list that is absent (nil) until something is put in it or MakeEmpty() is called. A
// non-empty list is never nil.
template <class T>
class List : public std::vector<T>, public internal::Presence<List<T>> {
 public:
  using ReflectListElement = T;
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)) { this->present_ = true; }  // NOLINT

  // Deep equality as Go's: a nil list differs from an empty one.
  friend bool operator==(const List& a, const List& b) {
    return a.IsNil() == b.IsNil() &&
           static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }
};

// A map keyed by text, sorted by key (the order of every output), absent (nil) until filled or
// made empty.
template <class V>
class Map : public std::map<std::string, V, std::less<>>, public internal::Presence<Map<V>> {
 public:
  using ReflectMapValue = V;
  using Base = std::map<std::string, V, std::less<>>;
  using Base::Base;
  Map() = default;

  friend bool operator==(const Map& a, const Map& b) {
    return a.IsNil() == b.IsNil() && static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

using Bytes = List<uint8_t>;

// A run-time object carried by a record (a live client, a lock-protected holder, a tracer):
// shared on copy, equal only to itself, written as null when unset and {} when set, never read.
template <class T>
class Opaque {
 public:
  using ReflectOpaque = T;
  Opaque() = default;
  Opaque(std::shared_ptr<T> p) : p_(std::move(p)) {}  // NOLINT(google-explicit-constructor)

  T* get() const { return p_.get(); }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }
  const std::shared_ptr<T>& Shared() const { return p_; }
  void reset() { p_.reset(); }

  bool operator==(const Opaque& o) const { return p_ == o.p_; }

 private:
  std::shared_ptr<T> p_;
};

template <class T>
void GoFormat(base::Formatter& f, const Opaque<T>& v) {
  if (!v) {
    f.FormatNil();
  } else {
    f.WriteRaw("{}");
  }
}

}  // namespace reflect
