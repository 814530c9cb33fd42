/*
 * Exercises the flag library on two levels. The load tests pass a record, a record of default
 * content and an argument list through LoadArgs or LoadWithParsers, then compare the filled
 * record, the error and the printed text. The command tests build a Tree, whose Make wires its
 * records and commands into a Varsk instance, and check selection, running and help. Both levels
 * share the sample Config and the values of Defaults, so changing a field, a help text or a
 * default there also changes the expected flag names and help tables.
 */
#include "varsk/varsk.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/strings.h"
#include "varsk/sample_test.h"

namespace sample {

// A list option whose every occurrence appends.
struct Words : reflect::List<std::string> {
  using List::List;
  // Only ever appends. A repeated flag can therefore replace a list from an earlier source only
  // because the load collects its values apart from the field's old content.
  base::Status Set(std::string_view s) {
    push_back(std::string(s));
    return base::Ok();
  }
  // The help prints a list default in this form: the entries http and https show as "http,https".
  std::string String() const { return base::strings::Join(*this, ","); }
};

struct Swarm {
  std::string Network;
  bool operator==(const Swarm&) const = default;
};
REFLECT(Swarm, "sample.Swarm", REFLECT_FIELD(Network).Description("Network to use"));

struct LifeCycle {
  Duration GraceTimeOut;
  bool operator==(const LifeCycle&) const = default;
};
REFLECT(LifeCycle, "sample.LifeCycle",
        REFLECT_FIELD(GraceTimeOut).Description("Duration to give active requests"));

// One described field for each case the load treats differently: scalars with and without a short
// form, a list with a custom parser, a renamed flag, and optional sections, of which Docker nests
// a further section and an embedded record.
struct Config {
  Duration GraceTimeOut;
  bool Debug = false;
  std::string LogLevel;
  std::string ConfigFile;
  Words EntryPoints;
  int64_t MaxBytes = 0;
  // The type is qualified because the member has the same name; unqualified, the name would change
  // its meaning inside the class, which C++ does not allow.
  std::optional<sample::LifeCycle> LifeCycle;
  std::optional<sample::Docker> Docker;
  std::optional<sample::Swarm> SwarmMode;
  std::string Internal;  // no help text, so no flag
  bool operator==(const Config&) const = default;
};
REFLECT(Config, "sample.Config",
        REFLECT_FIELD(GraceTimeOut).Description("Grace time-out").Short('g'),
        REFLECT_FIELD(Debug).Description("Enable debug mode").Short('d'),
        REFLECT_FIELD(LogLevel).Description("Log level").Short('l'),
        REFLECT_FIELD(ConfigFile).Description("Configuration file to use (TOML).").Short('c'),
        REFLECT_FIELD(EntryPoints).Description("Entrypoints definition"),
        REFLECT_FIELD(MaxBytes).Description("Largest body").Long("maxbody"),
        REFLECT_FIELD(LifeCycle).Description("Timeouts influencing the server life cycle"),
        REFLECT_FIELD(Docker).Description("Enable Docker backend with default settings"),
        REFLECT_FIELD(SwarmMode).Description("Swarm mode"), REFLECT_FIELD(Internal));

// A described field whose type has no parser.
struct WithLabels {
  std::string Name;
  reflect::Map<std::string> Labels;
  bool operator==(const WithLabels&) const = default;
};
REFLECT(WithLabels, "sample.WithLabels", REFLECT_FIELD(Name).Description("Name"),
        REFLECT_FIELD(Labels).Description("Labels"));

// Both fields claim the flag name "same", which makes the record itself invalid whatever the
// arguments are.
struct Twice {
  std::string A;
  std::string B;
  bool operator==(const Twice&) const = default;
};
REFLECT(Twice, "sample.Twice", REFLECT_FIELD(A).Description("a").Long("same"),
        REFLECT_FIELD(B).Description("b").Long("same"));

// The field name begins with a lower-case letter, which the load rejects as unexported.
struct Unexported {
  std::string lower;
  bool operator==(const Unexported&) const = default;
};
REFLECT(Unexported, "sample.Unexported", REFLECT_FIELD(lower).Description("lower case field"));

}  // namespace sample

namespace varsk {
namespace {

using namespace std::chrono_literals;
using sample::Config;

// Content the sections take when switched on. The values differ from those of an empty section, so
// a test can tell default content from a section created blank. SwarmMode has no content here, and
// its help row accordingly shows no default.
Config Defaults() {
  Config d;
  d.LifeCycle = sample::LifeCycle{10s};
  d.Docker = sample::Docker{};
  d.Docker->Watch = true;
  d.Docker->Endpoint = "unix:///var/run/docker.sock";
  d.Docker->RefreshInterval = 15s;
  d.Docker->TLS = sample::TLS{.CA = "default-ca", .Insecure = true};
  return d;
}

// EntryPoints is a described field of a type without a built-in parser, so loads of Config need
// this entry; otherwise they end in kParserNotFound. The key must be the exact field type, not its
// list base.
ParserTable Custom() {
  ParserTable t;
  t[typeid(sample::Words)] = std::make_shared<parse::MethodParser<sample::Words>>();
  return t;
}

struct Load {
  Config config;
  base::Status status;
  std::string output;
};

// The starting record is moved into the result before the load, since the load writes in place
// through a reference to l.config. Taking it by value leaves the caller's record unchanged, so one
// start value can serve several cases.
Load LoadArgs(const std::vector<std::string>& args, Config start = {}) {
  Load l{std::move(start), base::Ok(), ""};
  Config defaults = Defaults();
  std::ostringstream out;
  l.status =
      LoadWithParsers(reflect::ValueOf(l.config), reflect::ValueOf(defaults), args, Custom(), out);
  l.output = out.str();
  return l;
}

TEST(Load, ScalarForms) {
  struct Case {
    std::vector<std::string> args;
    base::Duration grace;
    bool debug;
    std::string logLevel, configFile;
    std::vector<std::string> entryPoints;
    int64_t maxBytes;
  };
  // A bare number is read as seconds, so "10" and "10s" agree, and 1m30s gives 90s. Flag names
  // match in either case, short ones included, while values keep theirs, as the path in
  // My-Conf.toml shows. The later of two settings wins, so -d followed by --debug=false ends
  // false. Integers accept a 0x prefix, making 0x10 equal to 16, and words that are not flags are
  // passed over.
  const Case cases[] = {
      {{"--GraceTimeOut=10"}, 10s, false, "", "", {}, 0},
      {{"--gracetimeout=10s"}, 10s, false, "", "", {}, 0},
      {{"-g", "10"}, 10s, false, "", "", {}, 0},
      {{"-G1m30s"}, 90s, false, "", "", {}, 0},
      {{"--debug"}, 0s, true, "", "", {}, 0},
      {{"-d", "--debug=false"}, 0s, false, "", "", {}, 0},
      {{"--loglevel=DEBUG"}, 0s, false, "DEBUG", "", {}, 0},
      {{"-c", "/etc/My-Conf.toml"}, 0s, false, "", "/etc/My-Conf.toml", {}, 0},
      {{"--entrypoints=Name:http", "--EntryPoints=Name:https"},
       0s,
       false,
       "",
       "",
       {"Name:http", "Name:https"},
       0},
      {{"--maxbody=0x10"}, 0s, false, "", "", {}, 16},
      {{"unused", "--debug", "words"}, 0s, true, "", "", {}, 0},
  };
  for (const auto& c : cases) {
    auto l = LoadArgs(c.args);
    ASSERT_TRUE(l.status) << base::Sprint(c.args) << ": " << l.status.error().Message();
    EXPECT_EQ(l.config.GraceTimeOut.Std(), c.grace) << base::Sprint(c.args);
    EXPECT_EQ(l.config.Debug, c.debug) << base::Sprint(c.args);
    EXPECT_EQ(l.config.LogLevel, c.logLevel) << base::Sprint(c.args);
    EXPECT_EQ(l.config.ConfigFile, c.configFile) << base::Sprint(c.args);
    EXPECT_EQ(std::vector<std::string>(l.config.EntryPoints), c.entryPoints)
        << base::Sprint(c.args);
    EXPECT_EQ(l.config.MaxBytes, c.maxBytes) << base::Sprint(c.args);
    // No case names a docker flag, so default content existing for the section must not be enough
    // to create it.
    EXPECT_FALSE(l.config.Docker) << base::Sprint(c.args);
    EXPECT_EQ(l.output, "");
  }
}

TEST(Load, RepeatedListFlagReplacesTheFieldsValue) {
  Config start;
  // Stands for a value written by an earlier source; it must vanish once the flag occurs, while
  // the flag's own two occurrences add up to a and b.
  start.EntryPoints = {"from-file"};
  auto l = LoadArgs({"--entrypoints=a", "--entrypoints=b"}, start);
  ASSERT_TRUE(l.status);
  EXPECT_EQ(std::vector<std::string>(l.config.EntryPoints), (std::vector<std::string>{"a", "b"}));
}

TEST(Load, SectionSwitchesTakeTheDefaultContent) {
  Config present;
  present.Docker = sample::Docker{};
  present.Docker->Endpoint = "tcp://from-file";

  sample::Docker switchedOn = *Defaults().Docker;
  switchedOn.TLS.reset();  // sub-sections stay off
  // Setting only docker.tls.ca turns on both levels with their default content, so Insecure stays
  // true and just the CA changes from "default-ca" to "x".
  sample::Docker withCA = *Defaults().Docker;
  withCA.TLS->CA = "x";
  sample::Docker keptWithCA = *present.Docker;
  keptWithCA.TLS = sample::TLS{.CA = "x", .Insecure = true};
  sample::Docker endpointOnly = *Defaults().Docker;
  endpointOnly.TLS.reset();
  endpointOnly.Endpoint = "tcp://flag";
  // Watch belongs to the embedded Base, yet its flag is docker.watch with no level for Base. The
  // default is true, so false can only come from the flag.
  sample::Docker watchOff = switchedOn;
  watchOff.Watch = false;

  struct Case {
    std::string name;
    std::vector<std::string> args;
    Config start;
    std::optional<sample::Docker> want;
  };
  const Case cases[] = {
      {"switch on an absent section", {"--docker"}, {}, switchedOn},
      {"a flag inside creates the section and its sub-section", {"--docker.tls.ca=x"}, {}, withCA},
      {"a flag inside a present section keeps its content",
       {"--docker.tls.ca=x"},
       present,
       keptWithCA},
      {"switch and flag", {"--docker", "--docker.endpoint=tcp://flag"}, present, endpointOnly},
      {"switch on replaces what an earlier source wrote", {"--docker=true"}, present, switchedOn},
      {"switch off leaves a present section", {"--docker=false"}, present, present.Docker},
      {"switch off leaves an absent section", {"--docker=false"}, {}, std::nullopt},
      {"a promoted field of an embedded record",
       {"--docker", "--docker.watch=false"},
       {},
       watchOff},
  };
  for (const auto& c : cases) {
    auto l = LoadArgs(c.args, c.start);
    ASSERT_TRUE(l.status) << c.name << ": " << l.status.error().Message();
    EXPECT_EQ(l.config.Docker, c.want) << c.name;
  }

  // Without default content a section is switched on empty.
  Config cfg;
  std::ostringstream out;
  ASSERT_TRUE(LoadWithParsers(reflect::ValueOf(cfg), std::nullopt, {"--swarmmode.network=n"},
                              Custom(), out));
  ASSERT_TRUE(cfg.SwarmMode);
  EXPECT_EQ(cfg.SwarmMode->Network, "n");
  // Runs on the same record as the load above. With no default record the switch gives a zero
  // GraceTimeOut, not the 10s that Defaults would supply.
  ASSERT_TRUE(LoadWithParsers(reflect::ValueOf(cfg), std::nullopt, {"--lifecycle"}, Custom(), out));
  EXPECT_EQ(cfg.LifeCycle, sample::LifeCycle{});
}

TEST(Load, ParseErrorsPrintTheErrorAndTheHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // A long flag that is not boolean takes its value only after "=", so the separate word DEBUG
  // does not count, unlike the word after the short -c. A number with a fraction is not taken as
  // seconds and fails for lack of a unit.
  const Case cases[] = {
      {{"--nosuchflag=1"}, "unknown flag: --nosuchflag"},
      {{"--loglevel", "DEBUG"}, "flag needs an argument: --loglevel"},
      {{"--gracetimeout=1.5"},
       "invalid argument \"1.5\" for --gracetimeout=1.5: time: missing unit in duration \"1.5\""},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
  };
  for (const auto& c : cases) {
    Config start;
    start.LogLevel = "kept";
    auto l = LoadArgs(c.args, start);
    ASSERT_FALSE(l.status) << base::Sprint(c.args);
    EXPECT_EQ(l.status.error().Message(), c.want);
    EXPECT_TRUE(l.output.starts_with("Error here : " + c.want + "\nUsage: ")) << l.output;
    EXPECT_NE(l.output.find("\nFlags:\n"), std::string::npos);
    EXPECT_EQ(l.config.LogLevel, "kept");  // nothing is filled
  }
  // Help counts as a failed load, so callers must test for kHelp to tell it from a real error. The
  // output has no "Error here" line in front.
  auto help = LoadArgs({"--help"});
  ASSERT_FALSE(help.status);
  EXPECT_TRUE(help.status.error().Is(&kHelp));
  EXPECT_TRUE(help.output.starts_with("Usage: ")) << help.output;
}

TEST(Load, MissingParserIsReportedAfterTheOtherFlagsAreFilled) {
  sample::WithLabels cfg;
  std::ostringstream out;
  // The flag for Labels is not given, so the error comes from the record having a described field
  // without a parser, not from an argument.
  auto status = LoadWithParsers(reflect::ValueOf(cfg), std::nullopt, {"--name=n"}, {}, out);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(&kParserNotFound));
  EXPECT_EQ(status.error().Message(), "parser not found or custom parser missing");
  EXPECT_EQ(cfg.Name, "n");
}

TEST(Load, RecordErrors) {
  std::ostringstream out;
  sample::Twice twice;
  // The argument lists in this test are empty: a malformed record is reported even when no flag is
  // used.
  auto dup = LoadWithParsers(reflect::ValueOf(twice), std::nullopt, {}, {}, out);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "tag already exists: same");

  sample::Unexported unexported;
  auto lower = LoadWithParsers(reflect::ValueOf(unexported), std::nullopt, {}, {}, out);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().Message(), "field lower is an unexported field");

  Config cfg;
  sample::Swarm other;
  auto mismatch = LoadWithParsers(reflect::ValueOf(cfg), reflect::ValueOf(other), {}, {}, out);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(),
            "parameters defaultValue and defaultPointersValue must be the same struct. "
            "defaultValue type: *sample.Config is not defaultPointersValue type: *sample.Swarm");
}

TEST(GetBoolFlags, BooleanFieldsAndSectionSwitches) {
  Config cfg;
  auto names = GetBoolFlags(reflect::ValueOf(cfg));
  ASSERT_TRUE(names);
  // The names come in alphabetical order, not field order. Docker and its TLS part are absent from
  // cfg but still listed, because the flags follow from the types and not from the values present.
  EXPECT_EQ(*names,
            (std::vector<std::string>{"debug", "docker", "docker.tls", "docker.tls.insecure",
                                      "docker.watch", "lifecycle", "swarmmode"}));
}

// Owns all that a Varsk instance points to: commands, records and output stream. It must outlive
// the instance and must not be copied or moved in between, as the configured values refer to its
// own members.
struct Tree {
  Config rootConfig;
  Config defaults = Defaults();
  sample::Swarm bootstrapConfig;
  sample::Swarm bootstrapDefaults;
  Command root{.Name = "quorvessa", .Description = "Test program"};
  Command bootstrap{.Name = "bootstrap", .Description = "Bootstrap a cluster"};
  Command version{.Name = "version", .Description = "Print version"};
  Command support{.Name = "support", .Description = "Support", .HideHelp = true};
  std::ostringstream out;

  std::unique_ptr<Varsk> Make(std::vector<std::string> args) {
    root.Config = reflect::ValueOf(rootConfig);
    root.DefaultPointersConfig = reflect::ValueOf(defaults);
    bootstrap.Config = reflect::ValueOf(bootstrapConfig);
    bootstrap.DefaultPointersConfig = reflect::ValueOf(bootstrapDefaults);
    // These two commands have no options of their own to test, so they borrow a record that
    // already exists.
    version.Config = support.Config = reflect::ValueOf(bootstrapDefaults);
    auto v = New(&root, std::move(args));
    // Added out of alphabetical order on purpose of the listing check: the help is expected to
    // show bootstrap before version.
    v->AddCommand(&version);
    v->AddCommand(&bootstrap);
    v->AddCommand(&support);
    v->AddParser<sample::Words>(std::make_shared<parse::MethodParser<sample::Words>>());
    v->SetOutput(out);
    return v;
  }
};

TEST(Varsk, SelectsTheCommandFromTheFirstWord) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // command name, or the error
  };
  // An empty first argument selects the root command even though a word follows it. The error
  // shows the lower-cased word, so "NoSuch" is reported as nosuch.
  const Case cases[] = {
      {{"Bootstrap", "--network=n"}, "bootstrap"},
      {{"--debug"}, "quorvessa"},
      {{}, "quorvessa"},
      {{"", "x"}, "quorvessa"},
      {{"nosuch"}, "command nosuch not found"},
      {{"NoSuch"}, "command nosuch not found"},
  };
  for (const auto& c : cases) {
    Tree t;
    auto v = t.Make(c.args);
    auto command = v->GetCommand();
    EXPECT_EQ(command ? (*command)->Name : command.error().Message(), c.want);
  }

  Tree t;
  auto v = t.Make({"bootstrap", "--network=n"});
  // Choosing the command first makes Parse read only the arguments after the word bootstrap.
  ASSERT_TRUE(v->GetCommand());
  auto parsed = v->Parse(&t.bootstrap);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(t.bootstrapConfig.Network, "n");
}

TEST(Varsk, RunParsesThenRunsTheCommand) {
  Tree t;
  std::string seen;
  // Copies the log level at the moment Run is called, which proves that the record was filled
  // beforehand; looking at the record afterwards would not show the order.
  t.root.Run = [&] {
    seen = t.rootConfig.LogLevel;
    return base::Ok();
  };
  ASSERT_TRUE(t.Make({"--loglevel=info", "--entrypoints=a"})->Run());
  EXPECT_EQ(seen, "info");
  EXPECT_EQ(std::vector<std::string>(t.rootConfig.EntryPoints), std::vector<std::string>{"a"});

  Tree failing;
  failing.root.Run = [] { return base::Status(base::NewError("run failed")); };
  auto status = failing.Make({})->Run();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "run failed");
}

// Pads with blanks up to the width but never cuts, so text that is too long shifts the row and
// makes the comparison fail instead of being hidden.
std::string Padded(std::string_view text, size_t width) {
  std::string s(text);
  s.resize(std::max(width, s.size()), ' ');
  return s;
}

TEST(Help, RootListsVisibleCommandsAndEveryFlagWithItsDefault) {
  Tree t;
  t.rootConfig.GraceTimeOut = 10s;
  t.rootConfig.LogLevel = "ERROR";
  t.rootConfig.EntryPoints = {"http", "https"};
  auto v = t.Make({"--help"});
  // GetCommand is not called, so Parse works on the full argument list.
  auto parsed = v->Parse(&t.root);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().Is(&kHelp));

  // Each column is one wider than its longest cell: "--docker.refreshinterval" has 24 characters,
  // giving 25, and the help of docker has 43, giving 44. A longer flag or help text in the sample
  // records changes these widths. Rows without a default keep the trailing blanks.
  auto row = [](std::string_view shortCell, std::string_view flag, std::string_view help,
                std::string_view def) {
    return Padded(shortCell, 4) + Padded(std::string("--") + std::string(flag), 25) +
           Padded(help, 44) + std::string(def) + "\n";
  };
  // Rows follow the flag names alphabetically, with help last, and the hidden support command is
  // not listed. Defaults come from the root record, or from Defaults for sections the record
  // lacks, such as 15s for docker.refreshinterval. Empty strings and section switches show no
  // default, but false and 0 do.
  std::string want =
      "Test program\n\n"
      "Usage: quorvessa [flags] <command> [<arguments>]\n\n"
      "Use \"quorvessa <command> --help\" for help on any command.\n\n"
      "Commands:\n"
      "\t" +
      Padded("bootstrap", 50) +
      " Bootstrap a cluster\n"
      "\t" +
      Padded("version", 50) +
      " Print version\n"
      "\n"
      "Flag's usage: quorvessa [--flag=flag_argument] [-f[flag_argument]] ...     set "
      "flag_argument to flag(s)\n"
      "          or: quorvessa [--flag[=true|false| ]] [-f[true|false| ]] ...     set "
      "true/false to boolean flag(s)\n"
      "\nFlags:\n" +
      row("-c,", "configfile", "Configuration file to use (TOML).", "") +
      row("-d,", "debug", "Enable debug mode", "(default \"false\")") +
      row("", "docker", "Enable Docker backend with default settings", "") +
      row("", "docker.endpoint", "Docker server endpoint",
          "(default \"unix:///var/run/docker.sock\")") +
      row("", "docker.filename", "Override default configuration template", "") +
      row("", "docker.refreshinterval", "Polling interval", "(default \"15s\")") +
      row("", "docker.tls", "Enable Docker TLS support", "") +
      row("", "docker.tls.ca", "TLS CA", "(default \"default-ca\")") +
      row("", "docker.tls.insecure", "TLS insecure skip verify", "(default \"true\")") +
      row("", "docker.watch", "Watch provider", "(default \"true\")") +
      row("", "entrypoints", "Entrypoints definition", "(default \"http,https\")") +
      row("-g,", "gracetimeout", "Grace time-out", "(default \"10s\")") +
      row("", "lifecycle", "Timeouts influencing the server life cycle", "") +
      row("", "lifecycle.gracetimeout", "Duration to give active requests", "(default \"10s\")") +
      row("-l,", "loglevel", "Log level", "(default \"ERROR\")") +
      row("", "maxbody", "Largest body", "(default \"0\")") +
      row("", "swarmmode", "Swarm mode", "") + row("", "swarmmode.network", "Network to use", "") +
      row("-h,", "help", "Print Help (this message) and exit", "");
  EXPECT_EQ(t.out.str(), want);
}

TEST(Help, SubCommandsListNoneLongTextsWrapAndHiddenHelpFails) {
  Tree t;
  auto v = t.Make({"bootstrap", "-h"});
  ASSERT_TRUE(v->GetCommand());
  ASSERT_FALSE(v->Parse(&t.bootstrap));
  EXPECT_EQ(t.out.str().find("Commands:"), std::string::npos) << t.out.str();
  EXPECT_TRUE(t.out.str().starts_with("Bootstrap a cluster\n\nUsage: bootstrap [flags]"));

  Tree hidden;
  auto h = hidden.Make({"support", "--help"});
  ASSERT_TRUE(h->GetCommand());
  auto status = h->Parse(&hidden.support);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "command support not found");
  // Refusing the help of a hidden command must leave the output untouched, without even an error
  // line.
  EXPECT_EQ(hidden.out.str(), "");

  // 100 characters without a blank: 80 and 20 on two rows; with blanks the cut falls at the
  // last blank within 80 characters.
  std::string solid(100, 'x');
  // 93 characters: the last blank within the first 80 is the one after the 70 a's. The cut drops
  // it, and the remaining 22 characters go on the second row.
  std::string words = std::string(70, 'a') + " " + std::string(20, 'b') + " " + "c";
  FlagTable flags;
  reflect::FieldInfo solidField;
  solidField.description = solid;
  reflect::FieldInfo wordsField;
  wordsField.description = words;
  // The table stores pointers to the field records above, so these must stay alive until the help
  // has been printed.
  flags["solid"] = {&solidField, &reflect::TypeOf<std::string>()};
  flags["words"] = {&wordsField, &reflect::TypeOf<std::string>()};
  auto parsers = parse::LoadParsers({});
  std::ostringstream out;
  Command cmd{.Name = "p"};
  ASSERT_TRUE(PrintHelpWithCommand(flags, DefaultTable(), *parsers, &cmd, {}, out));
  std::string text = out.str();
  // Skips the 7 characters of the heading and its newline, so that only the table is compared.
  std::string table = text.substr(text.find("Flags:\n") + 7);
  // The flag column is 8 wide, "--solid" plus one blank, and the text column 81, the limit of 80
  // plus one. Continuation rows start with 12 blanks, the 4 of the short-flag column and these 8,
  // which puts their text under the first row's. The empty default table adds nothing after the
  // text.
  EXPECT_EQ(table, Padded("", 4) + Padded("--solid", 8) + Padded(std::string(80, 'x'), 81) + "\n" +
                       Padded("", 12) + Padded(std::string(20, 'x'), 81) + "\n" + Padded("", 4) +
                       Padded("--words", 8) + Padded(std::string(70, 'a'), 81) + "\n" +
                       Padded("", 12) + Padded(std::string(20, 'b') + " c", 81) + "\n" +
                       Padded("-h,", 4) + Padded("--help", 8) +
                       Padded("Print Help (this message) and exit", 81) + "\n");
}

}  // namespace
}  // namespace varsk
