/*
 * Finds a TOML file among a list of places and writes it into the command's record. FindFile
 * expands and normalizes each place. TomlSource::Parse then decodes the text, switches on the
 * sections whose tables it names through generated command-line flags, and decodes again when
 * tables hold values. The second pass is needed because switching a section on overwrites it with
 * its defaults. fullPath_ keeps the outcome of the latest search.
 */
#include "molven/toml_source.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>

#include "platform/base/file.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/reflect/toml.h"

namespace molven {

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// $NAME and ${NAME} replaced by the variable's value (empty when unset); a "$" that starts no
// name stays.
std::string ExpandEnv(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '$' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    std::string name;
    size_t end;
    if (s[i + 1] == '{') {
      end = s.find('}', i + 2);
      if (end == std::string_view::npos) {
        out.push_back(s[i]);
        continue;
      }
      name = std::string(s.substr(i + 2, end - i - 2));
    } else {
      end = i + 1;
      while (end < s.size() && IsNameChar(s[end])) {
        end++;
      }
      if (end == i + 1) {
        out.push_back(s[i]);
        continue;
      }
      name = std::string(s.substr(i + 1, end - i - 1));
      // Steps back onto the last name character, since the loop's own i++ moves past it: for
      // $AB/c, end goes from 3 to 2 and copying resumes at the slash.
      end--;
    }
    if (const char* value = std::getenv(name.c_str()); value != nullptr) {
      out += value;
    }
    i = end;
  }
  return out;
}

bool IsFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, and whatever exists and is not a directory counts as a file.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string FindFile(const std::string& name, const std::vector<std::string>& dirNFullPath) {
  for (const auto& entry : dirNFullPath) {
    if (entry.empty()) {
      continue;
    }
    std::error_code ec;
    // lexically_normal works on the text alone: /a/../b becomes /b even when /a is a symbolic
    // link.
    auto path = std::filesystem::absolute(ExpandEnv(entry), ec).lexically_normal();
    if (ec) {
      continue;
    }
    if (IsFile(path.string())) {
      return path.string();
    }
    std::string inside = (path / (name + ".toml")).string();
    if (IsFile(inside)) {
      return inside;
    }
  }
  return "";
}

TomlSource::TomlSource(std::string filename, std::vector<std::string> dirNFullPath)
    : filename_(std::move(filename)), dirNFullPath_(std::move(dirNFullPath)) {}

std::unique_ptr<TomlSource> NewTomlSource(std::string filename,
                                          std::vector<std::string> dirNFullPath) {
  return std::make_unique<TomlSource>(std::move(filename), std::move(dirNFullPath));
}

base::Result<varsk::Command*> TomlSource::Parse(varsk::Command* command) {
  fullPath_ = FindFile(filename_, dirNFullPath_);
  // Paths found are absolute, so only the empty result is this short. The check comes before the
  // one on Config, so a command without a record still succeeds when there is no file.
  if (fullPath_.size() < 2) {
    return command;
  }
  if (!command->Config) {
    return base::Errorf("command %s has no configuration record", command->Name);
  }
  reflect::Value config = *command->Config;
  auto text = base::ReadFile(fullPath_);
  if (!text) {
    return text.error();
  }
  if (auto status = reflect::UnmarshalTOML(*text, config); !status) {
    return status.error();
  }
  auto boolFlags = varsk::GetBoolFlags(config);
  if (!boolFlags) {
    return boolFlags.error();
  }
  auto keys = reflect::TOMLKeys(*text);
  if (!keys) {
    return keys.error();
  }
  // Every table of the file that names a section switches it on: the section takes its default
  // content, and a second decode lays the file's values inside it over those defaults.
  std::set<std::string> switches(boolFlags->begin(), boolFlags->end());
  std::vector<std::string> args;
  bool valuesBelowTables = false;
  for (size_t i = 0; i < keys->size(); i++) {
    const auto& key = (*keys)[i];
    if (key.type != "table") {
      continue;
    }
    std::string name = base::strings::ToLower(key.name);
    if (switches.contains(name)) {
      // For [Docker] this yields --docker, the form that resets the section to its defaults.
      args.push_back("--" + name);
    }
    for (size_t j = i + 1; j < keys->size() && !valuesBelowTables; j++) {
      // The dot keeps a name like dockerx from counting as inside docker. With [docker] alone this
      // stays false and the second decode is skipped.
      valuesBelowTables = (*keys)[j].name.starts_with(key.name + ".");
    }
  }
  auto loaded = varsk::LoadWithParsers(config, command->DefaultPointersConfig, args, {}, std::cout);
  // A missing parser is tolerated; any other failure ends the parse with the first decode already
  // in the record.
  if (!loaded && !loaded.error().Is(&varsk::kParserNotFound)) {
    return loaded.error();
  }
  if (valuesBelowTables) {
    if (auto status = reflect::UnmarshalTOML(*text, config); !status) {
      return status.error();
    }
  }
  return command;
}

}  // namespace molven
