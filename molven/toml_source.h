// The TOML file source: the first file found among a list of places, decoded into the
// command's record; a table names an optional section, which is switched on with its default
// content before the file's values inside it are applied.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "varsk/varsk.h"

namespace molven {

class TomlSource final : public varsk::Source {
 public:
  // `filename` without its ".toml" ending; `dirNFullPath` lists directories or file paths, tried
  // in order (empty entries are skipped).
  TomlSource(std::string filename, std::vector<std::string> dirNFullPath);

  // Without a file found, adds nothing and succeeds. A read or decoding error is returned.
  base::Result<varsk::Command*> Parse(varsk::Command* command) override;
  // The file that was used; empty when none was found.
  const std::string& ConfigFileUsed() const { return fullPath_; }

 private:
  std::string filename_;
  std::vector<std::string> dirNFullPath_;
  std::string fullPath_;
};

std::unique_ptr<TomlSource> NewTomlSource(std::string filename,
                                          std::vector<std::string> dirNFullPath);

// For each non-empty entry in order, with $NAME and ${NAME} expanded from the environment and
// made absolute: the entry itself when it is an existing file, else `name`.toml inside it when
// that exists. Empty when nothing is found.
std::string FindFile(const std::string& name, const std::vector<std::string>& dirNFullPath);

}  // namespace molven
