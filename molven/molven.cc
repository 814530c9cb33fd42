/*
 * Fills a command's record from its sources and runs the command. LoadConfig first asks the flag
 * source which command was called; a different one replaces command_, and then either its flags
 * alone or every source in order fills the record. Run uses whatever command_ holds, so it must
 * follow LoadConfig for a called sub-command to run.
 */
#include "molven/molven.h"

#include "platform/base/fmt.h"

namespace molven {

std::unique_ptr<Molven> NewMolven(Command* command) { return std::make_unique<Molven>(command); }

base::Result<reflect::Value> Molven::LoadConfig() {
  for (Source* source : sources_) {
    auto* flags = dynamic_cast<varsk::Varsk*>(source);
    if (flags == nullptr) {
      continue;
    }
    auto called = flags->GetCommand();
    if (!called) {
      return called.error();
    }
    Command* command = *called;
    if (command == command_) {
      continue;
    }
    auto all = command->Metadata.find("parseAllSources");
    if (all != command->Metadata.end() && all->second == "true") {
      auto typeName = [](const Command* c) {
        return c->Config ? "*" + c->Config->Type().name : std::string("<nil>");
      };
      // Compares the addresses of the type descriptors, so equal names are not enough.
      if (!command->Config || !command_->Config ||
          &command->Config->Type() != &command_->Config->Type()) {
        return base::Errorf(
            "command %s : Config type doesn't match with root command config type. Expected %s "
            "got %s",
            command->Name, typeName(command_), typeName(command));
      }
      // Only the target changes here; the second loop then parses every source, flags included.
      command_ = command;
      continue;
    }
    command_ = command;
    if (auto parsed = flags->Parse(command); !parsed) {
      return parsed.error();
    }
    return *command_->Config;
  }
  for (Source* source : sources_) {
    if (auto parsed = source->Parse(command_); !parsed) {
      return parsed.error();
    }
  }
  if (!command_->Config) {
    return base::Errorf("command %s has no configuration record", command_->Name);
  }
  return *command_->Config;
}

base::Status Molven::Run() {
  if (!command_->Run) {
    return base::Ok();
  }
  return command_->Run();
}

}  // namespace molven
