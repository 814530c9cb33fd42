/*
 * Implements the operations that work on any described value by switching on its kind: name
 * lookup, visiting, the emptiness test, formatting, hashing and blanking. Field lookup by name
 * rests on a list of promoted fields, computed once for a record type and naming and then cached,
 * where each entry holds the index path from the outer record to the field. The other operations
 * recurse over the declared fields directly, so they meet an embedded record as a field of its
 * own.
 */
#include "platform/reflect/reflect.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/hash.h"
#include "platform/base/strings.h"
#include "platform/reflect/internal.h"

namespace reflect {

namespace internal {

// Cuts after the last colon, so a::b::C gives C; a name without a colon comes back whole.
std::string StripQualifier(std::string_view name) {
  size_t pos = name.rfind(':');
  return std::string(pos == std::string_view::npos ? name : name.substr(pos + 1));
}

}  // namespace internal

namespace {

// A field that competes for a name. The path lists the field indexes from the outer record down,
// and depth counts the embedded records passed on the way.
struct Candidate {
  std::string name;
  std::vector<uint16_t> path;
  const FieldInfo* field;
  bool tagged;
  int depth;
};

// Goes through the record level by level, the record itself at depth 0 and the records embedded in
// it at depth 1, and gathers candidates. It then settles each name that several fields claim and
// puts the winners back into declaration order.
std::vector<PromotedField> ComputePromoted(const TypeInfo& record, Naming naming) {
  struct Level {
    const TypeInfo* type;
    std::vector<uint16_t> path;
  };
  std::vector<Candidate> candidates;
  std::vector<Level> current{{&record, {}}};
  std::vector<const TypeInfo*> visited;
  for (int depth = 0; !current.empty(); depth++) {
    std::vector<Level> next;
    for (const Level& level : current) {
      // A type is expanded once, at the first place it is met. This also ends the loop for a
      // record that embeds itself through others.
      if (std::find(visited.begin(), visited.end(), level.type) != visited.end()) {
        continue;
      }
      visited.push_back(level.type);
      for (size_t i = 0; i < level.type->fields.size(); i++) {
        const FieldInfo& f = level.type->fields[i];
        if (naming == Naming::kJson && f.json == "-") {
          continue;
        }
        std::string_view tag;
        bool promote = f.embedded && f.Type().kind == Kind::kRecord;
        switch (naming) {
          case Naming::kGo:
            break;
          case Naming::kJson:
            tag = f.json;
            break;
          case Naming::kToml:
            tag = f.toml;
            break;
          case Naming::kKv:
            tag = f.kv;
            // Under this naming embedding alone is not enough: without squash the record stays a
            // field under its own name.
            promote = promote && f.squash;
            break;
          case Naming::kFlag:
            // A field without a description gets no flag. An embedded record passes even without
            // one, because its inner fields are judged by their own descriptions.
            if (!promote && f.description.empty()) {
              continue;
            }
            break;
        }
        // A tag on an embedded record gives it a key of its own, so it becomes an ordinary field
        // and its inner fields are not lifted.
        promote = promote && tag.empty();
        std::vector<uint16_t> path = level.path;
        path.push_back(static_cast<uint16_t>(i));
        if (promote) {
          next.push_back({&f.Type(), std::move(path)});
          continue;
        }
        std::string name = naming == Naming::kFlag ? FlagName(f)
                           : tag.empty()           ? std::string(f.name)
                                                   : std::string(tag);
        candidates.push_back({std::move(name), std::move(path), &f, !tag.empty(), depth});
      }
    }
    current = std::move(next);
  }
  // Go's dominance: for each name, the shallowest field wins; at equal depth a single tagged
  // field wins; any other tie hides the name.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.name != b.name) {
                       return a.name < b.name;
                     }
                     if (a.depth != b.depth) {
                       return a.depth < b.depth;
                     }
                     return a.tagged && !b.tagged;
                   });
  std::vector<PromotedField> out;
  for (size_t i = 0; i < candidates.size();) {
    size_t j = i;
    while (j < candidates.size() && candidates[j].name == candidates[i].name) {
      j++;
    }
    const Candidate& first = candidates[i];
    // The sort puts the strongest candidate first, so comparing it with the second is enough. A
    // name at depths 0 and 1 goes to depth 0. Two at depth 1 go to the tagged one if just one has
    // a tag; with both tagged, or neither, the name is left out altogether.
    bool unique = j - i == 1 || candidates[i + 1].depth > first.depth ||
                  (first.tagged && !candidates[i + 1].tagged);
    if (unique) {
      out.push_back({std::move(candidates[i].name), std::move(candidates[i].path), first.field});
    }
    i = j;
  }
  // Paths compare index by index, which restores declaration order with lifted fields in the place
  // of their record: {0}, {1,0}, {1,2}, {2}. The JSON writer emits fields in this order.
  std::sort(out.begin(), out.end(),
            [](const PromotedField& a, const PromotedField& b) { return a.path < b.path; });
  return out;
}

}  // namespace

// The long name wins over the field name, and the result is in lower case.
std::string FlagName(const FieldInfo& field) {
  return base::strings::ToLower(field.longName.empty() ? field.name : field.longName);
}

// The lock covers the computation too, so concurrent callers share one result. Entries are not
// removed or replaced, which is why the returned reference, and pointers to its elements, can be
// used after the lock is released. The key is the address of the type description, so a
// description must stay where it is.
const std::vector<PromotedField>& PromotedFields(const TypeInfo& record, Naming naming) {
  static std::mutex mu;
  static std::map<std::pair<const TypeInfo*, Naming>, std::unique_ptr<std::vector<PromotedField>>>
      cache;
  std::lock_guard lock(mu);
  auto& slot = cache[{&record, naming}];
  if (!slot) {
    slot = std::make_unique<std::vector<PromotedField>>(ComputePromoted(record, naming));
  }
  return *slot;
}

// Follows the index path: {2,0} takes field 2 of the record and then field 0 inside it.
Value PromotedField::Get(Value record) const {
  Value v = record;
  for (uint16_t i : path) {
    v = v.Field(i);
  }
  return v;
}

// The exact pass runs over the whole list first, so an exact match later in the list beats an
// earlier one that differs in case. Among matches that ignore case the first wins. The result
// points into the given list.
const PromotedField* FindPromoted(const std::vector<PromotedField>& fields, std::string_view name,
                                  bool foldCase) {
  for (const auto& f : fields) {
    if (f.name == name) {
      return &f;
    }
  }
  if (foldCase) {
    for (const auto& f : fields) {
      if (base::strings::EqualFoldASCII(f.name, name)) {
        return &f;
      }
    }
  }
  return nullptr;
}

// Looks up by the names in the code, not by tags, and includes promoted fields. Values that are
// not records give no result.
std::optional<Value> Value::FieldByName(std::string_view name, bool foldCase) const {
  if (GetKind() != Kind::kRecord) {
    return std::nullopt;
  }
  const PromotedField* f = FindPromoted(PromotedFields(*type_, Naming::kGo), name, foldCase);
  if (f == nullptr) {
    return std::nullopt;
  }
  return f->Get(*this);
}

void Value::ForEach(const std::function<void(std::string_view, Value)>& fn) const {
  const TypeInfo& elem = *type_->elem;
  type_->forEach(ptr_, [&](std::string_view k, void* v) { fn(k, Value(elem, v)); });
}

std::optional<Value> Value::MapFind(std::string_view key) const {
  void* p = type_->find(ptr_, key);
  if (p == nullptr) {
    return std::nullopt;
  }
  return Value(*type_->elem, p);
}

// The visitor hears of record fields only; list elements, map values and the content of optionals
// are passed through without a call.
void Walk(Value v, Visitor& visitor) {
  switch (v.GetKind()) {
    case Kind::kRecord:
      for (size_t i = 0; i < v.NumFields(); i++) {
        Value fv = v.Field(i);
        if (visitor.EnterField(v.FieldAt(i), fv)) {
          Walk(fv, visitor);
        }
        // Called even when EnterField returned false and the field was skipped, so the two calls
        // pair up and a visitor can keep a stack.
        visitor.LeaveField(v.FieldAt(i), fv);
      }
      break;
    case Kind::kOptional:
      if (v.Has()) {
        Walk(v.Elem(), visitor);
      }
      break;
    case Kind::kList:
      for (size_t i = 0; i < v.Len(); i++) {
        Walk(v.Index(i), visitor);
      }
      break;
    case Kind::kMap:
      v.ForEach([&](std::string_view, Value e) { Walk(e, visitor); });
      break;
    default:
      break;
  }
}

// Decides what omitEmpty drops and which credentials stay unmasked. A text type without an
// emptiness test counts as not empty, as does a record, even one whose fields are all zero.
bool IsEmpty(Value v) {
  const TypeInfo& t = v.Type();
  const void* p = v.Ptr();
  switch (t.kind) {
    case Kind::kBool:
      return !t.getBool(p);
    case Kind::kInt:
      return t.getInt(p) == 0;
    case Kind::kUint:
      return t.getUint(p) == 0;
    case Kind::kFloat:
      return t.getFloat(p) == 0;
    case Kind::kString:
      return t.getString(p).empty();
    case Kind::kText:
      return t.isEmpty != nullptr && t.isEmpty(p);
    case Kind::kRecord:
      return false;
    case Kind::kOptional:
      return !t.has(p);
    case Kind::kList:
    case Kind::kMap:
      return t.size(p) == 0;
    case Kind::kOpaque:
      return !t.isSet(p);
  }
  return false;
}

void Format(base::Formatter& f, Value v) {
  const TypeInfo& t = v.Type();
  void* p = v.Ptr();
  switch (t.kind) {
    case Kind::kBool:
      f.FormatBool(t.getBool(p));
      return;
    case Kind::kInt:
      f.FormatInt(t.getInt(p));
      return;
    case Kind::kUint:
      f.FormatUint(t.getUint(p));
      return;
    case Kind::kFloat:
      f.FormatFloat(t.getFloat(p), t.bits);
      return;
    case Kind::kString:
      f.FormatString(t.getString(p));
      return;
    case Kind::kText:
      f.FormatString(t.toString(p));
      return;
    case Kind::kRecord:
      f.WriteRaw("{");
      for (size_t i = 0; i < v.NumFields(); i++) {
        if (i > 0) {
          f.WriteRaw(" ");
        }
        if (f.Plus()) {
          f.WriteRaw(v.FieldAt(i).name);
          f.WriteRaw(":");
        }
        Format(f, v.Field(i));
      }
      f.WriteRaw("}");
      return;
    case Kind::kOptional:
      if (!v.Has()) {
        f.FormatNil();
      } else {
        Format(f, v.Elem());
      }
      return;
    case Kind::kList: {
      const TypeInfo& e = *t.elem;
      // Bytes are printed as one piece for the string and hex verbs; under other verbs they fall
      // through and print as a bracketed list of numbers.
      if (e.kind == Kind::kUint && e.bits == 8 &&
          (f.Verb() == 's' || f.Verb() == 'q' || f.Verb() == 'x' || f.Verb() == 'X')) {
        const auto& bytes = v.As<Bytes>();
        f.FormatBytes(std::span<const uint8_t>(bytes.data(), bytes.size()));
        return;
      }
      f.WriteRaw("[");
      for (size_t i = 0; i < v.Len(); i++) {
        if (i > 0) {
          f.WriteRaw(" ");
        }
        Format(f, v.Index(i));
      }
      f.WriteRaw("]");
      return;
    }
    case Kind::kMap: {
      f.WriteRaw("map[");
      bool first = true;
      v.ForEach([&](std::string_view k, Value e) {
        if (!first) {
          f.WriteRaw(" ");
        }
        first = false;
        f.FormatString(k);
        f.WriteRaw(":");
        Format(f, e);
      });
      f.WriteRaw("]");
      return;
    }
    case Kind::kOpaque:
      if (!t.isSet(p)) {
        f.FormatNil();
      } else {
        f.WriteRaw("{}");
      }
      return;
  }
}

namespace {

// Running hash: the sum so far is the starting state for the next piece, so the order of the calls
// matters.
class Fnv {
 public:
  void Bytes(const void* data, size_t n) {
    h_ = base::Fnv1a64(std::string_view(static_cast<const char*>(data), n), h_);
  }
  void U64(uint64_t v) { Bytes(&v, sizeof v); }
  void Text(std::string_view s) {
    // The length goes in first, so that "ab" followed by "c" does not feed the same bytes as "a"
    // followed by "bc".
    U64(s.size());
    Bytes(s.data(), s.size());
  }
  uint64_t Sum() const { return h_; }

 private:
  uint64_t h_ = base::kFnv1a64Offset;
};

// Scrambles the bits of an entry's hash before it is added up. Shifts and odd multiplications can
// be undone, so different inputs keep different results.
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace

// The kind goes in first, so a zero integer and a false bool feed different data. Children are
// hashed on their own and their sums fed to the parent. Field names are part of the sum, so
// renaming a field changes the hash of its record.
uint64_t Hash(Value v) {
  const TypeInfo& t = v.Type();
  void* p = v.Ptr();
  Fnv h;
  h.U64(static_cast<uint64_t>(t.kind));
  switch (t.kind) {
    case Kind::kBool:
      h.U64(t.getBool(p) ? 1 : 0);
      break;
    case Kind::kInt:
      h.U64(static_cast<uint64_t>(t.getInt(p)));
      break;
    case Kind::kUint:
      h.U64(t.getUint(p));
      break;
    case Kind::kFloat: {
      double d = t.getFloat(p);
      uint64_t bits;
      // The bit pattern is copied rather than the number converted, which would cut 1.5 down to 1.
      std::memcpy(&bits, &d, sizeof bits);
      h.U64(bits);
      break;
    }
    case Kind::kString:
      h.Text(t.getString(p));
      break;
    case Kind::kText:
      h.Text(t.marshalText(p));
      break;
    case Kind::kRecord:
      for (size_t i = 0; i < v.NumFields(); i++) {
        const FieldInfo& f = v.FieldAt(i);
        if (f.hashIgnore) {
          continue;
        }
        h.Text(f.name);
        h.U64(Hash(v.Field(i)));
      }
      break;
    case Kind::kOptional:
      // An absent value feeds a plain 0, while a present zero feeds the hash of that zero, so the
      // two are told apart.
      h.U64(v.Has() ? Hash(v.Elem()) : 0);
      break;
    case Kind::kList:
      h.U64(v.Len());
      for (size_t i = 0; i < v.Len(); i++) {
        h.U64(Hash(v.Index(i)));
      }
      break;
    case Kind::kMap: {
      // A sum of mixed entry hashes does not depend on the order of the entries.
      uint64_t sum = 0;
      v.ForEach([&](std::string_view k, Value e) {
        Fnv entry;
        entry.Text(k);
        entry.U64(Hash(e));
        // The addition may wrap around, which is well defined for unsigned numbers and still
        // independent of the order.
        sum += Mix(entry.Sum());
      });
      h.U64(v.Len());
      h.U64(sum);
      break;
    }
    case Kind::kOpaque:
      h.U64(t.isSet(p) ? 1 : 0);
      break;
  }
  return h.Sum();
}

namespace {

// Clears one field that must not be shown. Where the value cannot be changed this fails at once,
// even if the field is already empty.
base::Status Blank(const FieldInfo& field, Value v, bool settable) {
  const TypeInfo& t = v.Type();
  void* p = v.Ptr();
  if (!settable) {
    return base::Errorf("cannot reset field %s", field.name);
  }
  switch (t.kind) {
    case Kind::kString:
      // An empty string stays empty, so the result still shows whether something was set.
      if (!t.getString(p).empty()) {
        t.setString(p, "xxxx");
      }
      return base::Ok();
    case Kind::kList:
    case Kind::kMap:
      if (t.size(p) > 0) {
        // Leaves the container empty but not nil; one that was nil or empty from the start is not
        // touched.
        t.setNil(p, true);
        t.setNil(p, false);
      }
      return base::Ok();
    case Kind::kOpaque:
      if (t.isSet(p)) {
        return base::Errorf("cannot reset field ");
      }
      return base::Ok();
    default:
      t.reset(p);
      return base::Ok();
  }
}

// Goes down through the fields that may be shown and blanks the others. The settable flag tells
// whether the value at hand can be changed in place; it passes from a record to its fields.
base::Status WalkExport(Value v, bool settable) {
  switch (v.GetKind()) {
    case Kind::kOptional:
      if (v.Has()) {
        // What an optional holds can be changed even when the optional itself sits in a map, so
        // the flag turns true again. List elements are treated the same way.
        return WalkExport(v.Elem(), true);
      }
      return base::Ok();
    case Kind::kRecord:
      for (size_t i = 0; i < v.NumFields(); i++) {
        const FieldInfo& f = v.FieldAt(i);
        auto status = f.exported && !f.credential ? WalkExport(v.Field(i), settable)
                                                  : Blank(f, v.Field(i), settable);
        if (!status) {
          return status;
        }
      }
      return base::Ok();
    case Kind::kList:
      for (size_t i = 0; i < v.Len(); i++) {
        if (auto status = WalkExport(v.Index(i), true); !status) {
          return status;
        }
      }
      return base::Ok();
    case Kind::kMap: {
      // Map values are held by value: a record in a map cannot be changed in place.
      base::Status status = base::Ok();
      v.ForEach([&](std::string_view, Value e) {
        if (status) {
          // A map value passes as long as no field in it needs blanking; the first one that does
          // gives the error, and later entries are then skipped.
          status = WalkExport(e, false);
        }
      });
      return status;
    }
    default:
      return base::Ok();
  }
}

}  // namespace

// Changes the value in place, so a caller that still needs the hidden fields must pass a copy.
// After an error the fields visited earlier are already blanked.
base::Status BlankUnexported(Value v) { return WalkExport(v, true); }

}  // namespace reflect
