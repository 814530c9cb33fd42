/*
 * Turns an argument list into Set calls on the parsers that hold the flags' values. Add fills a
 * map by name and a second one by shorthand that points into the first; Parse then sends each
 * argument to ParseLong, to ParseShorts or to the plain arguments. Both flag paths end in Set,
 * which also notes the first use of a flag. Flags have to be added before Parse meets them, and
 * parsing stops at the first error, keeping what was set before it.
 */
#include "varsk/flagset/flagset.h"

#include "platform/base/fmt.h"

namespace varsk::flagset {

const base::ErrorIdentity kHelp{"help requested"};
const base::Error ErrHelp("help requested", &kHelp);

base::Status FlagSet::Add(std::string name, char shorthand, std::string usage,
                          std::unique_ptr<parse::Parser> value) {
  // Both checks come before the insertion, so a refused Add leaves the set as it was.
  if (flags_.contains(name)) {
    return base::Errorf("flag --%s is defined twice", name);
  }
  if (shorthand != 0) {
    if (auto it = shorthands_.find(shorthand); it != shorthands_.end()) {
      return base::Errorf("flag shorthand -%c of --%s is already used by --%s", shorthand, name,
                          it->second->name);
    }
  }
  std::string key = name;
  // shorthands_ keeps the address of this element, which stays valid as more flags are added
  // because std::map does not move its elements.
  Flag& flag = flags_[std::move(key)];
  flag.name = std::move(name);
  flag.usage = std::move(usage);
  flag.value = std::move(value);
  if (shorthand != 0) {
    shorthands_[shorthand] = &flag;
  }
  return base::Ok();
}

parse::Parser* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.value.get();
}

base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size();) {
    // i already points past this argument, which lets ParseShorts take the following word as a
    // value and advance i over it.
    const std::string& arg = args[i++];
    // An empty argument and a lone "-" are plain arguments too.
    if (arg.size() < 2 || arg[0] != '-') {
      args_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    auto status = arg[1] == '-' ? ParseLong(arg) : ParseShorts(arg, args, i);
    if (!status) {
      return status;
    }
  }
  return base::Ok();
}

base::Status FlagSet::ParseLong(const std::string& arg) {
  std::string_view name = std::string_view(arg).substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return base::Errorf("bad flag syntax: %s", arg);
  }
  std::string_view value;
  // The first "=" splits, so "--loglevel=a=b" sets "a=b".
  size_t eq = name.find('=');
  bool hasValue = eq != std::string_view::npos;
  if (hasValue) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help") {
      return ErrHelp;
    }
    return base::Errorf("unknown flag: --%s", name);
  }
  Flag& flag = it->second;
  if (hasValue) {
    return Set(flag, value, arg);
  }
  if (flag.value->IsBoolFlag()) {
    return Set(flag, "true", arg);
  }
  // A long flag does not take the next word: "--loglevel DEBUG" fails here.
  return base::Errorf("flag needs an argument: %s", arg);
}

base::Status FlagSet::ParseShorts(const std::string& arg, const std::vector<std::string>& args,
                                  size_t& next) {
  std::string_view shorthands = std::string_view(arg).substr(1);
  // For "-dlINFO", the boolean d is set to true and dropped, then l takes the remaining "INFO" as
  // its value.
  while (!shorthands.empty()) {
    char c = shorthands[0];
    auto it = shorthands_.find(c);
    if (it == shorthands_.end()) {
      if (c == 'h') {
        return ErrHelp;
      }
      return base::Errorf("unknown shorthand flag: %q in -%s", c, shorthands);
    }
    Flag& flag = *it->second;
    std::string_view rest = shorthands.substr(1);
    std::string written = std::string("-") + c;
    // Tested before the boolean case, so that "-d=false" passes "false" instead of setting d to
    // true.
    if (!rest.empty() && rest[0] == '=') {
      return Set(flag, rest.substr(1), written);
    }
    if (flag.value->IsBoolFlag()) {
      if (auto status = Set(flag, "true", written); !status) {
        return status;
      }
      shorthands = rest;
      continue;
    }
    if (!rest.empty()) {
      return Set(flag, rest, written);
    }
    if (next < args.size()) {
      return Set(flag, args[next++], written);
    }
    return base::Errorf("flag needs an argument: %q in -%s", c, shorthands);
  }
  return base::Ok();
}

base::Status FlagSet::Set(Flag& flag, std::string_view value, std::string_view arg) {
  if (auto status = flag.value->Set(value); !status) {
    return base::Errorf("invalid argument %q for %s: %v", value, arg, status.error());
  }
  // Reached after a successful Set, so a refused value does not mark the flag, and a repeated flag
  // is listed once.
  if (!flag.changed) {
    flag.changed = true;
    changed_.push_back(flag.name);
  }
  return base::Ok();
}

}  // namespace varsk::flagset
