// The load pipeline: the flag and default tables of a record, parsing, and writing the parsed
// values into the record through the decode walker.
#include <cerrno>
#include <iostream>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/reflect/decode.h"
#include "varsk/varsk.h"

namespace varsk {

// Returned at the very end of LoadWithCommand, when the flags that do have a parser are already
// written into the record.
const base::ErrorIdentity kParserNotFound{"parser not found"};
const base::Error ErrParserNotFound("parser not found or custom parser missing", &kParserNotFound);

namespace {

using reflect::Kind;
using reflect::TypeInfo;
using reflect::Value;

// A section is an optional record. It can be absent, which is what lets a boolean flag of the same
// name switch it on.
bool IsSection(const TypeInfo& t) {
  return t.kind == Kind::kOptional && t.elem->kind == Kind::kRecord;
}

std::string Join(const std::string& name, const std::string& part) {
  return name.empty() ? part : name + "." + part;
}

// Walks the types depth first, without looking at values. An embedded record adds no name part, so
// its fields appear at the level of its parent. A field without a description is left out together
// with everything below it.
base::Status CollectFlags(const TypeInfo& t, const std::string& name, FlagTable& table) {
  if (IsSection(t)) {
    if (!name.empty()) {
      // The field loop below has already stored the entry with the section's own type. Replacing
      // the type with bool makes the flag use the boolean parser, while entry.field still supplies
      // the description and shorthand.
      table[name].type = &reflect::TypeOf<bool>();
    }
    return CollectFlags(*t.elem, name, table);
  }
  if (t.kind != Kind::kRecord) {
    return base::Ok();
  }
  for (const auto& f : t.fields) {
    if (f.embedded) {
      if (auto status = CollectFlags(f.Type(), name, table); !status) {
        return status;
      }
      continue;
    }
    if (f.description.empty()) {
      continue;
    }
    // Checked after the description, so a lower-case field is an error just when it is described
    // as a flag.
    if (f.name.empty() || f.name[0] < 'A' || f.name[0] > 'Z') {
      return base::Errorf("field %s is an unexported field", f.name);
    }
    std::string full = Join(name, reflect::FlagName(f));
    // Two embedded records can bring the same name to one level, which the table could not hold
    // twice.
    if (table.contains(full)) {
      return base::Errorf("tag already exists: %s", full);
    }
    table[full] = {&f, &f.Type()};
    if (auto status = CollectFlags(f.Type(), full, table); !status) {
      return status;
    }
  }
  return base::Ok();
}

// Args are case-insensitive in their flag names only: "--Name=Value" -> "--name=Value",
// "-Xvalue" -> "-xvalue"; words of their own are values and stay as written.
std::string ArgToLower(const std::string& arg) {
  // Has to come before the test for "-", which would lower just the two dashes of a long flag.
  if (arg.starts_with("--")) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      return base::strings::ToLower(arg);
    }
    return base::strings::ToLower(std::string_view(arg).substr(0, eq)) + arg.substr(eq);
  }
  if (arg.starts_with("-")) {
    // A lone "-" is one character long, and arg.substr(2) would throw on it.
    size_t n = std::min<size_t>(2, arg.size());
    return base::strings::ToLower(std::string_view(arg).substr(0, n)) + arg.substr(n);
  }
  return arg;
}

const Parser* FindParser(const ParserTable& parsers, const TypeInfo& t) {
  auto it = parsers.find(std::type_index(*t.cpp));
  return it == parsers.end() ? nullptr : it->second.get();
}

// The values the arguments set, as a tree of flag-name parts: "docker.tls.ca" is the node "ca"
// below "tls" below "docker". A node may hold a value and have children (a switched-on section
// with flags inside it).
struct FlagNode {
  // Points to a parser owned by the FlagSet. Null when no argument named this exact path, as for
  // "docker" when just "docker.tls.ca" was given.
  const Parser* value = nullptr;
  std::map<std::string, FlagNode, std::less<>> children;
};

// The record filling as a decode: the walk meets each flag's field by name; a section is
// replaced by its default content when its switch is on, or when a flag inside it is set while
// it is absent, and then walked for the flags inside it; a switch set to false changes nothing.
class FlagDecoder final : public reflect::Decoder {
 public:
  explicit FlagDecoder(const DefaultTable& defaults)
      : Decoder(reflect::Naming::kFlag), defaults_(defaults) {}

 private:
  static const FlagNode& N(reflect::Node n) { return *static_cast<const FlagNode*>(n); }

  reflect::Shape ShapeOf(reflect::Node n) const override {
    // A node with both a value and children reports a table; DecodeValue looks at both parts
    // itself.
    return N(n).children.empty() ? reflect::Shape::kScalar : reflect::Shape::kTable;
  }

  base::Status ForEachEntry(reflect::Node table, const EntryFn& fn) override {
    for (const auto& [key, child] : N(table).children) {
      if (auto status = fn(key, &child); !status) {
        return status;
      }
    }
    return base::Ok();
  }

  // For "--docker.tls.ca=x" with docker absent, the node "docker" has no value but has children,
  // so the default content is copied in and DecodeRecord goes on to "tls", where the same happens
  // if that is an absent section, and then to "ca", where the value is stored.
  base::Status DecodeValue(reflect::Node n, Value v) override {
    const FlagNode& node = N(n);
    if (IsSection(v.Type())) {
      bool on = node.value != nullptr && node.value->IsBoolFlag() &&
                std::any_cast<bool>(node.value->Get());
      // A switch that is on replaces even a present section with its default. Flags inside a
      // present section, given without the switch, change that section and keep the rest of it.
      if (on || (!v.Has() && !node.children.empty())) {
        // The lookup works because the walk's path has the same dotted form as the names in the
        // default table.
        const DefaultTable::Entry* entry = defaults_.Find(Path().Text());
        if (entry == nullptr || !entry->section) {
          return base::Errorf("flag %s default value not provided", Path().Text());
        }
        reflect::Copy(v, entry->value);
      }
      if (v.Has() && !node.children.empty()) {
        return DecodeRecord(n, v.Elem());
      }
      return base::Ok();
    }
    if (node.value != nullptr) {
      // StoreTo writes through a bare pointer, so the types must be known to match first.
      if (node.value->FieldType() != std::type_index(*v.Type().cpp)) {
        return base::Errorf("%s is not settable", v.Type().name);
      }
      node.value->StoreTo(v.Ptr());
    }
    // The record's own value is stored before its children are walked, so flags inside it win over
    // a value given for the whole.
    if (!node.children.empty() && v.GetKind() == Kind::kRecord) {
      return DecodeRecord(n, v);
    }
    return base::Ok();
  }

  // Only records and sections have children, and DecodeValue handles both.
  base::Status Elements(reflect::Node n, Value list, std::vector<reflect::Node>&) override {
    return Mismatch(n, list.Type());
  }
  base::Status DecodeScalar(reflect::Node n, Value v) override { return Mismatch(n, v.Type()); }
  base::Status DecodeBytes(reflect::Node n, Value v) override { return Mismatch(n, v.Type()); }
  base::Error Mismatch(reflect::Node, const TypeInfo& t) override {
    return base::Errorf("flag %s cannot set a value of type %s", Path().Text(), t.name);
  }

  const DefaultTable& defaults_;
};

// Keeps the flag set next to the tree, because the tree's nodes point to parsers that the flag set
// owns. Both have to live until decoding ends.
struct Parsed {
  flagset::FlagSet flags;
  FlagNode values;
  bool parserMissing = false;
};

base::Status ParseArgs(const FlagTable& table, const ParserTable& parsers,
                       const std::vector<std::string>& args, Parsed& parsed) {
  for (const auto& [name, entry] : table) {
    const Parser* parser = FindParser(parsers, *entry.type);
    if (parser == nullptr) {
      // Not an error yet: the other flags are still parsed and written. Naming this one in the
      // arguments fails as an unknown flag, since it is not added.
      parsed.parserMissing = true;
      continue;
    }
    char shorthand = entry.field->shortName;
    auto status =
        parsed.flags.Add(name, shorthand, std::string(entry.field->description), parser->Clone());
    if (!status) {
      return status;
    }
  }
  std::vector<std::string> lowered;
  lowered.reserve(args.size());
  for (const auto& arg : args) {
    lowered.push_back(ArgToLower(arg));
  }
  if (auto status = parsed.flags.Parse(lowered); !status) {
    return status;
  }
  // Taking just the changed flags leaves the record's present values alone wherever no argument
  // was given.
  for (const auto& name : parsed.flags.Changed()) {
    FlagNode* node = &parsed.values;
    // "docker.tls.ca" takes three steps, creating nodes that do not exist yet, and the value goes
    // on the last one.
    for (const auto& part : base::strings::Split(name, ".")) {
      node = &node->children[part];
    }
    node->value = parsed.flags.Lookup(name);
  }
  return base::Ok();
}

}  // namespace

const DefaultTable::Entry* DefaultTable::Find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

// Walks Config and the default-pointers record side by side (see DefaultTable).
class DefaultsBuilder {
 public:
  explicit DefaultsBuilder(DefaultTable& table) : table_(table) {}

  // `config` supplies the defaults of plain flags and `defaults` the content a section switch
  // turns on. Both must have the same type, since their fields are paired by index.
  void Walk(Value config, Value defaults, const std::string& name) {
    const TypeInfo& t = config.Type();
    if (IsSection(t)) {
      Value content = defaults;
      if (defaults.Has()) {
        if (!name.empty()) {
          table_.entries_.insert_or_assign(name,
                                           DefaultTable::Entry{WithoutSubSections(defaults), true});
        }
      } else {
        // With no content given for this section, its default is a new zero record; Emplace makes
        // it present so that its fields can be walked.
        content = Own(t);
        content.Emplace();
        if (!name.empty()) {
          table_.entries_.insert_or_assign(name, DefaultTable::Entry{content, true});
        }
      }
      // If the configuration lacks the section, its inner flags take their defaults from the
      // content that switching it on would bring.
      Walk(config.Has() ? config.Elem() : content.Elem(), content.Elem(), name);
      return;
    }
    if (t.kind != Kind::kRecord) {
      return;
    }
    for (size_t i = 0; i < t.fields.size(); i++) {
      const auto& f = t.fields[i];
      if (f.embedded) {
        Walk(config.Field(i), defaults.Field(i), name);
        continue;
      }
      if (f.description.empty()) {
        continue;
      }
      // Names must be built as in CollectFlags, or the help and the decoder would not find their
      // entries.
      std::string full = Join(name, reflect::FlagName(f));
      // A section's entry is made by the recursive call below, which also marks it as a section.
      if (!IsSection(f.Type())) {
        table_.entries_.insert_or_assign(full, DefaultTable::Entry{config.Field(i), false});
      }
      Walk(config.Field(i), defaults.Field(i), full);
    }
  }

  // A new zero value that lives as long as the table.
  Value Own(const TypeInfo& t) {
    table_.owned_.push_back(t.make());
    // The Value points to the object itself and not to its slot in owned_, so it stays good when
    // that vector grows.
    return Value(t, table_.owned_.back().get());
  }

 private:
  // A copy of a present section in which every section below it (promoted ones included) is
  // absent: switching a section on does not switch on its sub-sections.
  Value WithoutSubSections(Value section) {
    Value copy = Own(section.Type());
    // The sub-sections are reset in a copy, because Walk still needs them in the original to
    // record their own defaults.
    reflect::Copy(copy, section);
    Value record = copy.Elem();
    for (const auto& pf : reflect::PromotedFields(record.Type(), reflect::Naming::kGo)) {
      Value field = pf.Get(record);
      if (IsSection(field.Type())) {
        field.Reset();
      }
    }
    return copy;
  }

  DefaultTable& table_;
};

base::Result<FlagTable> GetFlagTable(const TypeInfo& record) {
  FlagTable table;
  if (auto status = CollectFlags(record, "", table); !status) {
    return status.error();
  }
  return table;
}

base::Result<DefaultTable> GetDefaultTable(Value config, std::optional<Value> defaultPointers) {
  DefaultTable table;
  DefaultsBuilder builder(table);
  if (!defaultPointers) {
    // Without default pointers, a zero record takes their place: its sections are absent, so each
    // gets zero content as its default.
    defaultPointers = builder.Own(config.Type());
  }
  // Compares the addresses of the type descriptions. This must come before Walk, which relies on
  // equal field lists.
  if (&config.Type() != &defaultPointers->Type()) {
    return base::Errorf(
        "parameters defaultValue and defaultPointersValue must be the same struct. defaultValue "
        "type: *%s is not defaultPointersValue type: *%s",
        config.Type().name, defaultPointers->Type().name);
  }
  builder.Walk(config, *defaultPointers, "");
  return table;
}

// Builds both tables before parsing, since the help printed for a parse error needs them. Such an
// error leaves the record unchanged, as values are written by the decoder afterwards; a decoder
// error is returned without printing help.
base::Status LoadWithCommand(Command& command, const std::vector<std::string>& args,
                             const ParserTable& customParsers,
                             const std::vector<Command*>& commands, std::ostream& out) {
  if (!command.Config || command.Config->GetKind() != Kind::kRecord) {
    return base::Errorf("command %s has no configuration record", command.Name);
  }
  auto parsers = parse::LoadParsers(customParsers);
  if (!parsers) {
    return parsers.error();
  }
  auto flags = GetFlagTable(command.Config->Type());
  if (!flags) {
    return flags.error();
  }
  auto defaults = GetDefaultTable(*command.Config, command.DefaultPointersConfig);
  if (!defaults) {
    return defaults.error();
  }
  Parsed parsed;
  if (auto status = ParseArgs(*flags, *parsers, args, parsed); !status) {
    return PrintErrorWithCommand(status.error(), *flags, *defaults, *parsers, &command, commands,
                                 out);
  }
  FlagDecoder decoder(*defaults);
  if (auto status = decoder.Decode(&parsed.values, *command.Config); !status) {
    return status;
  }
  // Comes last, so the caller gets this error with the other flags already applied.
  if (parsed.parserMissing) {
    return ErrParserNotFound;
  }
  return base::Ok();
}

base::Status LoadWithParsers(Value config, std::optional<Value> defaultPointers,
                             const std::vector<std::string>& args, const ParserTable& customParsers,
                             std::ostream& out) {
  Command command;
  command.Name = program_invocation_short_name;
  command.Config = config;
  command.DefaultPointersConfig = defaultPointers;
  // The empty command list means that the help shows no sub-commands.
  return LoadWithCommand(command, args, customParsers, {}, out);
}

base::Result<std::vector<std::string>> GetBoolFlags(Value config) {
  auto flags = GetFlagTable(config.Type());
  if (!flags) {
    return flags.error();
  }
  std::vector<std::string> names;
  for (const auto& [name, entry] : *flags) {
    // CollectFlags gives section switches the type bool, so they are listed along with the plain
    // boolean fields.
    if (entry.type->kind == Kind::kBool) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace varsk
