// The executable as a user runs it: in a temporary working directory with a HOME of its own,
// checking what reaches standard output and error and the exit status.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "test/peerprocess/peer_process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Outcome = test::peerprocess::Finished;

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Make("/tmp/qv-cli-"));
    work = dir_.Path() + "/work";
    home = dir_.Path() + "/home";
    fs::create_directories(work);
    fs::create_directories(home + "/.korvane");
  }

  // Runs the executable with `args` in `work`, with HOME set to `home`, for at most 60 s.
  Outcome Run(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "60", QUORVESSA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = test::peerprocess::RunToEnd(argv, {"HOME=" + home, "PATH=/usr/bin:/bin"}, work);
    EXPECT_TRUE(o) << o.error().Message();
    return o.value_or(Outcome{});
  }

  void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
    ASSERT_TRUE(test::peerprocess::WriteFile(path, text));
    ::chmod(path.c_str(), mode);
  }

  // A socket path whose client opens at once and fails on its first call: the command has
  // done everything before it.
  std::string DeadSocket() {
    std::string sock = work + "/dead.sock";
    Write(sock, "");
    Write(sock + ".ca.pem", "not a certificate");
    return sock;
  }

  static std::string SocketError(const std::string& path) {
    return "quorvessa encountered an error: the configured socket \"" + path +
           "\" cannot be accessed; please check that it exists and is readable\n";
  }

  test::peerprocess::TempDir dir_;
  std::string work;
  std::string home;
};

constexpr std::string_view kUsage =
    "Usage: quorvessa [flags] <command> [<arguments>]\n\nUse \"quorvessa <command> --help\" for "
    "help on any command.\n";

TEST_F(Cli, TreeAndFlags) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, unless `outHas` is given
    std::string outHas;
    std::string err;
  };
  const Case cases[] = {
      {{}, 0, std::string(kUsage), "", ""},
      {{"--help"}, 0, "", "Commands:\n\tacme-add-account ", ""},
      {{"list-nodes", "--help"}, 0, "", "--details", ""},
      {{"support", "--help"}, 1, "command support not found\n", "", ""},
      {{"support", "--bogus"},
       1,
       "Error here : unknown flag: --bogus\ncommand support not found\n",
       "",
       ""},
      {{"frobnicate"}, 1, "command frobnicate not found\n", "", ""},
      {{"list-nodes", "--bogus"}, 1, "", "Error parsing command: unknown flag: --bogus\n", ""},
      {{"deploy", "--loglevel"},
       1,
       "",
       "Error parsing command: flag needs an argument: --loglevel\n",
       ""},
      // Command words and flag names in any case.
      {{"LIST-Nodes", "--QuorvessaSocket=/Missing.sock"}, 1, "", "", SocketError("/Missing.sock")},
      {{"list-nodes", "-S", "/x.sock"}, 1, "", "", SocketError("/x.sock")},
      // "--" ends the flags: what follows is not read.
      {{"list-nodes", "-s", "/before.sock", "--", "-s", "/after.sock", "--bogus"},
       1,
       "",
       "",
       SocketError("/before.sock")},
      {{"rm-node"},
       1,
       "",
       "",
       "quorvessa encountered an error: one of the options \"--node\" or \"--down\" has to be "
       "set\n"},
      {{"rm-node", "--node=x", "-d"},
       1,
       "",
       "",
       "quorvessa encountered an error: the options \"--node\" or \"--down\" can not be used "
       "together\n"},
      {{"support", "--supportcommand=list-foo", "-s", "/"},
       1,
       "",
       "",
       "quorvessa encountered an error: the component you requested is not yet supported\n"},
      {{"version"}, 0, "", "Version:      v1.1.15\nCodename:     Ostrane\nC++ version:  g++ ", ""},
      {{"bootstrap", "--bogus"}, 1, "", "Error parsing command: unknown flag: --bogus\n", ""},
  };
  for (const auto& c : cases) {
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, c.status) << name;
    if (c.outHas.empty()) {
      EXPECT_EQ(o.out, c.out) << name;
    } else {
      EXPECT_THAT(o.out, HasSubstr(c.outHas)) << name;
    }
    EXPECT_EQ(o.err, c.err) << name;
  }
  Outcome v = Run({"version"});
  EXPECT_THAT(v.out, HasSubstr("\nBuilt:        2019-11-04T09:19:58Z\nOS/Arch:      linux/"));
  EXPECT_THAT(v.out, EndsWith("\n"));
}

// deploy.toml is read for every command into its own record, the command line overrides it,
// and the first place that has one wins: --configfile, /etc/korvane, $HOME/.korvane, ".".
TEST_F(Cli, ConfigurationFile) {
  Write(work + "/deploy.toml", "quorvessasocket = \"/from-work.sock\"\ndetails = true\n");
  EXPECT_EQ(Run({"list-nodes"}).err, SocketError("/from-work.sock"));
  EXPECT_EQ(Run({"list-nodes", "-s", "/from-flag.sock"}).err, SocketError("/from-flag.sock"));

  Write(home + "/.korvane/deploy.toml", "quorvessasocket = \"/from-home.sock\"\n");
  EXPECT_EQ(Run({"list-nodes"}).err, SocketError("/from-home.sock"));

  // --configfile names a directory holding deploy.toml, or a file; it comes first.
  fs::create_directories(work + "/conf");
  Write(work + "/conf/deploy.toml", "[etcd\n");
  Outcome o = Run({"deploy", "--configfile=" + work + "/conf"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.out, StartsWith("Error reading TOML config file " + work + "/conf/deploy.toml: "));
  Write(work + "/other.toml", "loglevel = 3\n");
  o = Run({"deploy", "-c", work + "/other.toml"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.out, StartsWith("Error reading TOML config file " + work + "/other.toml: "));

  // A value the record refuses.
  Write(home + "/.korvane/deploy.toml", "details = \"yes\"\n");
  o = Run({"list-nodes"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.out,
              StartsWith("Error reading TOML config file " + home + "/.korvane/deploy.toml: "));
  EXPECT_EQ(o.err, "");
}

// A file in "." or $HOME/.korvane that others may write and another user owns is skipped.
TEST_F(Cli, PlantedConfigurationFileIsSkipped) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  Write(work + "/deploy.toml", "quorvessasocket = \"/planted.sock\"\n", 0666);
  ASSERT_EQ(::chown((work + "/deploy.toml").c_str(), 65534, 65534), 0);
  Outcome o = Run({"list-nodes", "-s", "/flag.sock"});
  EXPECT_EQ(o.err, SocketError("/flag.sock"));
  o = Run({"list-nodes"});
  EXPECT_EQ(o.err, SocketError("/var/run/quorvessa.sock"));
  EXPECT_THAT(o.out, HasSubstr("The configuration file " + work +
                               "/deploy.toml is skipped: it is writable by others and belongs "
                               "to another user"));
  // Owned by another user but writable by nobody else: read.
  ::chmod((work + "/deploy.toml").c_str(), 0644);
  EXPECT_EQ(Run({"list-nodes"}).err, SocketError("/planted.sock"));
  // The caller's own file is read whatever its mode.
  ASSERT_EQ(::chown((work + "/deploy.toml").c_str(), 0, 0), 0);
  ::chmod((work + "/deploy.toml").c_str(), 0666);
  EXPECT_EQ(Run({"list-nodes"}).err, SocketError("/planted.sock"));
}

// A key-value section given to deploy creates its store and goes on without reading it; a
// store that cannot be made stops the command.
TEST_F(Cli, DeployKeyValueStore) {
  Outcome o = Run({"deploy", "--consul", "--consul.endpoint="});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.out, StartsWith("Error creating kv store: consul: invalid endpoint"));
  o = Run({"deploy", "--boltdb", "--boltdb.endpoint=" + work + "/kv.db", "-s", DeadSocket()});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err,
              StartsWith("quorvessa encountered an error: unable to create Korvane servers"));
}

// What deploy prints about the log levels before it talks to the cluster.
TEST_F(Cli, DeployLogLevelLines) {
  const std::string info1 =
      "[INFO] The Quorvessa loglevel defined in the global configuration is just used in the "
      "\"deploy\" command.\n";
  const std::string info2 =
      "[INFO] The servers deployed on each node will use the option \"QuorvessaLog.Korvane\" to "
      "define their log levels.\n";
  struct Case {
    std::vector<std::string> flags;
    std::string printed;
  };
  const Case cases[] = {
      {{},
       "[INFO] The loglevel and the QuorvessaLog loglevel will be set to the default "
       "level(\"info\")\n"},
      {{"--loglevel=debug", "--quorvessalog.korvane=warn"},
       info1 + info2 +
           "[WARN] The loglevel option (set to \"debug\") will be overridden in the "
           "configuration by the QuorvessaLog loglevel (\"warn\")\n"},
      {{"--quorvessalog.acme=debug"},
       "[INFO] The loglevel and the QuorvessaLog loglevel will be set to the default "
       "level(\"info\")\n[WARN] Unable to set ACME log option when provider ACME is not "
       "available.\n"},
      {{"--quorvessalog.acme=debug", "--acme"},
       "[INFO] The loglevel and the QuorvessaLog loglevel will be set to the default "
       "level(\"info\")\n[WARN] Unable to set ACME log level to debug, for the moment only info "
       "level is available for ACME logs.\n\n"},
  };
  std::string sock = DeadSocket();
  for (const auto& c : cases) {
    std::vector<std::string> args = {"deploy", "-s", sock};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, StartsWith(c.printed)) << c.flags.size();
  }
}

}  // namespace
