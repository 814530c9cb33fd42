/*
 * Checks the command tree without a running cluster: option types against the parser table, the
 * merging of the two log settings, what building the deploy command does to the records handed to
 * it, and which nodes a removal picks. The log cases are rows of a table, each run on a fresh
 * record with the printed text captured in a string stream. Removal runs against a fake client
 * whose node list and failures are set as plain fields, and whose recorded removals are read back
 * afterwards.
 */
#include "pkg/cmd/quorvessa/commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pkg/api/core/fake_client.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/api/core/testing.h"

namespace quorvessa::cmd::quorvessa {
namespace {

namespace v1 = qvorch::v1;

// Every option of every command has a parser, so that no load ends in "parser not found".
TEST(CommandTree, EveryOptionHasAParser) {
  auto root = std::make_shared<ClusterConfiguration>(NewClusterConfiguration());
  auto defaults = std::make_shared<ClusterConfiguration>(NewClusterPointerConfiguration());
  // The list is kept by hand, so a command takes part in this check only once it is pushed here.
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
    // Parsers are looked up by the option's C++ type, not its name, so options of one type share a
    // parser. A mismatch doesn't stop the loop, and one run reports every option without a parser.
    for (const auto& [name, entry] : *flags) {
      EXPECT_TRUE(parsers->contains(std::type_index(*entry.type->cpp)))
          << c->command.Name << " --" << name << " (" << entry.type->name << ")";
    }
  }
}

// The levels deploy ends with, and what it says about them.
TEST(setKorvaneLogOption, Levels) {
  // An empty logLevel stands for an option that was not given, and a nullopt section for one
  // absent from the configuration. That differs from a section present with empty levels, though
  // both end at "info" when nothing else is set.
  struct Case {
    std::string logLevel;
    std::optional<types::QuorvessaLog> section;
    bool acmeSection;
    std::string wantLevel;
    std::string wantKorvane;
    bool wantACMELogging;
    std::vector<std::string> wantLines;  // prefixes, in order
  };
  auto section = [](std::string korvane, std::string acme) {
    types::QuorvessaLog l;
    l.Korvane = std::move(korvane);
    l.ACME = std::move(acme);
    return l;
  };
  const std::string defaultLine = "[INFO] The loglevel and the QuorvessaLog loglevel";
  const std::string info = "[INFO] The ";
  // In the third row "debug" meets a section at "warn": both levels end at "warn", after two
  // general lines and one warning. In the row with "debug" for ACME and an ACME section, the
  // message carries its own line break and the printer adds another, so the final "" accounts for
  // the empty line that follows.
  const Case cases[] = {
      {"", std::nullopt, false, "info", "info", false, {defaultLine}},
      {"debug", std::nullopt, false, "debug", "debug", false, {info, info}},
      {"debug",
       section("warn", ""),
       false,
       "warn",
       "warn",
       false,
       {info, info, "[WARN] The loglevel option (set to \"debug\") will be overridden"}},
      {"", section("", ""), false, "info", "info", false, {defaultLine}},
      {"error", section("", "info"), true, "error", "error", true, {info, info}},
      {"",
       section("", "debug"),
       true,
       "info",
       "info",
       true,
       {defaultLine, "[WARN] Unable to set ACME log level to debug", ""}},
      {"",
       section("", "debug"),
       false,
       "info",
       "info",
       false,
       {defaultLine, "[WARN] Unable to set ACME log option when provider ACME is not available."}},
  };
  for (const auto& c : cases) {
    ClusterConfiguration config;
    config.LogLevel = c.logLevel;
    config.QuorvessaLog = c.section;
    if (c.acmeSection) {
      config.ServerConfiguration::ACME.emplace();
    }
    std::ostringstream out;
    config.setKorvaneLogOption(out);
    EXPECT_EQ(config.LogLevel, c.wantLevel);
    // The section must exist afterwards even when the case had none, and the next check
    // dereferences it.
    ASSERT_TRUE(config.QuorvessaLog);
    EXPECT_EQ(config.QuorvessaLog->Korvane, c.wantKorvane);
    // A missing ACME section counts as logging off, so the short circuit keeps the comparison
    // valid for those rows.
    EXPECT_EQ(config.ServerConfiguration::ACME && config.ServerConfiguration::ACME->ACMELogging,
              c.wantACMELogging);
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    // Stops the test on a different line count, because the loop below indexes wantLines by the
    // position in the output.
    ASSERT_EQ(lines.size(), c.wantLines.size()) << out.str();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.wantLines[i])) << lines[i];
    }
  }
}

TEST(NewDeployCmd, ACMESectionSaysItIsUnused) {
  auto root = std::make_shared<ClusterConfiguration>(NewClusterConfiguration());
  auto defaults = std::make_shared<ClusterConfiguration>(NewClusterPointerConfiguration());
  // Building the command is enough to change `defaults`; nothing is run or parsed before the
  // checks below.
  auto deploy = NewDeployCmd(root, defaults);
  ASSERT_TRUE(defaults->ServerConfiguration::ACME);
  EXPECT_EQ(defaults->ServerConfiguration::ACME->Email,
            "(Deprecated) This configuration setting is not used in Quorvessa");
  EXPECT_EQ(defaults->ServerConfiguration::ACME->CAServer,
            "(Deprecated) This configuration setting is not used in Quorvessa");
  // Compares addresses, not contents: values loaded through one command must be visible through
  // the other.
  EXPECT_EQ(&deploy->Config<ClusterConfiguration>(), root.get()) << "shared with the root";
  EXPECT_EQ(root->QuorvessaSocket, "/var/run/quorvessa.sock");
  EXPECT_EQ(root->DefaultEntryPoints, korvane::configuration::DefaultEntryPoints({"http"}));
  EXPECT_TRUE(root->CheckNewVersion);
  EXPECT_EQ(root->MaxIdleConnsPerHost, 200);
}

// The host name is derived from the id, so node "c", which has no name, is expected in the log as
// "host-c".
v1::Node StateNode(const std::string& id, const std::string& name, v1::NodeStatus::State state) {
  v1::Node n;
  n.mutable_meta()->set_id(id);
  n.mutable_spec()->mutable_annotations()->set_name(name);
  n.mutable_description()->set_hostname("host-" + id);
  n.mutable_status()->set_state(state);
  return n;
}

// --down removes the DOWN nodes and reports the UNKNOWN ones with the command that would
// remove them; --node removes that node whatever its state, without a listing.
TEST(RemoveNodes, DownAndNamed) {
  auto fake = std::make_shared<core::testing::FakeClusterClient>();
  fake->nodes = {
      StateNode("a", "", v1::NodeStatus::DOWN), StateNode("b", "", v1::NodeStatus::READY),
      StateNode("c", "", v1::NodeStatus::UNKNOWN), StateNode("d", "named", v1::NodeStatus::DOWN)};
  core::Quorvessa facade;
  facade.client = fake;
  SwarmRemoveNodeCmd down;
  down.Down = true;
  // Lines logged earlier in the process would otherwise be counted by the exact matches below.
  core::testing::LogLines::Get().Clear();
  ASSERT_TRUE(removeNodes(down, facade));
  ASSERT_EQ(fake->removedNodes.size(), 1u);
  // Both DOWN nodes go out in a single call, in listing order, and by id: "d" is sent although it
  // has a name.
  EXPECT_EQ(fake->removedNodes[0], (std::vector<std::string>{"a", "d"}));
  auto& logs = core::testing::LogLines::Get();
  EXPECT_EQ(logs.With("Node host-c is in state UNKNOWN").size(), 1u);
  EXPECT_EQ(logs.With("Nodes in state \"UNKNOWN\" can be removed manually thanks to the commands "
                      "described below:")
                .size(),
            1u);
  EXPECT_EQ(logs.With("quorvessa rm-node --node=\"c\"").size(), 1u);

  SwarmRemoveNodeCmd named;
  named.Node = "b";
  // From here on a listing fails, so the success of the --node removal shows that it never asked
  // for one. The same failure then makes the --down removal return an error with its own prefix
  // before the cause.
  fake->failures = {{"listNodes", "not listed"}};
  ASSERT_TRUE(removeNodes(named, facade));
  // The fake keeps the earlier removal too, so the newest entry is the one to look at.
  EXPECT_EQ(fake->removedNodes.back(), (std::vector<std::string>{"b"}));
  auto failed = removeNodes(down, facade);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "unable to get the nodes list: not listed");
}

}  // namespace
}  // namespace quorvessa::cmd::quorvessa
