/*
 * Exercises FlagSet through one fixed set of five flags: two booleans, a string, a duration and a
 * repeatable word list. ParseArgs defines them, parses the given arguments and unpacks the results
 * into a plain struct, which the table-driven tests compare field by field or whose error text
 * they match exactly. The last test builds its own set, because it is about the definitions
 * themselves.
 */
#include "varsk/flagset/flagset.h"

#include <gtest/gtest.h>

namespace varsk::flagset {
namespace {

using namespace std::chrono_literals;

// A list option: every occurrence appends.
struct Words {
  std::vector<std::string> items;
  base::Status Set(std::string_view s) {
    // Appending instead of assigning shows that Set runs once for each occurrence and in order.
    items.emplace_back(s);
    return base::Ok();
  }
  std::string String() const { return base::Sprint(items); }
};

// The result of one ParseArgs call: the five flag values, then the names that were set and the
// arguments left over.
struct Parsed {
  bool debug = false;
  bool verbose = false;
  std::string level;
  base::Duration grace{};
  std::vector<std::string> words;
  std::vector<std::string> changed;
  std::vector<std::string> rest;
};

base::Result<Parsed> ParseArgs(const std::vector<std::string>& args) {
  // A fresh set per call keeps values from carrying over between cases.
  FlagSet fs;
  // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns a Result.
  EXPECT_TRUE(fs.Add("debug", 'd', "debug mode", std::make_unique<parse::BoolValue>()));
  EXPECT_TRUE(fs.Add("verbose", 'v', "", std::make_unique<parse::BoolValue>()));
  EXPECT_TRUE(fs.Add("loglevel", 'l', "log level", std::make_unique<parse::StringValue>()));
  EXPECT_TRUE(
      fs.Add("gracetimeout", 'g', "", std::make_unique<parse::MethodParser<parse::Duration>>()));
  EXPECT_TRUE(fs.Add("word", 0, "", std::make_unique<parse::MethodParser<Words>>()));
  if (auto status = fs.Parse(args); !status) {
    return status.error();
  }
  Parsed p;
  // any_cast throws when the type differs from the one held, so these types must follow the
  // parsers added above.
  p.debug = std::any_cast<bool>(fs.Lookup("debug")->Get());
  p.verbose = std::any_cast<bool>(fs.Lookup("verbose")->Get());
  p.level = std::any_cast<std::string>(fs.Lookup("loglevel")->Get());
  p.grace = std::any_cast<base::Duration>(fs.Lookup("gracetimeout")->Get());
  p.words = std::any_cast<Words>(fs.Lookup("word")->Get()).items;
  p.changed = fs.Changed();
  p.rest = fs.Args();
  return p;
}

TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool debug, verbose;
    std::string level;
    base::Duration grace;
    std::vector<std::string> words, rest;
  };
  // The cases fix some less obvious rules. A bare "10" for the duration counts as seconds.
  // Repeated flags call Set again, so words collects "a" and "b" while level ends as "y". In
  // "--debug true" the boolean does not take the next word, which lands in rest. After "--", even
  // "--debug" is a plain argument.
  const Case cases[] = {
      {{"--debug"}, true, false, "", 0s, {}, {}},
      {{"--debug=false", "--verbose=true"}, false, true, "", 0s, {}, {}},
      {{"--loglevel=DEBUG"}, false, false, "DEBUG", 0s, {}, {}},
      {{"--loglevel="}, false, false, "", 0s, {}, {}},
      {{"--loglevel=a=b"}, false, false, "a=b", 0s, {}, {}},
      {{"-g", "10"}, false, false, "", 10s, {}, {}},
      {{"-g10s"}, false, false, "", 10s, {}, {}},
      {{"-g=1m"}, false, false, "", 1min, {}, {}},
      {{"-dv"}, true, true, "", 0s, {}, {}},
      {{"-dlINFO"}, true, false, "INFO", 0s, {}, {}},
      {{"-d=false"}, false, false, "", 0s, {}, {}},
      {{"--word=a", "--word=b", "--loglevel=x", "--loglevel=y"},
       false,
       false,
       "y",
       0s,
       {"a", "b"},
       {}},
      {{"cmd", "--debug", "-", "more"}, true, false, "", 0s, {}, {"cmd", "-", "more"}},
      {{"--debug", "true"}, true, false, "", 0s, {}, {"true"}},
      {{"--", "--debug", "-x"}, false, false, "", 0s, {}, {"--debug", "-x"}},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    // ASSERT rather than EXPECT, because the lines below read through p.
    ASSERT_TRUE(p) << base::Sprint(c.args) << ": " << p.error().Message();
    EXPECT_EQ(p->debug, c.debug) << base::Sprint(c.args);
    EXPECT_EQ(p->verbose, c.verbose) << base::Sprint(c.args);
    EXPECT_EQ(p->level, c.level) << base::Sprint(c.args);
    EXPECT_EQ(p->grace, c.grace) << base::Sprint(c.args);
    EXPECT_EQ(p->words, c.words) << base::Sprint(c.args);
    EXPECT_EQ(p->rest, c.rest) << base::Sprint(c.args);
  }
}

TEST(FlagSet, ChangedListsEachFlagOnceInOrder) {
  auto p = ParseArgs({"--word=a", "-d", "--word=b", "--loglevel=x"});
  ASSERT_TRUE(p);
  // "word" comes first and once although it was given twice, and "-d" is listed under its long
  // name.
  EXPECT_EQ(p->changed, (std::vector<std::string>{"word", "debug", "loglevel"}));
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Short-flag errors quote what is left of the run: "-dz" has used up d and reports "-z", while
  // "-zd" fails on its first letter and reports "-zd". A refused value quotes the whole argument
  // for a long flag, but just "-g" for a short one.
  const Case cases[] = {
      {{"--nosuchflag=1"}, "unknown flag: --nosuchflag"},
      {{"--loglevel", "DEBUG"}, "flag needs an argument: --loglevel"},
      {{"-dz"}, "unknown shorthand flag: 'z' in -z"},
      {{"-zd"}, "unknown shorthand flag: 'z' in -zd"},
      {{"-dl"}, "flag needs an argument: 'l' in -l"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--gracetimeout=abc"},
       "invalid argument \"abc\" for --gracetimeout=abc: time: invalid duration \"abc\""},
      {{"-g", "1.5"}, "invalid argument \"1.5\" for -g: time: missing unit in duration \"1.5\""},
      {{"--debug=yes"},
       "invalid argument \"yes\" for --debug=yes: strconv.ParseBool: parsing \"yes\": invalid "
       "syntax"},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    ASSERT_FALSE(p) << base::Sprint(c.args);
    EXPECT_EQ(p.error().Message(), c.want);
  }
  // "-dh" shows that help is also found inside a run, after a boolean. The identity is checked,
  // not the text.
  for (const auto& help : {"--help", "-h", "-dh"}) {
    auto p = ParseArgs({help});
    ASSERT_FALSE(p) << help;
    EXPECT_TRUE(p.error().Is(&kHelp)) << help;
  }
}

TEST(FlagSet, DefinedHelpIsAnOrdinaryFlagAndNamesAreUnique) {
  FlagSet fs;
  ASSERT_TRUE(fs.Add("help", 'h', "", std::make_unique<parse::BoolValue>()));
  // With a flag defined under h, Parse sets it and does not return ErrHelp.
  ASSERT_TRUE(fs.Parse({"-h"}));
  EXPECT_EQ(fs.Changed(), std::vector<std::string>{"help"});

  // Shorthand 0 leaves the name as the one possible clash; the next Add has a new name and clashes
  // on the shorthand alone.
  EXPECT_FALSE(fs.Add("help", 0, "", std::make_unique<parse::BoolValue>()));
  auto dup = fs.Add("hostname", 'h', "", std::make_unique<parse::StringValue>());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "flag shorthand -h of --hostname is already used by --help");
}

}  // namespace
}  // namespace varsk::flagset
