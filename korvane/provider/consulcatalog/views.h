// How the Consul catalog's templates see its records: the health entries and service updates
// as template objects, the functions that take them back, and the template data of a catalog.
// Shared by the two configuration builders.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "korvane/provider/consulcatalog/provider.h"
#include "platform/tmpl/value.h"
#include "platform/tmplreflect/tmplreflect.h"

namespace korvane::provider::consulcatalog::views {

inline tmpl::Value TextList(const std::vector<std::string>& v) { return tmpl::Value(v); }

// A health service entry as templates read it; the functions take the entry behind it.
class EntryView final : public tmpl::Object {
 public:
  // Keeps a reference, not a copy, so the entry must outlive the view and every template value
  // that wraps it. Binding a temporary here would leave the view dangling.
  explicit EntryView(const ServiceEntry& e) : e_(e) {}
  const ServiceEntry& entry() const { return e_; }

  std::string TypeName() const override { return "*api.ServiceEntry"; }
  // Builds a fresh record or list on each read, so nothing is cached between two uses of a field.
  // An unknown name gives nullopt, which is different from a known field whose value is empty. A
  // field added here also belongs in FieldNames.
  std::optional<tmpl::Value> Field(std::string_view name) const override {
    if (name == "Node") {
      return tmpl::Value(
          tmpl::NewRecord("*api.Node", {{"Node", e_.Node.Node}, {"Address", e_.Node.Address}}));
    }
    if (name == "Service") {
      const auto& s = e_.Service;
      return tmpl::Value(tmpl::NewRecord("*api.AgentService", {{"ID", s.ID},
                                                               {"Service", s.Service},
                                                               {"Tags", TextList(s.Tags)},
                                                               {"Address", s.Address},
                                                               {"Port", s.Port}}));
    }
    if (name == "Checks") {
      tmpl::List checks;
      for (const auto& c : e_.Checks) {
        checks.emplace_back(tmpl::NewRecord("*api.HealthCheck", {{"Node", c.Node},
                                                                 {"CheckID", c.CheckID},
                                                                 {"Status", c.Status},
                                                                 {"ServiceID", c.ServiceID}}));
      }
      return tmpl::Value(std::move(checks));
    }
    return std::nullopt;
  }
  std::vector<std::string> FieldNames() const override { return {"Node", "Service", "Checks"}; }

 private:
  const ServiceEntry& e_;
};

// The counterpart of EntryView for service updates, under the same lifetime rule: it refers to the
// caller's update, which must stay alive and in place while templates run. In a vector of updates,
// a reallocation would invalidate the reference.
class UpdateView final : public tmpl::Object {
 public:
  explicit UpdateView(const serviceUpdate& u) : u_(u) {}
  const serviceUpdate& update() const { return u_; }

  std::string TypeName() const override { return "*consulcatalog.serviceUpdate"; }
  std::optional<tmpl::Value> Field(std::string_view name) const override {
    if (name == "ServiceName") return tmpl::Value(u_.ServiceName);
    if (name == "ParentServiceName") return tmpl::Value(u_.ParentServiceName);
    if (name == "Attributes") return TextList(u_.Attributes);
    if (name == "KorvaneLabels") {
      // The range constructor copies the labels into the map type that NewStringMap takes, so the
      // template value does not alias the update's own map.
      return tmpl::NewStringMap({u_.KorvaneLabels.begin(), u_.KorvaneLabels.end()});
    }
    return std::nullopt;
  }
  std::vector<std::string> FieldNames() const override {
    return {"ServiceName", "ParentServiceName", "Attributes", "KorvaneLabels"};
  }

 private:
  const serviceUpdate& u_;
};

// Recovers the concrete view by dynamic_cast, so a value that is no object and an object of
// another class both end in the same WrongType error. The type argument only names the expected
// type in that error. The pointer refers to the object held by v and owns nothing.
template <class View>
base::Result<const View*> ViewOf(const tmpl::Value& v, std::string_view type) {
  const auto* view = v.IsObject() ? dynamic_cast<const View*>(&v.AsObject()) : nullptr;
  if (view == nullptr) {
    return tmpl::convert::WrongType(v, type);
  }
  return view;
}

// The Value wrapped around o is a temporary, but o still holds the view when it is read. What is
// returned is the address of the entry behind the view, so it depends on the entry's lifetime and
// not on the view's.
inline base::Result<const ServiceEntry*> EntryOf(const tmpl::ObjectPtr& o) {
  auto view = ViewOf<EntryView>(tmpl::Value(o), "*api.ServiceEntry");
  if (!view) {
    return view.error();
  }
  return &(*view)->entry();
}

inline base::Result<const serviceUpdate*> UpdateOf(const tmpl::ObjectPtr& o) {
  auto view = ViewOf<UpdateView>(tmpl::Value(o), "*consulcatalog.serviceUpdate");
  if (!view) {
    return view.error();
  }
  return &(*view)->update();
}

// A function of one entry or one service update.
template <class R>
tmpl::Function OfEntry(std::function<R(const ServiceEntry&)> f) {
  return tmpl::Func([f = std::move(f)](tmpl::ObjectPtr o) -> base::Result<tmpl::Value> {
    auto e = EntryOf(o);
    if (!e) {
      return e.error();
    }
    // The branch is chosen at compile time: a types::Server is a struct and goes through
    // tmplreflect::Own, while other result types must be convertible to a tmpl::Value directly.
    // The else is needed so that the unused conversion is not instantiated.
    if constexpr (std::is_same_v<R, types::Server>) {
      return tmplreflect::Own(f(**e));
    } else {
      return tmpl::Value(f(**e));
    }
  });
}

// Needs no branch on the result type as OfEntry does, since f returns a string here. A wrong
// argument becomes the call's error and f is not run.
inline tmpl::Function OfUpdate(std::function<std::string(const serviceUpdate&)> f) {
  return tmpl::Func([f = std::move(f)](tmpl::ObjectPtr o) -> base::Result<std::string> {
    auto u = UpdateOf(o);
    if (!u) {
      return u.error();
    }
    return f(**u);
  });
}

// The three tag functions ("getAttribute", "getTag", "hasTag") of the rule template and of the
// full maps.
void AddTagFunctions(const Provider& p, tmpl::FuncMap& m);

// {Services, Nodes}: the updates in order, the entries sorted by nodeSorter.
tmpl::Value TemplateData(const std::vector<serviceUpdate>& services,
                         std::vector<const ServiceEntry*> nodes);

}  // namespace korvane::provider::consulcatalog::views
