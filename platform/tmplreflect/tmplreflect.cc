/*
 * Converts a described value into a template value by switching on its kind. Scalars and text are
 * converted at once and lists and maps are built in full by recursion, while a record is only
 * wrapped, its fields being converted when a template asks for them. The owner handle, if one was
 * given, is passed down with each nested value, so a view of an inner record keeps the whole alive
 * even after the outer view is gone.
 */
#include "platform/tmplreflect/tmplreflect.h"

#include <string>
#include <vector>

namespace tmplreflect {

namespace {

// The names a template can read: the fields with the promoted ones, and the embedded records
// themselves by their type names.
std::vector<std::string> FieldNamesOf(const reflect::TypeInfo& record) {
  std::vector<std::string> names;
  for (const auto& f : record.fields) {
    if (f.embedded) {
      names.emplace_back(f.name);
    }
  }
  for (const auto& f : reflect::PromotedFields(record, reflect::Naming::kGo)) {
    names.emplace_back(f.name);
  }
  return names;
}

// A record reached directly or through an optional section (Go's pointer to a record).
class RecordObject final : public tmpl::Object {
 public:
  RecordObject(reflect::Value record, bool pointer, std::shared_ptr<const void> owner)
      : record_(record), pointer_(pointer), owner_(std::move(owner)) {}

  std::string TypeName() const override {
    return pointer_ ? "*" + record_.Type().name : record_.Type().name;
  }

  std::optional<tmpl::Value> Field(std::string_view name) const override {
    // Fields, promoted ones included, are tried first; an embedded record's type name, such as
    // Base, is matched only if no field answers to it.
    if (auto f = record_.FieldByName(name)) {
      // The owner is copied, not moved, because the same object can be asked for fields many
      // times.
      return ValueOf(*f, owner_);
    }
    for (size_t i = 0; i < record_.NumFields(); i++) {
      if (record_.FieldAt(i).embedded && record_.FieldAt(i).name == name) {
        return ValueOf(record_.Field(i), owner_);
      }
    }
    return std::nullopt;
  }

  std::vector<std::string> FieldNames() const override { return FieldNamesOf(record_.Type()); }

  // As Go prints a pointer to a record: "&{...}".
  void Format(base::Formatter& f) const override {
    if (pointer_) {
      f.WriteRaw("&");
    }
    reflect::Format(f, record_);
  }
  void FormatElem(base::Formatter& f) const override { reflect::Format(f, record_); }
  // Each read of a field makes a new wrapper, so two reads of one section compare equal only
  // through the address of the record itself.
  const void* Identity() const override { return record_.Ptr(); }

 private:
  reflect::Value record_;
  bool pointer_;
  std::shared_ptr<const void> owner_;
};

// What indexing a map gives for a missing key: the element type's zero where the template
// language has one.
tmpl::Value ZeroOf(const reflect::TypeInfo& t) {
  switch (t.kind) {
    case reflect::Kind::kBool:
      return false;
    case reflect::Kind::kInt:
      return int64_t{0};
    case reflect::Kind::kUint:
      return uint64_t{0};
    case reflect::Kind::kFloat:
      return 0.0;
    case reflect::Kind::kString:
    case reflect::Kind::kText:
      return std::string();
    case reflect::Kind::kOptional:
      if (t.elem->kind == reflect::Kind::kRecord) {
        // The element's field names come from its type alone, as a missing key has no value to
        // look at.
        return tmpl::NilObject(t.name, FieldNamesOf(*t.elem));
      }
      return tmpl::Value();
    default:
      return tmpl::Value();
  }
}

}  // namespace

tmpl::Value ValueOf(reflect::Value v, std::shared_ptr<const void> owner) {
  const reflect::TypeInfo& t = v.Type();
  const void* p = v.Ptr();
  switch (t.kind) {
    case reflect::Kind::kBool:
      return t.getBool(p);
    case reflect::Kind::kInt:
      return t.getInt(p);
    case reflect::Kind::kUint:
      return t.getUint(p);
    case reflect::Kind::kFloat:
      return t.getFloat(p);
    case reflect::Kind::kString:
      return tmpl::Value(t.getString(p));
    case reflect::Kind::kText:
      return tmpl::Value(t.toString(p));
    case reflect::Kind::kRecord:
      return tmpl::ObjectPtr(std::make_shared<const RecordObject>(v, false, std::move(owner)));
    case reflect::Kind::kOptional: {
      const reflect::TypeInfo& elem = *t.elem;
      if (!v.Has()) {
        if (elem.kind == reflect::Kind::kRecord) {
          // A typed nil keeps the type and its field names, so reading .Absent.Name can be
          // reported as a nil pointer of that type.
          return tmpl::NilObject(t.name, FieldNamesOf(elem));
        }
        return tmpl::Value();
      }
      if (elem.kind == reflect::Kind::kRecord) {
        return tmpl::ObjectPtr(
            std::make_shared<const RecordObject>(v.Elem(), true, std::move(owner)));
      }
      // A present optional of another kind loses its optional layer: the template sees the plain
      // value.
      return ValueOf(v.Elem(), std::move(owner));
    }
    case reflect::Kind::kList: {
      tmpl::List items;
      size_t n = v.Len();
      items.reserve(n);
      for (size_t i = 0; i < n; i++) {
        // Moving the owner here would leave the items after the first without one.
        items.push_back(ValueOf(v.Index(i), owner));
      }
      return tmpl::Value(std::move(items));
    }
    case reflect::Kind::kMap: {
      auto m = std::make_shared<tmpl::Map>();
      // Indexing with a missing key gives this value, an empty string for a map of strings.
      m->zero = ZeroOf(*t.elem);
      v.ForEach([&](std::string_view key, reflect::Value item) {
        m->items.emplace(std::string(key), ValueOf(item, owner));
      });
      return tmpl::Value(std::move(m));
    }
    case reflect::Kind::kOpaque:
      if (!t.isSet(p)) {
        return tmpl::Value();
      }
      // A set opaque value shows its type name and no fields.
      return tmpl::NewRecord(t.name, {});
  }
  return tmpl::Value();
}

}  // namespace tmplreflect
