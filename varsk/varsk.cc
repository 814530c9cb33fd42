/*
 * Picks the command named by the first argument, fills its record from the arguments after that
 * word and runs it. GetCommand stores its choice and the remaining arguments, and Parse reads that
 * stored state, so the choice must come first for the command word to be left out. Run keeps this
 * order and stops at the first error.
 */
#include "varsk/varsk.h"

#include <iostream>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"

namespace varsk {

Varsk::Varsk(Command* root, std::vector<std::string> args)
    : commands_{root}, args_(std::move(args)), out_(&std::cout) {}

std::unique_ptr<Varsk> New(Command* root, std::vector<std::string> args) {
  return std::make_unique<Varsk>(root, std::move(args));
}

void Varsk::AddCommand(Command* command) { commands_.push_back(command); }

void Varsk::AddParser(std::type_index type, std::shared_ptr<Parser> parser) {
  customParsers_[type] = std::move(parser);
}

base::Result<Command*> Varsk::GetCommand() {
  if (calledCommand_ != nullptr) {
    return calledCommand_;
  }
  if (args_.empty() || args_[0].empty() || args_[0][0] == '-') {
    commandArgs_ = args_;
    calledCommand_ = commands_[0];
    return calledCommand_;
  }
  std::string word = base::strings::ToLower(args_[0]);
  for (Command* command : commands_) {
    if (command->Name == word) {
      commandArgs_.assign(args_.begin() + 1, args_.end());
      calledCommand_ = command;
      return calledCommand_;
    }
  }
  // Nothing is stored on this path, so a later call searches again and can find a command added
  // since.
  return base::Errorf("command %s not found", word);
}

base::Result<Command*> Varsk::Parse(Command* command) {
  const auto& args = calledCommand_ != nullptr ? commandArgs_ : args_;
  if (auto status = LoadWithCommand(*command, args, customParsers_, commands_, *out_); !status) {
    return status.error();
  }
  return command;
}

base::Status Varsk::Run() {
  auto command = GetCommand();
  if (!command) {
    return command.error();
  }
  if (auto parsed = Parse(*command); !parsed) {
    return parsed.error();
  }
  if (!(*command)->Run) {
    return base::Ok();
  }
  return (*command)->Run();
}

}  // namespace varsk
