// Described records as template data: a reflect::Value seen through tmpl's value model, so
// templates read configuration records and provider data by their field names
// ({{ .Backends }}, {{ $frontend.Auth.Basic.Users }}). Providers hand their data to templates
// through it; neither platform/tmpl nor platform/reflect knows the other.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "platform/reflect/reflect.h"
#include "platform/tmpl/value.h"

namespace tmplreflect {

// The template view of `v`. Records become objects whose fields (promoted fields of embedded
// records included) are read on access; an absent optional record is a typed nil (false in
// conditions, "<nil>" when printed, an execution error when a field is read through it); lists
// and maps become template lists and maps; text types (durations, constraints) become their text.
// Nothing is changed through the view. The view borrows: what `v` points to must outlive every
// use of the result, unless `owner` keeps it alive.
tmpl::Value ValueOf(reflect::Value v, std::shared_ptr<const void> owner = nullptr);

// A view of a described value that the caller keeps alive (template data held for one render).
template <class T>
tmpl::Value Borrow(const T& value) {
  return ValueOf(reflect::ValueOf(value));
}

// A view that owns its value: for template functions that return a record they built.
template <class T>
tmpl::Value Own(T value) {
  auto held = std::make_shared<const std::remove_cvref_t<T>>(std::move(value));
  return ValueOf(reflect::ValueOf(*held), held);
}

template <class T>
tmpl::Value Share(std::shared_ptr<const T> value) {
  if (!value) {
    return tmpl::Value();
  }
  return ValueOf(reflect::ValueOf(*value), value);
}

}  // namespace tmplreflect
