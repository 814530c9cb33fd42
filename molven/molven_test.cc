/*
 * Checks how configuration records are filled from a TOML file, the command line and a key-value
 * store. Files are written into a TempDir, which disappears with its owner, and the checks read
 * the records that the sources wrote into. FindFile and TomlSource are tried on their own first,
 * with LoadToml running one parse and handing back the record. The later tests go through Molven,
 * where Tree supplies a root command with three subcommands and adds the file source before the
 * flags.
 */
#include "molven/molven.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "molven/kv_source.h"
#include "molven/precedence_test.h"
#include "molven/sample_test.h"
#include "molven/toml_source.h"
#include "platform/clients/kv/memory/memory.h"

namespace molven {
namespace {

using namespace std::chrono_literals;
using sample::Root;

TEST(FindFile, FirstExistingPlaceWins) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "etc");
  std::filesystem::create_directories(dir.path / "home" / ".korvane");
  std::filesystem::create_directories(dir.path / "empty");
  dir.Write("etc/deploy.toml", "");
  dir.Write("home/.korvane/deploy.toml", "");
  dir.Write("My-Conf.toml", "");
  ::setenv("MOLVEN_TEST_HOME", (dir.path / "home").c_str(), 1);
  std::string root = dir.path.string();

  struct Case {
    std::vector<std::string> places;
    std::string want;
  };
  // The first case passes over an empty entry and a directory without deploy.toml before it
  // reaches etc. My-Conf.toml is given as a file, so its name need not match the one searched for.
  const Case cases[] = {
      {{"", root + "/empty", root + "/etc/"}, root + "/etc/deploy.toml"},
      {{root + "/My-Conf.toml", root + "/etc"}, root + "/My-Conf.toml"},
      {{"$MOLVEN_TEST_HOME/.korvane/", root + "/etc"}, root + "/home/.korvane/deploy.toml"},
      {{"${MOLVEN_TEST_HOME}/.korvane"}, root + "/home/.korvane/deploy.toml"},
      {{root + "/etc/../etc/./deploy.toml"}, root + "/etc/deploy.toml"},
      {{root + "/nowhere", root + "/empty", ""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindFile("deploy", c.places), c.want) << base::Sprint(c.places);
  }

  // A relative place is taken from the working directory.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path / "etc");
  // EXPECT rather than ASSERT, so that a mismatch still reaches the line that restores the working
  // directory. That directory is shared by the whole process, and later tests would otherwise
  // start in a removed one.
  EXPECT_EQ(FindFile("deploy", {"."}), root + "/etc/deploy.toml");
  std::filesystem::current_path(cwd);
}

// Takes the record by value, lets Parse write into it through its reflect::ValueOf handle, and
// returns it. Fields the text does not name keep what start held.
Root LoadToml(const std::string& text, Root start = {}) {
  TempDir dir;
  dir.Write("deploy.toml", text);
  Root defaults = sample::DefaultPointers();
  Command command{.Name = "quorvessa",
                  .Config = reflect::ValueOf(start),
                  .DefaultPointersConfig = reflect::ValueOf(defaults)};
  TomlSource source("deploy", {dir.path.string()});
  auto parsed = source.Parse(&command);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error().Message();
  EXPECT_EQ(source.ConfigFileUsed(), (dir.path / "deploy.toml").string());
  return start;
}

TEST(TomlSource, TablesSwitchSectionsOnWithTheirDefaults) {
  // DefaultPointers holds a TLS inside Docker, but switching docker on leaves that nested section
  // off. Only [docker.tls] brings it in, and there the file's ca replaces default-ca.
  sample::Docker defaultsOnly = *sample::DefaultPointers().Docker;
  defaultsOnly.TLS.reset();
  sample::Docker withEndpoint = defaultsOnly;
  withEndpoint.Endpoint = "tcp://file";
  sample::Docker withTLS = defaultsOnly;
  withTLS.TLS = sample::TLS{.CA = "file-ca"};

  struct Case {
    std::string toml;
    std::optional<sample::Docker> docker;
  };
  const Case cases[] = {
      {"[docker]\n", defaultsOnly},
      {"[docker]\nendpoint = \"tcp://file\"\n", withEndpoint},
      {"[Docker]\nEndpoint = \"tcp://file\"\n", withEndpoint},
      {"[docker.tls]\nca = \"file-ca\"\n", withTLS},
      {"docker = { endpoint = \"tcp://file\" }\n", withEndpoint},
      {"debug = true\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadToml(c.toml).Docker, c.docker) << c.toml;
  }
  EXPECT_EQ(LoadToml("[web]\n").Web, sample::DefaultPointers().Web);
}

TEST(TomlSource, ValuesDurationsAndWhatTheFileDoesNotName) {
  Root start;
  start.LogLevel = "kept";
  start.MaxIdle = 7;
  Root r = LoadToml(R"(
gracetimeout = 10
maxidle = 200
defaultentrypoints = ["http", "https"]
owner = "ops"
[labels]
k = "v"
[docker]
refreshinterval = "1m"
)",
                    start);
  // A bare integer is a number of seconds, while a string carries its own unit: 1m30s further down
  // gives 90s.
  EXPECT_EQ(r.GraceTimeOut.Std(), 10s);
  EXPECT_EQ(r.LogLevel, "kept");
  EXPECT_EQ(r.MaxIdle, 200);
  EXPECT_EQ(r.DefaultEntryPoints, (reflect::List<std::string>{"http", "https"}));
  EXPECT_EQ(r.Owner, "ops");
  EXPECT_EQ(r.Labels.at("k"), "v");
  ASSERT_TRUE(r.Docker);
  EXPECT_EQ(r.Docker->RefreshInterval.Std(), 1min);
  // The file sets only refreshinterval, so 1m replaces the default 15s while the endpoint is still
  // the one from DefaultPointers.
  EXPECT_EQ(r.Docker->Endpoint, "unix:///var/run/docker.sock");
  EXPECT_EQ(LoadToml("gracetimeout = \"1m30s\"\n").GraceTimeOut.Std(), 90s);
}

TEST(TomlSource, NoFileAddsNothingAndDecodeErrorsAreReturned) {
  Root r;
  r.LogLevel = "kept";
  Command command{.Name = "quorvessa", .Config = reflect::ValueOf(r)};
  TomlSource none("deploy", {"/nonexistent-molven-dir"});
  ASSERT_TRUE(none.Parse(&command));
  EXPECT_EQ(none.ConfigFileUsed(), "");
  EXPECT_EQ(r.LogLevel, "kept");

  TempDir dir;
  dir.Write("deploy.toml", "debug = \"x\"\n");
  TomlSource bad("deploy", {dir.path.string()});
  auto parsed = bad.Parse(&command);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message(),
            "toml: line 1: cannot decode string into field \"debug\" of type bool");
}

TEST(Molven, LaterSourcesOverrideEarlierOnes) {
  RunPrecedenceTable([] { return clients::kv::memory::New(); }, "/korvane");
}

// The commands refer to the records beside them, so a Tree has to stay where it was built; the
// commands of a copy would still write into the first one's records.
struct Tree {
  Root root;
  Root defaults = sample::DefaultPointers();
  sample::TLS sub;
  Root shared;
  Command rootCommand{.Name = "quorvessa"};
  Command subCommand{.Name = "sub"};
  Command allSources{.Name = "all", .Metadata = {{"parseAllSources", "true"}}};
  Command mismatched{.Name = "wrong", .Metadata = {{"parseAllSources", "true"}}};
  TempDir dir;

  Tree() {
    rootCommand.Config = reflect::ValueOf(root);
    rootCommand.DefaultPointersConfig = reflect::ValueOf(defaults);
    subCommand.Config = reflect::ValueOf(sub);
    allSources.Config = reflect::ValueOf(shared);
    allSources.DefaultPointersConfig = reflect::ValueOf(defaults);
    mismatched.Config = reflect::ValueOf(sub);
    // One key belongs to Root and one to TLS: ca would show up in sub if the file were read for
    // that command.
    dir.Write("deploy.toml", "loglevel = \"FROM-FILE\"\nca = \"from-file\"\n");
  }

  // The first of args is the command's name. The sources are handed over as plain pointers and
  // outlive the LoadConfig call. The returned Value refers to a record of the Tree, so it stays
  // usable afterwards.
  base::Result<reflect::Value> Load(std::vector<std::string> args) {
    auto flags = varsk::New(&rootCommand, std::move(args));
    flags->AddCommand(&subCommand);
    flags->AddCommand(&allSources);
    flags->AddCommand(&mismatched);
    TomlSource toml("deploy", {dir.path.string()});
    Molven m(&rootCommand);
    m.AddSource(&toml);
    m.AddSource(flags.get());
    return m.LoadConfig();
  }
};

TEST(Molven, SubCommandsTakeOnlyTheirFlagsUnlessTheyAskForAllSources) {
  Tree t;
  auto sub = t.Load({"sub", "--insecure"});
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_EQ(sub->Ptr(), &t.sub);
  EXPECT_EQ(t.sub, (sample::TLS{.CA = "", .Insecure = true}));  // the file's ca is not read

  Tree all;
  auto shared = all.Load({"all", "--debug"});
  ASSERT_TRUE(shared) << shared.error().Message();
  EXPECT_EQ(shared->Ptr(), &all.shared);
  EXPECT_EQ(all.shared.LogLevel, "FROM-FILE");
  EXPECT_TRUE(all.shared.Debug);
  // The root's own record stays as constructed, although the file and the flags were read.
  EXPECT_EQ(all.root, Root{});

  Tree wrong;
  auto mismatch = wrong.Load({"wrong"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(),
            "command wrong : Config type doesn't match with root command config type. Expected "
            "*sample.Root got *sample.TLS");

  Tree unknown;
  auto notFound = unknown.Load({"nosuch"});
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().Message(), "command nosuch not found");
}

}  // namespace
}  // namespace molven
