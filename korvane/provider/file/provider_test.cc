#include "korvane/provider/file/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "korvane/safe/pool.h"
#include "platform/testing/testing.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::provider::file {
namespace {

using namespace std::chrono_literals;
using test::tlsfixture::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using types::ConfigMessage;
using types::Configuration;
namespace fs = std::filesystem;

// "backend=url ... | frontend>backend ..." in name order.
std::string Describe(const Configuration& c) {
  std::string out;
  for (const auto& [name, b] : c.Backends) {
    out += name + "=" + (b && !b->Servers.empty() ? b->Servers.begin()->second.URL : "") + " ";
  }
  out += "|";
  for (const auto& [name, f] : c.Frontends) {
    out += " " + name + ">" + (f ? f->Backend : "");
  }
  return out;
}

std::vector<std::string> Matching(const LogCapture& logs, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : logs.Lines()) {
    if (line.find(text) != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

class Folder {
 public:
  Folder() {
    char tmpl[] = "/tmp/qv-file-provider-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Folder() { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& Dir() const { return dir_; }
  // In place: truncated, then written.
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
  }
  // Written beside and renamed onto the name, as editors save.
  void Replace(const std::string& name, const std::string& text) const {
    Write(name + ".new", text);
    fs::rename(Path(name + ".new"), Path(name));
  }

 private:
  std::string dir_;
};

std::string Backend(const std::string& name, const std::string& url) {
  return "[backends." + name + ".servers.s1]\nurl = \"" + url + "\"\n";
}

TEST(BuildConfiguration, DirectoryWalk) {
  struct Case {
    std::string folder;
    std::string want;  // Describe, or "error: <prefix>"
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      // a.toml comes first; c.TOML and c.json are not read.
      {"first_wins",
       "fromb=http://b:80 web=http://a:80 |",
       {"warning: Backend web already configured, skipping"}},
      // m/ is merged where "m" falls in the walk: after a.toml, before z.toml.
      {"subdir",
       "a=http://a:80 m=http://m:80 | f>a g>m",
       {"warning: Frontend f already configured, skipping",
        "warning: Backend m already configured, skipping",
        "warning: Frontend g already configured, skipping"}},
      {"template", "error: template: ", {}},
      {"comments", "|", {}},
      {"missing", "error: unable to read directory testdata/missing: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    LogCapture& logs = LogCapture::Start();
    Provider p;
    p.Directory = "testdata/" + c.folder;
    auto got = p.BuildConfiguration();
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), StartsWith(c.want.substr(7)));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Describe(*got), c.want);
    EXPECT_FALSE(got->Backends.IsNil());
    EXPECT_FALSE(got->Frontends.IsNil());
    EXPECT_EQ(Matching(logs, "already configured"), c.warnings);
  }
}

TEST(BuildConfiguration, SourcePrecedenceAndRendering) {
  struct Case {
    Provider p;
    std::string want;
  };
  auto with = [](std::string dir, std::string filename, std::string korvaneFile) {
    Provider p;
    p.Directory = std::move(dir);
    p.Filename = std::move(filename);
    p.KorvaneFile = std::move(korvaneFile);
    return p;
  };
  const std::string braces = "testdata/template/x.toml";
  const Case cases[] = {
      // "{{" is a template error where the file is rendered, plain text where it is not.
      {with("", braces, ""), "error: template: "},
      {with("", "", braces), "| f>web {{ not a template"},
      {with("testdata/comments", braces, braces), "|"},
      {with("", "testdata/comments/only.toml", braces), "|"},
      {with("", "testdata/none.toml", ""),
       "error: error reading configuration file: testdata/none.toml - open testdata/none.toml: "},
      {with("", "", ""), "error: Error using file configuration backend, no filename defined"},
  };
  for (const auto& c : cases) {
    auto got = c.p.BuildConfiguration();
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got) << c.want;
      EXPECT_THAT(got.error().Message(), StartsWith(c.want.substr(7)));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(Describe(*got), c.want);
    }
  }
}

TEST(BuildConfiguration, TLSEntriesReadAsFileOrContentAndBadOnesDropped) {
  Folder f;
  f.Write("cert.pem", "CERT FROM FILE");
  fs::create_directory(f.Path("unreadable.pem"));  // exists, so it is a path, and cannot be read
  auto entry = [](const std::string& ep, const std::string& cert, const std::string& key) {
    return "[[tls]]\nentryPoints = [\"" + ep + "\"]\n[tls.certificate]\ncertFile = \"" + cert +
           "\"\nkeyFile = \"" + key + "\"\n";
  };
  f.Write("conf.toml", entry("one", f.Path("cert.pem"), "KEY ONE") +
                           entry("two", f.Path("unreadable.pem"), "KEY TWO") +
                           "[[tls]]\nentryPoints = [\"three\"]\n" +
                           entry("four", "CERT FOUR", f.Path("unreadable.pem")) +
                           entry("five", "CERT FIVE", "KEY FIVE"));
  LogCapture& logs = LogCapture::Start();
  Provider p;
  p.Filename = f.Path("conf.toml");
  auto got = p.BuildConfiguration();
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> kept;
  for (const auto& t : got->TLS) {
    kept.push_back(t->EntryPoints.at(0) + ":" + t->Certificate->CertFile + "," +
                   t->Certificate->KeyFile);
  }
  EXPECT_THAT(kept, ElementsAre("one:CERT FROM FILE,KEY ONE", "five:CERT FIVE,KEY FIVE"));
  int errors = 0;
  for (const auto& line : logs.Lines()) {
    errors += line.starts_with("error: ") ? 1 : 0;
  }
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(Describe(*got), "|") << "TLS entries alone: no backend or frontend table";
}

// A provider watching in a pool, and what it sends.
class Watching {
 public:
  explicit Watching(Provider p) : pool_(safe::NewPool(base::Background())) {
    p.Watch = true;
    auto st = p.Provide(ch_, *pool_);
    EXPECT_TRUE(st) << st.error().Message();
  }
  ~Watching() { pool_->Stop(); }

  // The next message's Describe; "none" when nothing comes within a long bound.
  std::string Next() {
    auto m = ch_.RecvFor(10s);
    if (!m) {
      return "none";
    }
    EXPECT_EQ(m->ProviderName, "file");
    return Describe(*m->Configuration);
  }
  // Receives until `want`; every message before it must be one of `allowed` (the empty
  // configuration of a file caught between truncation and write, a repeat of `want`).
  ::testing::AssertionResult NextIs(const std::string& want,
                                    const std::vector<std::string>& allowed = {"|"}) {
    while (true) {
      std::string got = Next();
      if (got == want) {
        return ::testing::AssertionSuccess();
      }
      if (std::find(allowed.begin(), allowed.end(), got) == allowed.end()) {
        return ::testing::AssertionFailure() << "got " << got << ", want " << want;
      }
    }
  }
  void Drain() {
    while (ch_.TryRecv()) {
    }
  }

 private:
  base::Chan<ConfigMessage> ch_{100};
  std::unique_ptr<safe::Pool> pool_;
};

TEST(Provide, WithFilenameOnlyTheFileCounts) {
  Folder f;
  f.Write("conf.toml", Backend("one", "http://one"));
  LogCapture& logs = LogCapture::Start();
  Provider p;
  p.Filename = f.Path("conf.toml");
  Watching w(p);
  ASSERT_TRUE(w.NextIs("one=http://one |"));

  // Another file of the folder sends nothing: the next message is the file's own change.
  f.Write("other.toml", Backend("other", "http://other"));
  f.Replace("other.toml", Backend("other", "http://other2"));
  f.Write("conf.toml", Backend("two", "http://two"));
  ASSERT_TRUE(w.NextIs("two=http://two |"));
  f.Replace("conf.toml", Backend("three", "http://three"));
  ASSERT_TRUE(w.NextIs("three=http://three |", {"two=http://two |"}));

  fs::remove(f.Path("conf.toml"));
  std::string gone = "debug: Unable to watch " + f.Path("conf.toml") + " : stat " +
                     f.Path("conf.toml") + ": No such file or directory";
  ASSERT_TRUE(test::Eventually([&] { return logs.Has(gone); })) << gone;
  // The events of the writes before the removal were all handled before it: what they sent
  // (repeats of "three" for the in-place write's later events) is in the channel by now.
  w.Drain();
  f.Write("conf.toml", Backend("four", "http://four"));
  // Nothing was sent for the removal: no repeat of "three" comes first.
  EXPECT_TRUE(w.NextIs("four=http://four |"));
}

TEST(Provide, InDirectoryModeAnyChangeSendsAndAFailedRebuildSendsNothing) {
  Folder f;
  f.Write("a.toml", Backend("a", "http://a"));
  LogCapture& logs = LogCapture::Start();
  Provider p;
  p.Directory = f.Dir();
  Watching w(p);
  ASSERT_TRUE(w.NextIs("a=http://a |"));

  f.Replace("b.tmpl", Backend("b", "http://b"));
  ASSERT_TRUE(w.NextIs("a=http://a b=http://b |", {"a=http://a |"}));
  w.Drain();

  // The broken file fails every rebuild until it goes: what is in force is never replaced.
  f.Replace("bad.toml", "[backends.bad");
  ASSERT_TRUE(test::Eventually(
      [&] { return logs.Has("error: Error occurred during watcher callback: "); }));
  fs::remove(f.Path("bad.toml"));
  f.Replace("c.toml", Backend("c", "http://c"));
  EXPECT_TRUE(w.NextIs("a=http://a b=http://b c=http://c |", {"a=http://a b=http://b |"}));
}

TEST(Provide, WithoutWatchSendsOnceAndAnErrorSendsNothing) {
  base::Chan<ConfigMessage> ch(2);
  auto pool = safe::NewPool(base::Background());
  Provider p;
  p.Directory = "testdata/first_wins";
  ASSERT_TRUE(p.Provide(ch, *pool));
  auto m = ch.TryRecv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ProviderName, "file");
  EXPECT_EQ(Describe(*m->Configuration), "fromb=http://b:80 web=http://a:80 |");

  p.Directory = "testdata/template";
  p.Watch = true;
  EXPECT_FALSE(p.Provide(ch, *pool));
  EXPECT_FALSE(ch.TryRecv());
  pool->Stop();
}

}  // namespace
}  // namespace korvane::provider::file
