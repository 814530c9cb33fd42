/*
 * Moves a configuration record between a key-value store and memory. Loading lists the pairs under
 * Prefix, builds a tree of KvNode from them with AddPair, and lets KvDecoder walk that tree into
 * the record. Storing goes the other way: Collator flattens the record into a sorted map of keys,
 * and StoreConfig then puts them one by one. The two directions must agree on key names, list
 * indexes and the form of byte lists. The sorted maps matter too, since AddPair relies on meeting
 * a key before the keys below it.
 */
#include "molven/kv_source.h"

#include <zlib.h>

#include <algorithm>

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"
#include "platform/base/strings.h"
#include "platform/gzip/gzip.h"
#include "platform/reflect/decode.h"
#include "varsk/parse/parse.h"

namespace molven {

namespace {

using reflect::Kind;
using reflect::TypeInfo;
using reflect::Value;

// Store content comes from outside: a stored byte list is never inflated beyond this.
constexpr size_t kMaxInflated = 16 << 20;

// Looks for the two bytes that open a gzip stream. Base64 text is plain ASCII and so cannot have
// 0x8b as its second byte, which lets DecodeBytes tell the two forms apart.
bool IsGzip(std::string_view data) {
  return data.size() >= 2 && static_cast<uint8_t>(data[0]) == 0x1f &&
         static_cast<uint8_t>(data[1]) == 0x8b;
}

// Inflates chunk by chunk into a growing string. Each exit after a successful inflateInit2 must
// call inflateEnd, or the decompressor's state leaks.
base::Result<std::string> Gunzip(std::string_view data) {
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it accept the gzip wrapper only.
  if (inflateInit2(&z, 15 + 16) != Z_OK) {
    return base::NewError("gzip: cannot start the decompressor");
  }
  // zlib declares its input pointer without const, but inflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    // On a stream that is cut short, inflate runs out of input, can make no progress and returns
    // Z_BUF_ERROR, reported as an unexpected end.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return base::Errorf("gzip: %s", rc == Z_BUF_ERROR ? "unexpected EOF" : "invalid data");
    }
    // avail_out is what was left free in the chunk, so the difference is the number of bytes just
    // written.
    out.append(chunk, sizeof chunk - z.avail_out);
    // Checked after each chunk, so the output passes the limit by at most one chunk before the
    // call fails.
    if (out.size() > kMaxInflated) {
      inflateEnd(&z);
      return base::Errorf("gzip: data inflates beyond %d bytes", kMaxInflated);
    }
  }
  inflateEnd(&z);
  return out;
}

// The keys under the prefix as nested levels: a node is a value or a level of named nodes.
struct KvNode {
  bool isValue = false;
  std::string value;
  std::map<std::string, KvNode, std::less<>> children;
};

// Files one pair into the tree, creating the levels on the way. With prefix "app", the key
// "app/log/level" becomes the value "level" inside the level "log".
base::Status AddPair(KvNode& root, std::string_view prefix, std::string_view key,
                     const std::string& value) {
  std::string_view k = base::strings::Trim(key, "/");
  // The slash at the end keeps prefix "app" from being cut off "apple/x". An empty prefix becomes
  // "/", which a trimmed key cannot start with, so the key stays whole.
  std::string trimmedPrefix = std::string(base::strings::Trim(prefix, "/")) + "/";
  if (k.starts_with(trimmedPrefix)) {
    k.remove_prefix(trimmedPrefix.size());
  }
  auto parts = base::strings::Split(k, "/");
  KvNode* node = &root;
  // Stops before the last part, which names the value itself.
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    // Creates the level if it is new. Pointers to it stay valid while more keys are added, as
    // std::map does not move its nodes.
    KvNode& child = node->children[parts[i]];
    if (child.isValue) {
      return base::Errorf("child is both a data item and dir: %s", parts[i]);
    }
    node = &child;
  }
  KvNode& leaf = node->children[parts.back()];
  // Keys come in byte order, so a level's own value is always met before the keys below it:
  // a key that is both fails above, never silently losing the keys below.
  leaf.isValue = true;
  leaf.value = value;
  return base::Ok();
}

// The tree into a record, with weak typing: texts become numbers and booleans where the field
// needs them.
class KvDecoder final : public reflect::Decoder {
 public:
  KvDecoder() : Decoder(reflect::Naming::kKv) {}

 private:
  // Node handles are untyped, so this cast holds only for pointers to KvNode, which is what
  // LoadConfig and the methods below hand out.
  static const KvNode& N(reflect::Node n) { return *static_cast<const KvNode*>(n); }

  reflect::Shape ShapeOf(reflect::Node n) const override {
    return N(n).isValue ? reflect::Shape::kScalar : reflect::Shape::kTable;
  }

  base::Status ForEachEntry(reflect::Node table, const EntryFn& fn) override {
    for (const auto& [key, child] : N(table).children) {
      if (auto status = fn(key, &child); !status) {
        return status;
      }
    }
    return base::Ok();
  }

  // A list is a level whose keys are indexes: "0", "2" give two items in that order.
  base::Status Elements(reflect::Node n, Value list, std::vector<reflect::Node>& out) override {
    // A single value is not read as a list of one item; it is an error.
    if (N(n).isValue) {
      return Mismatch(n, list.Type());
    }
    std::vector<std::pair<int64_t, const KvNode*>> items;
    // The map orders its keys as text, with "10" before "2", so the indexes are parsed and then
    // sorted as numbers. Gaps close up, and a key that is no number fails the whole list.
    for (const auto& [key, child] : N(n).children) {
      auto index = base::Atoi(key);
      if (!index) {
        return index.error();
      }
      items.emplace_back(*index, &child);
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& item : items) {
      // Hands out pointers into the tree, which must therefore outlive the decoding.
      out.push_back(item.second);
    }
    return base::Ok();
  }

  base::Status DecodeBytes(reflect::Node n, Value v) override {
    const std::string& text = N(n).value;
    // Accepts both the gzip form that Collator writes and base64 text, told apart by the first two
    // bytes.
    base::Result<std::string> bytes =
        IsGzip(text) ? Gunzip(text) : base::base64::StdEncoding.DecodeString(text);
    if (!bytes) {
      return bytes.error();
    }
    v.As<reflect::Bytes>() = reflect::Bytes(std::vector<uint8_t>(bytes->begin(), bytes->end()));
    return base::Ok();
  }

  // An empty value where a section is expected (the directory marker of a section without
  // values) is an empty section.
  base::Status DecodeOptional(reflect::Node n, Value v) override {
    if (N(n).isValue && N(n).value.empty() && v.Type().elem->kind == Kind::kRecord) {
      v.Reset();
      v.Emplace();
      return base::Ok();
    }
    return Decoder::DecodeOptional(n, v);
  }

  base::Error Mismatch(reflect::Node n, const TypeInfo& t) override {
    if (N(n).isValue && t.kind == Kind::kList) {
      // A list is read from a level of index keys only.
      return base::Errorf("input data is not a map : %q", N(n).value);  // %#v of a text
    }
    return base::Errorf("kv: cannot decode %s into %s of type %s",
                        N(n).isValue ? "a value" : "a directory", Path().Where(), t.name);
  }

  base::Error Invalid(std::string_view text, const TypeInfo& t, const base::Error& err) {
    return base::Errorf("kv: invalid value %q for %s of type %s: %v", text, Path().Where(), t.name,
                        err);
  }

  // Converts the stored text to the kind of the field and writes it through the type's setters. A
  // value that does not parse or does not fit gives an error with the place in the record.
  base::Status DecodeScalar(reflect::Node n, Value v) override {
    const TypeInfo& t = v.Type();
    void* p = v.Ptr();
    // Only a value can fill a scalar field. A type with its own text form gets a separate message,
    // the others the general mismatch.
    if (!N(n).isValue) {
      if (t.kind == Kind::kText) {
        return base::Errorf("error unmarshaling %v: %v", Path().Text(),
                            "a directory of keys where a value is expected");
      }
      return Mismatch(n, t);
    }
    const std::string& text = N(n).value;
    // An empty text is the zero value of a number or a boolean.
    std::string_view number = text.empty() ? std::string_view("0") : std::string_view(text);
    switch (t.kind) {
      case Kind::kBool: {
        auto b = varsk::parse::ParseBool(text.empty() ? "false" : text);
        if (!b) {
          return Invalid(text, t, b.error());
        }
        t.setBool(p, *b);
        return base::Ok();
      }
      case Kind::kInt: {
        auto i = varsk::parse::ParseInt(number);
        if (!i) {
          return Invalid(text, t, i.error());
        }
        // The parser is not told the width of the field, so a number that parses can still be too
        // large for it; the setter refuses it and that becomes the range error.
        if (!t.setInt(p, *i)) {
          return Invalid(text, t, base::NewError("value out of range"));
        }
        return base::Ok();
      }
      case Kind::kUint: {
        auto u = varsk::parse::ParseUint(number);
        if (!u) {
          return Invalid(text, t, u.error());
        }
        if (!t.setUint(p, *u)) {
          return Invalid(text, t, base::NewError("value out of range"));
        }
        return base::Ok();
      }
      case Kind::kFloat: {
        auto f = varsk::parse::ParseFloat(number);
        if (!f) {
          return Invalid(text, t, f.error());
        }
        t.setFloat(p, *f);
        return base::Ok();
      }
      case Kind::kString:
        t.setString(p, text);
        return base::Ok();
      case Kind::kText:
        // The type's own parser judges the text, and an empty text is passed on to it as it is.
        if (auto status = t.unmarshalText(p, text); !status) {
          return base::Errorf("error unmarshaling %v: %v", text, status.error());
        }
        return base::Ok();
      default:
        return Mismatch(n, t);
    }
  }
};

// The record as flat keys (see kv_source.h).
class Collator {
 public:
  // Walks the record depth first and extends the key at each level. With key "app", a field Name
  // ends at "app/name" and the second item of a list field Items at "app/items/1". The first
  // failure ends the walk.
  base::Status Collate(Value v, const std::string& key) {
    const TypeInfo& t = v.Type();
    void* p = v.Ptr();
    switch (t.kind) {
      case Kind::kText:
        return Leaf(key, t.marshalText(p));
      case Kind::kRecord:
        for (size_t i = 0; i < v.NumFields(); i++) {
          const reflect::FieldInfo& f = v.FieldAt(i);
          // Only exported fields (an upper-case first letter) are stored.
          if (f.name.empty() || f.name[0] < 'A' || f.name[0] > 'Z') {
            continue;
          }
          std::string level = key;
          // An embedded field marked squash adds no level, so its fields land beside those of the
          // record around it.
          if (!f.embedded || !f.squash) {
            // A kv name set on the field wins over its lower-cased name.
            level += "/" + (f.kv.empty() ? base::strings::ToLower(f.name) : std::string(f.kv));
          }
          if (auto status = Collate(v.Field(i), level); !status) {
            return status;
          }
        }
        return base::Ok();
      case Kind::kOptional:
        // An unset optional leaves no trace in the keys.
        if (!v.Has()) {
          return base::Ok();
        }
        // The key with a final slash marks a section that is set, even if none of its fields gives
        // a key. It is written directly and not through Leaf, so it is exempt from the duplicate
        // check. While no key has been collected yet, no marker is written.
        if (!keys_.empty()) {
          keys_[key + "/"] = "";
        }
        return Collate(v.Elem(), key);
      case Kind::kMap: {
        base::Status status = base::Ok();
        v.ForEach([&](std::string_view k, Value e) {
          // The callback returns nothing and so cannot stop the iteration; after the first failure
          // the remaining entries are passed over and that error is kept.
          if (status) {
            status = Collate(e, key + "/" + std::string(k));
          }
        });
        return status;
      }
      case Kind::kList: {
        // A byte list becomes one compressed value. Treated like other lists, it would take a key
        // for each byte.
        if (reflect::IsByteList(t)) {
          const auto& bytes = v.As<reflect::Bytes>();
          auto zipped = gzip::Compress(
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
          if (!zipped) {
            return base::Errorf("error marshaling key %s: %v", key, zipped.error());
          }
          return Leaf(key, std::move(*zipped));
        }
        // Indexes start at 0, in the form Elements reads back. An empty list gives no keys.
        for (size_t i = 0; i < v.Len(); i++) {
          if (auto status = Collate(v.Index(i), key + "/" + std::to_string(i)); !status) {
            return status;
          }
        }
        return base::Ok();
      }
      case Kind::kBool:
        return Leaf(key, t.getBool(p) ? "true" : "false");
      case Kind::kInt:
        return Leaf(key, std::to_string(t.getInt(p)));
      case Kind::kUint:
        return Leaf(key, std::to_string(t.getUint(p)));
      case Kind::kFloat:
        return Leaf(key, base::FormatFloat(t.getFloat(p), 'g', -1, t.bits));
      case Kind::kString:
        return Leaf(key, std::string(t.getString(p)));
      case Kind::kOpaque:
        // A run-time object has nothing to store while unset, and cannot be stored when set.
        if (t.isSet(p)) {
          return base::Errorf("kind %s not supported", "interface");
        }
        return base::Ok();
    }
    return base::Ok();
  }

  const std::map<std::string, std::string>& Keys() const { return keys_; }

 private:
  // Refuses a second value for a key, which can arise when a squashed field shares its name with a
  // field of the outer record; overwriting would lose one of them silently.
  base::Status Leaf(const std::string& key, std::string value) {
    if (keys_.contains(key)) {
      return base::Errorf("key already exists: %s", key);
    }
    keys_[key] = std::move(value);
    return base::Ok();
  }

  std::map<std::string, std::string> keys_;
};

}  // namespace

// Fills the command's configuration record in place and returns the same command; a command
// without a record is an error.
base::Result<varsk::Command*> KvSource::Parse(varsk::Command* command) {
  if (!command->Config) {
    return base::Errorf("command %s has no configuration record", command->Name);
  }
  if (auto status = LoadConfig(*command->Config); !status) {
    return status.error();
  }
  return command;
}

base::Result<std::map<std::string, std::string>> KvSource::ListValuedPairWithPrefix(
    std::string_view key) {
  std::map<std::string, std::string> out;
  auto pairs = Store->List(key);
  if (!pairs) {
    // A prefix that does not exist in the store counts as having no settings, not as a failure.
    if (pairs.error().Is(&clients::kv::kKeyNotFound)) {
      return out;
    }
    return pairs.error();
  }
  for (auto& pair : *pairs) {
    // Pairs without a value are left out. A directory marker kept here would become a value node,
    // and AddPair would then refuse the keys below it.
    if (!pair.Value.empty()) {
      out[std::move(pair.Key)] = std::move(pair.Value);
    }
  }
  return out;
}

base::Status KvSource::LoadConfig(reflect::Value record) {
  auto pairs = ListValuedPairWithPrefix(Prefix);
  if (!pairs) {
    return pairs.error();
  }
  // The decoder works on pointers into this tree, so it has to live until Decode returns.
  KvNode root;
  for (const auto& [key, value] : *pairs) {
    if (auto status = AddPair(root, Prefix, key, value); !status) {
      return status;
    }
  }
  return KvDecoder().Decode(&root, record);
}

// Flattens the whole record before the first write, so a record that cannot be flattened leaves
// the store untouched. A failing Put stops the loop with the earlier keys already written. Keys in
// the store that the record no longer produces are not removed.
base::Status KvSource::StoreConfig(reflect::Value record) {
  Collator collator;
  if (auto status = collator.Collate(record, Prefix); !status) {
    return status;
  }
  for (const auto& [key, value] : collator.Keys()) {
    // A key ending in a slash is a section marker and is put as a directory with no value. Sorting
    // places "app/log/" ahead of "app/log/level", so the directory is put before its contents.
    bool dir = key.ends_with("/");
    if (auto status = Store->Put(key, dir ? "" : value, clients::kv::WriteOptions{.IsDir = dir});
        !status) {
      return status;
    }
  }
  return base::Ok();
}

// Collects the leaves below a key into out, which is added to and not cleared. A key whose listing
// is empty or not found is read as a leaf.
base::Status KvSource::ListRecursive(std::string_view key,
                                     std::map<std::string, std::string>& out) {
  auto pairs = Store->List(key);
  if (!pairs && !pairs.error().Is(&clients::kv::kKeyNotFound)) {
    return pairs.error();
  }
  // Most stores answer the listing of a leaf with "not found": a leaf is read itself.
  if (!pairs || pairs->empty()) {
    auto pair = Store->Get(key);
    if (pair) {
      out[std::string(key)] = pair->Value;
    } else if (!pair.error().Is(&clients::kv::kKeyNotFound)) {
      return pair.error();
    }
    return base::Ok();
  }
  for (const auto& pair : *pairs) {
    // A listing may contain the key itself, and descending into that again would never end.
    if (pair.Key != key) {
      if (auto status = ListRecursive(pair.Key, out); !status) {
        return status;
      }
    }
  }
  return base::Ok();
}

}  // namespace molven
