#include "pkg/cmd/quorvessa/commands.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quorvessa::cmd::quorvessa {
namespace {

// Every option of every command has a parser, so that no load ends in "parser not found".
TEST(CommandTree, EveryOptionHasAParser) {
  auto root = std::make_shared<ClusterConfiguration>(NewClusterConfiguration());
  auto defaults = std::make_shared<ClusterConfiguration>(NewClusterPointerConfiguration());
  std::vector<TreeCommandPtr> commands;
  commands.push_back(NewRootCmd(root, defaults));
  commands.push_back(NewBootstrapCmd());
  commands.push_back(NewStartControlNodeCmd());
  commands.push_back(NewStartDataNodeCmd());
  commands.push_back(NewListNodesCmd());
  commands.push_back(NewBackupCmd());
  commands.push_back(NewAddACMEAccountCommand());
  commands.push_back(NewAddACMECertificateCommand());
  auto parsers = varsk::parse::LoadParsers(CustomParsers());
  ASSERT_TRUE(parsers);
  for (const auto& c : commands) {
    auto flags = varsk::GetFlagTable(c->command.Config->Type());
    ASSERT_TRUE(flags) << c->command.Name << ": " << flags.error().Message();
    for (const auto& [name, entry] : *flags) {
      EXPECT_TRUE(parsers->contains(std::type_index(*entry.type->cpp)))
          << c->command.Name << " --" << name << " (" << entry.type->name << ")";
    }
  }
}

}  // namespace
}  // namespace quorvessa::cmd::quorvessa
