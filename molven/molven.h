// The configuration merger: loads one command's record from several sources in the order they
// were added, each writing only what it holds, so that a later source overrides an earlier
// one: a TOML file, the command line (the flag library) and a key-value store. The command line
// (pkg/cmd) builds it; the engine's key-value cluster mode stores and loads records through the
// key-value source.
#pragma once

#include <memory>
#include <vector>

#include "platform/base/error.h"
#include "platform/reflect/reflect.h"
#include "varsk/varsk.h"

namespace molven {

using varsk::Command;
using varsk::Source;

class Molven {
 public:
  explicit Molven(Command* command) : command_(command) {}

  // Sources are the caller's and must outlive the merger.
  void AddSource(Source* source) { sources_.push_back(source); }

  // Loads the called command's record from every source in order and returns it. When the flag
  // library selects a sub-command other than the merger's command, that command takes its
  // place: with the metadata "parseAllSources" set to "true" every source runs on it (its record
  // must be of the same type, else "command %s : Config type doesn't match with root command
  // config type. Expected %s got %s"); otherwise only its flags are parsed. The first error
  // stops the load; the record keeps what the sources before it wrote.
  base::Result<reflect::Value> LoadConfig();

  // The Run operation of the command.
  base::Status Run();

 private:
  Command* command_;
  std::vector<Source*> sources_;
};

std::unique_ptr<Molven> NewMolven(Command* command);

}  // namespace molven
