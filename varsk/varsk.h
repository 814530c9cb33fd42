// The flag library: command-line arguments into a filled configuration record, with no code
// per option. Flags come from the record's field descriptors (the `description`, `long` and
// `short` tags); an optional section is a switch that, turned on, takes its content from the
// command's default-pointers record. A program describes one root command and its
// sub-commands; the first argument picks one. The command line (pkg/cmd) and the configuration
// merger molven use it.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/base/error.h"
#include "platform/reflect/reflect.h"
#include "varsk/flagset/flagset.h"
#include "varsk/parse/parse.h"

namespace varsk {

using parse::Parser;
using parse::ParserTable;

// A field whose value type has no parser: the load fills every other flag and then returns it.
extern const base::ErrorIdentity kParserNotFound;
extern const base::Error ErrParserNotFound;  // "parser not found or custom parser missing"

// A help request (-h, --help): the help is printed and this is returned.
using flagset::ErrHelp;
using flagset::kHelp;

struct Command {
  std::string Name;  // the word that selects the command; lower case
  std::string Description;
  // The record the command's options fill, in place.
  std::optional<reflect::Value> Config;
  // A record of the same type holding, for every optional section, the content the section
  // gets when it is switched on. Absent: sections are switched on empty.
  std::optional<reflect::Value> DefaultPointersConfig;
  std::function<base::Status()> Run;
  std::map<std::string, std::string> Metadata;
  // Left out of the root command's list; asking for its help fails.
  bool HideHelp = false;
};

// A source of configuration: loads into the command's Config and gives the command back. The
// flag library is one; molven's TOML and key-value sources are the others.
class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<Command*> Parse(Command* command) = 0;
};

// One process invocation: the command tree, the arguments and the custom parsers.
class Varsk final : public Source {
 public:
  // `args` are the process arguments without the program name. Commands are the caller's and
  // must outlive the instance.
  Varsk(Command* root, std::vector<std::string> args);

  void AddCommand(Command* command);
  // Registers (or replaces) the parser of a value type.
  void AddParser(std::type_index type, std::shared_ptr<Parser> parser);
  template <class T>
  void AddParser(std::shared_ptr<Parser> parser) {
    AddParser(typeid(T), std::move(parser));
  }

  // The command the arguments select, chosen once: a first argument that is not empty and does
  // not begin with "-" names it (lower-cased), else the root command. "command %s not found".
  base::Result<Command*> GetCommand();
  // Loads the arguments after the command word (all of them while no command has been chosen)
  // into `command`'s Config.
  base::Result<Command*> Parse(Command* command) override;
  // GetCommand, Parse, then the command's Run; the first error is returned.
  base::Status Run();

  // Where help and parse errors are printed; standard output by default.
  void SetOutput(std::ostream& out) { out_ = &out; }

 private:
  Command* calledCommand_ = nullptr;
  std::vector<Command*> commands_;
  std::vector<std::string> args_;
  std::vector<std::string> commandArgs_;
  ParserTable customParsers_;
  std::ostream* out_;
};

std::unique_ptr<Varsk> New(Command* root, std::vector<std::string> args);

// The tables of one load.
struct FlagEntry {
  const reflect::FieldInfo* field;
  const reflect::TypeInfo* type;  // the field's type; bool for a section switch
};
// Flag name -> field.
using FlagTable = std::map<std::string, FlagEntry>;

// Flag name -> default: for a field, the field itself inside Config (or inside the section's
// default content when Config has no such section); for a section, the content it takes when
// switched on, its own sub-sections cleared.
class DefaultTable {
 public:
  struct Entry {
    reflect::Value value;
    bool section;
  };
  const Entry* Find(std::string_view name) const;

 private:
  friend class DefaultsBuilder;
  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<std::shared_ptr<void>> owned_;
};

// The flags of a record type: described fields named by their path ("docker.tls.ca"); an
// embedded record adds its fields under the current name. Errors: "field %s is an unexported
// field", "tag already exists: %s".
base::Result<FlagTable> GetFlagTable(const reflect::TypeInfo& record);
// Errors: "parameters defaultValue and defaultPointersValue must be the same struct.
// defaultValue type: %s is not defaultPointersValue type: %s".
base::Result<DefaultTable> GetDefaultTable(reflect::Value config,
                                           std::optional<reflect::Value> defaultPointers);

// The load pipeline: parse `args` with the flags of the command's Config and write what they
// set into it. A parse error prints "Error here : " with the error and the help; a help request
// prints the help. Both are returned.
base::Status LoadWithCommand(Command& command, const std::vector<std::string>& args,
                             const ParserTable& customParsers,
                             const std::vector<Command*>& commands, std::ostream& out);
// The pipeline with a command of its own, named after the program, and no sub-commands.
base::Status LoadWithParsers(reflect::Value config, std::optional<reflect::Value> defaultPointers,
                             const std::vector<std::string>& args, const ParserTable& customParsers,
                             std::ostream& out);

// The names of the boolean flags of a record: the boolean fields and the section switches.
base::Result<std::vector<std::string>> GetBoolFlags(reflect::Value config);

// The help of `command` (the program's own name when null); the root command lists the visible
// sub-commands. A command with HideHelp fails with "command %s not found".
base::Status PrintHelpWithCommand(const FlagTable& flags, const DefaultTable& defaults,
                                  const ParserTable& parsers, const Command* command,
                                  const std::vector<Command*>& commands, std::ostream& out);
// "Error here : <err>" (not for a help request), then the help; returns `err`, or the help's
// own error.
base::Status PrintErrorWithCommand(const base::Error& err, const FlagTable& flags,
                                   const DefaultTable& defaults, const ParserTable& parsers,
                                   const Command* command, const std::vector<Command*>& commands,
                                   std::ostream& out);

}  // namespace varsk
