// The command-line parser under the flag library: named flags with optional one-letter
// shorthands, each holding an option value of varsk::parse. POSIX-style forms: --name=value,
// --name alone for booleans, -x value, -xvalue, -x=value, runs of boolean shorthands (-dv),
// "--" ending the flags; other arguments may stand anywhere and are kept apart.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "varsk/parse/parse.h"

namespace varsk::flagset {

// "-h" or "--help" given while no flag of that name is defined.
extern const base::ErrorIdentity kHelp;
extern const base::Error ErrHelp;  // "help requested"

class FlagSet {
 public:
  // Defines a flag holding `value`. `shorthand` is 0 or the one-letter alias. A name or
  // shorthand defined twice is a programming error of the caller and fails.
  base::Status Add(std::string name, char shorthand, std::string usage,
                   std::unique_ptr<parse::Parser> value);

  // Parses `args`. Errors: "unknown flag: --%s", "unknown shorthand flag: %q in -%s",
  // "flag needs an argument: %s" (a long flag that is not boolean, given without "="),
  // "flag needs an argument: %q in -%s", "bad flag syntax: %s", "invalid argument %q for %s: %v"
  // (a value the flag's Set refuses), and ErrHelp. Each occurrence calls Set once.
  base::Status Parse(const std::vector<std::string>& args);

  // The value of a defined flag, or null.
  parse::Parser* Lookup(std::string_view name) const;
  // The names of the flags that the arguments set, in the order first set.
  const std::vector<std::string>& Changed() const { return changed_; }
  // The arguments that are not flags, in order.
  const std::vector<std::string>& Args() const { return args_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::unique_ptr<parse::Parser> value;
    bool changed = false;
  };

  base::Status ParseLong(const std::string& arg);
  base::Status ParseShorts(const std::string& arg, const std::vector<std::string>& args,
                           size_t& next);
  base::Status Set(Flag& flag, std::string_view value, std::string_view arg);

  std::map<std::string, Flag, std::less<>> flags_;
  std::map<char, Flag*> shorthands_;
  std::vector<std::string> changed_;
  std::vector<std::string> args_;
};

}  // namespace varsk::flagset
