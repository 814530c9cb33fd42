// The library's list and dictionary functions. Lists are never changed in place (append and
// friends return new lists); set, unset and merge change their dictionary, as authors expect.
#include "platform/base/fmt.h"
#include "platform/tmpl/library.h"

namespace tmpl::internal {
namespace {

base::Error NotAList(std::string_view what, const Value& v) {
  return base::Errorf("Cannot %s on type %s", what, v.TypeName());
}

// Hands out the shared pointer, so a check costs no copy of the list. `what` completes the
// sentence in the error, as in "Cannot push on type ...", so it has to read as a verb phrase.
base::Result<ListPtr> AsList(std::string_view what, const Value& v) {
  if (!v.IsList()) {
    return NotAList(what, v);
  }
  return v.SharedList();
}

// Compares by content with DeepEqual, one element after another. Callers that ask once per
// element, such as uniq and without, therefore take time in proportion to the product of both
// lengths.
bool Contains(const List& l, const Value& v) {
  for (const auto& e : l) {
    if (DeepEqual(e, v)) {
      return true;
    }
  }
  return false;
}

// Copies beyond this nesting share their contents: a dictionary that holds itself has no end.
constexpr int kMaxCopyDepth = 100;

// Rebuilds lists and dictionaries level by level and returns other kinds as they are. `depth`
// counts the levels above `v`; a dictionary's `zero` has to be carried over by hand because the
// new Map starts without it.
Value DeepCopy(const Value& v, int depth = 0) {
  if (depth > kMaxCopyDepth) {
    return v;
  }
  if (v.IsList()) {
    List out;
    out.reserve(v.AsList().size());
    for (const auto& e : v.AsList()) {
      out.push_back(DeepCopy(e, depth + 1));
    }
    return Value(std::move(out));
  }
  if (v.IsMap()) {
    auto m = std::make_shared<Map>();
    m->zero = v.AsMap().zero;
    for (const auto& [k, e] : v.AsMap().items) {
      m->items.emplace(k, DeepCopy(e, depth + 1));
    }
    return Value(std::move(m));
  }
  return v;
}

// Whether `v` is or holds `target`. Putting such a value into `target` would make it hold
// itself, which nothing could print or free.
bool Reaches(const Value& v, const Map* target, int depth = 0) {
  // Past the limit the answer is yes, although nothing was found: a value too deep to search to
  // its end is refused by the callers rather than let in with a possible cycle.
  if (depth > kMaxCopyDepth) {
    return true;
  }
  if (v.IsMap()) {
    // Identity counts here, not content: another dictionary with equal entries is a different
    // object and may be stored.
    if (&v.AsMap() == target) {
      return true;
    }
    for (const auto& [k, e] : v.AsMap().items) {
      if (Reaches(e, target, depth + 1)) {
        return true;
      }
    }
  } else if (v.IsList()) {
    for (const auto& e : v.AsList()) {
      if (Reaches(e, target, depth + 1)) {
        return true;
      }
    }
  }
  return false;
}

base::Error HoldsItself() { return base::NewError("a dictionary cannot hold itself"); }

// Fills what `dst` lacks (or holds empty) from `src`, descending into dictionaries on both
// sides; with `overwrite`, non-empty values of `src` win.
void MergeInto(Map& dst, const Map& src, bool overwrite, int depth) {
  for (const auto& [k, sv] : src.items) {
    auto it = dst.items.find(k);
    if (it == dst.items.end()) {
      dst.items.emplace(k, sv);
      continue;
    }
    Value& dv = it->second;
    // Two dictionaries are merged key by key. If just one side is a dictionary, or the depth limit
    // is reached, the pair is treated like plain values below and is kept or replaced whole.
    if (dv.IsMap() && sv.IsMap() && depth < 100) {
      MergeInto(*dv.SharedMap(), sv.AsMap(), overwrite, depth + 1);
      continue;
    }
    // Without `overwrite` a value already set in `dst` stays: {a: 1} merged with {a: 2} keeps 1,
    // and with `overwrite` it becomes 2. An empty value in `src` does not clear a set one in
    // either mode.
    if (overwrite ? !Empty(sv) : Empty(dv)) {
      dv = sv;
    }
  }
}

void AddListFunctions(FuncMap& m) {
  auto list = Func([](std::span<const Value> v) -> List { return List(v.begin(), v.end()); });
  m["list"] = list;
  m["tuple"] = list;
  auto push = Func([](Value l, Value v) -> base::Result<List> {
    auto p = AsList("push", l);
    if (!p) {
      return p.error();
    }
    // The copy is what keeps the caller's list unchanged; appending through the shared pointer
    // would show in each value that shares the list.
    List out = **p;
    out.push_back(std::move(v));
    return out;
  });
  m["push"] = push;
  m["append"] = push;
  m["prepend"] = Func([](Value l, Value v) -> base::Result<List> {
    auto p = AsList("prepend", l);
    if (!p) {
      return p.error();
    }
    List out;
    out.reserve((*p)->size() + 1);
    out.push_back(std::move(v));
    out.insert(out.end(), (*p)->begin(), (*p)->end());
    return out;
  });
  m["first"] = Func([](Value l) -> base::Result<Value> {
    auto p = AsList("find first", l);
    if (!p) {
      return p.error();
    }
    // An empty list gives null and no error, which also keeps front() from being called on an
    // empty list. The functions last, rest and initial follow the same rule.
    return (*p)->empty() ? Value() : (*p)->front();
  });
  m["last"] = Func([](Value l) -> base::Result<Value> {
    auto p = AsList("find last", l);
    if (!p) {
      return p.error();
    }
    return (*p)->empty() ? Value() : (*p)->back();
  });
  m["rest"] = Func([](Value l) -> base::Result<Value> {
    auto p = AsList("find rest", l);
    if (!p) {
      return p.error();
    }
    if ((*p)->empty()) {
      return Value();
    }
    return Value(List((*p)->begin() + 1, (*p)->end()));
  });
  m["initial"] = Func([](Value l) -> base::Result<Value> {
    auto p = AsList("find initial", l);
    if (!p) {
      return p.error();
    }
    if ((*p)->empty()) {
      return Value();
    }
    return Value(List((*p)->begin(), (*p)->end() - 1));
  });
  m["reverse"] = Func([](Value l) -> base::Result<List> {
    auto p = AsList("find reverse", l);
    if (!p) {
      return p.error();
    }
    return List((*p)->rbegin(), (*p)->rend());
  });
  m["uniq"] = Func([](Value l) -> base::Result<List> {
    auto p = AsList("find uniq", l);
    if (!p) {
      return p.error();
    }
    // The first of several equal elements stays and the order is kept: [3, 1, 3, 2, 1] gives [3,
    // 1, 2].
    List out;
    for (const auto& e : **p) {
      if (!Contains(out, e)) {
        out.push_back(e);
      }
    }
    return out;
  });
  m["without"] = Func([](Value l, std::span<const Value> omit) -> base::Result<List> {
    auto p = AsList("find without", l);
    if (!p) {
      return p.error();
    }
    List o(omit.begin(), omit.end());
    List out;
    for (const auto& e : **p) {
      if (!Contains(o, e)) {
        out.push_back(e);
      }
    }
    return out;
  });
  m["has"] = Func([](Value needle, Value haystack) -> base::Result<bool> {
    // A null haystack counts as holding nothing, while other values that are not lists are an
    // error. The needle comes first in the argument order.
    if (haystack.IsNull()) {
      return false;
    }
    auto p = AsList("find has", haystack);
    if (!p) {
      return p.error();
    }
    return Contains(**p, needle);
  });
  m["compact"] = Func([](Value l) -> base::Result<List> {
    auto p = AsList("compact", l);
    if (!p) {
      return p.error();
    }
    List out;
    for (const auto& e : **p) {
      if (!Empty(e)) {
        out.push_back(e);
      }
    }
    return out;
  });
  m["concat"] = Func([](std::span<const Value> lists) -> base::Result<List> {
    List out;
    for (const auto& l : lists) {
      if (!l.IsList()) {
        return base::Errorf("Cannot concat type %s as list", l.TypeName());
      }
      out.insert(out.end(), l.AsList().begin(), l.AsList().end());
    }
    return out;
  });
  m["chunk"] = Func([](int64_t size, Value l) -> base::Result<List> {
    auto p = AsList("chunk", l);
    if (!p) {
      return p.error();
    }
    // The check has to come before the loop: a size of 0 would leave `i` standing still, and a
    // negative one would turn into a huge number in the cast.
    if (size <= 0) {
      return base::NewError("chunk size must be positive");
    }
    List out;
    for (size_t i = 0; i < (*p)->size(); i += static_cast<size_t>(size)) {
      // The last chunk takes what is left: five elements in chunks of 2 give lists of 2, 2 and 1.
      size_t end = std::min((*p)->size(), i + static_cast<size_t>(size));
      out.emplace_back(List((*p)->begin() + i, (*p)->begin() + end));
    }
    return out;
  });
  m["deepCopy"] = Func([](Value v) -> Value { return DeepCopy(v); });
  // Registers the must- names for functions that already report their errors, so both names share
  // one function. Subtracting 32 turns a lowercase ASCII letter into its capital ("push" becomes
  // "mustPush"), so a name added here has to begin with one. This loop has to stay after the
  // assignments above, since it reads them back from `m`.
  for (std::string_view name :
       {"push", "append", "prepend", "first", "last", "rest", "initial", "reverse", "uniq",
        "without", "has", "compact", "chunk", "deepCopy"}) {
    std::string must =
        "must" + std::string(1, static_cast<char>(name[0] - 32)) + std::string(name.substr(1));
    m[must] = m[std::string(name)];
  }
}

void AddDictFunctions(FuncMap& m) {
  m["dict"] = Func([](std::span<const Value> v) -> Value {
    auto d = std::make_shared<Map>();
    for (size_t i = 0; i < v.size(); i += 2) {
      // Keys are turned into text, and a later pair replaces an earlier one with the same key.
      // With an odd number of arguments the last key gets an empty string as its value.
      d->items.insert_or_assign(StrVal(v[i]), i + 1 < v.size() ? v[i + 1] : Value(""));
    }
    return Value(std::move(d));
  });
  m["get"] = Func([](MapPtr d, std::string key) -> Value {
    const Value* v = d->Find(key);
    return v != nullptr ? *v : Value("");
  });
  m["set"] = Func([](MapPtr d, std::string key, Value v) -> base::Result<MapPtr> {
    // Has to run before the insertion; once the value is in place the cycle exists. The same
    // dictionary is returned, so calls can be chained.
    if (Reaches(v, d.get())) {
      return HoldsItself();
    }
    d->items.insert_or_assign(std::move(key), std::move(v));
    return d;
  });
  m["unset"] = Func([](MapPtr d, std::string key) -> MapPtr {
    auto it = d->items.find(key);
    if (it != d->items.end()) {
      d->items.erase(it);
    }
    return d;
  });
  m["hasKey"] = Func([](MapPtr d, std::string key) -> bool { return d->Find(key) != nullptr; });
  m["pluck"] = Func([](std::string key, std::span<const Value> dicts) -> base::Result<List> {
    List out;
    for (const auto& d : dicts) {
      auto p = convert::From<MapPtr>::Get(d);
      if (!p) {
        return p.error();
      }
      // Dictionaries without the key are passed over, so the result can be shorter than the
      // arguments and positions need not match.
      if (const Value* v = (*p)->Find(key)) {
        out.push_back(*v);
      }
    }
    return out;
  });
  // Keys in sorted order (per dictionary), so that output does not vary between runs.
  m["keys"] = Func([](std::span<const Value> dicts) -> base::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& d : dicts) {
      auto p = convert::From<MapPtr>::Get(d);
      if (!p) {
        return p.error();
      }
      // Nothing is sorted here: the order is the one in which `items` iterates, so that container
      // has to stay ordered by key. A key found in several dictionaries is listed once for each.
      for (const auto& [k, v] : (*p)->items) {
        out.push_back(k);
      }
    }
    return out;
  });
  // Walks `items` in the same order as keys does, so for a single unchanged dictionary the two
  // results line up by position.
  m["values"] = Func([](MapPtr d) -> List {
    List out;
    for (const auto& [k, v] : d->items) {
      out.push_back(v);
    }
    return out;
  });
  m["pick"] = Func([](MapPtr d, std::span<const Value> keys) -> Value {
    auto out = std::make_shared<Map>();
    for (const auto& k : keys) {
      std::string key = StrVal(k);
      if (const Value* v = d->Find(key)) {
        out->items.emplace(key, *v);
      }
    }
    return Value(std::move(out));
  });
  m["omit"] = Func([](MapPtr d, std::span<const Value> keys) -> Value {
    // Erases from a copy of the map, so `d` keeps its entries. The copy is one level deep: nested
    // dictionaries are still shared with `d`.
    auto out = std::make_shared<Map>(*d);
    for (const auto& k : keys) {
      auto it = out->items.find(StrVal(k));
      if (it != out->items.end()) {
        out->items.erase(it);
      }
    }
    return Value(std::move(out));
  });
  auto merge = [](bool overwrite) {
    // `overwrite` is captured by value, because the function made here runs long after the outer
    // lambda has returned.
    return Func([overwrite](MapPtr dst, std::span<const Value> srcs) -> base::Result<MapPtr> {
      for (const auto& s : srcs) {
        auto p = convert::From<MapPtr>::Get(s);
        if (!p) {
          return p.error();
        }
        // Merging a dictionary into itself changes nothing, and the check below would report it as
        // a cycle, so it is skipped first.
        if (p->get() == dst.get()) {
          continue;
        }
        // Checked for each source just before it is merged. When a later source is refused, `dst`
        // already holds what the earlier ones brought.
        if (Reaches(s, dst.get())) {
          return HoldsItself();
        }
        MergeInto(*dst, **p, overwrite, 0);
      }
      return dst;
    });
  };
  m["merge"] = merge(false);
  m["mustMerge"] = merge(false);
  m["mergeOverwrite"] = merge(true);
  m["mustMergeOverwrite"] = merge(true);
  m["dig"] = Func([](std::span<const Value> ps) -> base::Result<Value> {
    if (ps.size() < 3) {
      return base::NewError("dig needs at least three arguments");
    }
    auto dict = convert::From<MapPtr>::Get(ps.back());
    if (!dict) {
      return dict.error();
    }
    // The arguments are the path, then the default, then the dictionary. For dig "a" "b" 0 d there
    // are four: the default is at index 2 and the loop visits indexes 0 and 1.
    const Value& def = ps[ps.size() - 2];
    MapPtr cur = *dict;
    for (size_t i = 0; i + 2 < ps.size(); i++) {
      if (!ps[i].IsString()) {
        return convert::WrongType(ps[i], "string");
      }
      const Value* step = cur->Find(ps[i].Str());
      if (step == nullptr) {
        return def;
      }
      // True at the last key of the path, where any kind of value is a valid result. Before that,
      // a missing key gives the default, but a value that is not a dictionary is an error.
      if (i + 3 == ps.size()) {
        return *step;
      }
      if (!step->IsMap()) {
        return convert::WrongType(*step, "map[string]interface {}");
      }
      cur = step->SharedMap();
    }
    return def;
  });
}

}  // namespace

void AddCollectionFunctions(FuncMap& m) {
  AddListFunctions(m);
  AddDictFunctions(m);
}

}  // namespace tmpl::internal
