// The generated help: the command, its sub-commands for the root, and the flag table with each
// flag's default.
#include <cerrno>
#include <iostream>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/base/tabwriter.h"
#include "varsk/varsk.h"

namespace varsk {

namespace {

// Compared with string_view sizes, so it counts bytes.
constexpr size_t kDescriptionWidth = 80;

// Cuts a description into rows of at most 80 characters, at the last blank that allows it.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> pieces;
  while (text.size() > kDescriptionWidth) {
    // The blank is sought within the first 80 bytes. With the last one at index 75, the row gets
    // 75 bytes and the rest starts after the blank. Without a usable blank the cut falls at 80,
    // even inside a word, so each round shortens the text and the loop ends.
    size_t cut = text.substr(0, kDescriptionWidth).rfind(' ');
    if (cut == std::string_view::npos || cut == 0) {
      cut = kDescriptionWidth;
    }
    pieces.emplace_back(base::strings::TrimSpace(text.substr(0, cut)));
    text = base::strings::TrimSpace(text.substr(cut));
  }
  // This runs for an empty description too, so the caller can rely on pieces[0].
  pieces.emplace_back(text);
  return pieces;
}

// Formats a flag's default by loading it into the parser and printing it back. This overwrites the
// parser's value; ParseArgs in the load pipeline works on clones, so parsed flags are not
// affected. Flags without a default, or whose parser is for another type, get an empty cell.
std::string DefaultCell(const FlagEntry& /*entry*/, const DefaultTable& defaults, Parser& parser,
                        const std::string& name) {
  const DefaultTable::Entry* d = defaults.Find(name);
  // A section switch shows none: its default is the section's content, not a boolean.
  if (d == nullptr || d->section || parser.FieldType() != std::type_index(*d->value.Type().cpp)) {
    return "";
  }
  parser.LoadFrom(d->value.Ptr());
  std::string text = parser.String();
  return text.empty() ? "" : base::Sprintf("(default \"%s\")", text);
}

}  // namespace

// Collects the whole text before writing, so a hidden command returns its error with nothing
// printed. A null command is allowed: the program's short name then stands in for its name.
base::Status PrintHelpWithCommand(const FlagTable& flags, const DefaultTable& defaults,
                                  const ParserTable& parsers, const Command* command,
                                  const std::vector<Command*>& commands, std::ostream& out) {
  if (command != nullptr && command->HideHelp) {
    return base::Errorf("command %s not found", command->Name);
  }
  std::string name = command != nullptr ? command->Name : program_invocation_short_name;
  std::string text;
  if (command != nullptr && !command->Description.empty()) {
    text += command->Description + "\n\n";
  }
  text += "Usage: " + name + " [flags] <command> [<arguments>]\n\n";
  text += "Use \"" + name + " <command> --help\" for help on any command.\n";
  // The map sorts the sub-commands by name. They are listed just when the command is the first in
  // `commands`, the place of the root.
  std::map<std::string, std::string> subCommands;
  if (command != nullptr && commands.size() > 1 && commands[0] == command) {
    for (size_t i = 1; i < commands.size(); i++) {
      if (!commands[i]->HideHelp) {
        subCommands.emplace(commands[i]->Name, commands[i]->Description);
      }
    }
  }
  if (!subCommands.empty()) {
    text += "\nCommands:\n";
    for (const auto& [sub, description] : subCommands) {
      text += base::Sprintf("\t%-50s %s\n", sub, description);
    }
  }
  text += "\n";
  text += "Flag's usage: " + name +
          " [--flag=flag_argument] [-f[flag_argument]] ...     set flag_argument to flag(s)\n";
  text += "          or: " + name +
          " [--flag[=true|false| ]] [-f[true|false| ]] ...     set true/false to boolean flag(s)\n";
  text += "\nFlags:\n";

  base::tabwriter::Writer table(0, 4, 1, ' ');
  for (const auto& [flag, entry] : flags) {
    auto it = parsers.find(std::type_index(*entry.type->cpp));
    // A flag without a parser cannot be set, so it gets no row.
    if (it == parsers.end()) {
      continue;
    }
    std::string shortCell =
        entry.field->shortName != 0 ? std::string("-") + entry.field->shortName + "," : "";
    auto pieces = Split(entry.field->description);
    table.Write(shortCell + "\t--" + flag + "\t" + pieces[0] + "\t" +
                DefaultCell(entry, defaults, *it->second, flag) + "\n");
    // Further rows leave the first two cells empty, which puts their text under the description
    // column.
    for (size_t i = 1; i < pieces.size(); i++) {
      table.Write("\t\t" + pieces[i] + "\t\n");
    }
  }
  // Written by hand because FlagSet answers -h and --help without such a flag being defined.
  table.Write("-h,\t--help\tPrint Help (this message) and exit\t\n");
  text += table.Flush();
  out << text;
  out.flush();
  return base::Ok();
}

// Prints the help after any error, and returns the original error even when printing went well, so
// the caller can still tell a help request from a failure. If the help itself fails, that error is
// returned instead.
base::Status PrintErrorWithCommand(const base::Error& err, const FlagTable& flags,
                                   const DefaultTable& defaults, const ParserTable& parsers,
                                   const Command* command, const std::vector<Command*>& commands,
                                   std::ostream& out) {
  if (!err.Is(&kHelp)) {
    out << "Error here : " << err.Message() << "\n";
  }
  if (auto status = PrintHelpWithCommand(flags, defaults, parsers, command, commands, out);
      !status) {
    return status;
  }
  return err;
}

}  // namespace varsk
