// Both archive kinds written and read back in memory, cross-checked with tar and unzip.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "pkg/archive/archive.h"
#include "pkg/archive/archiver/archiver.h"
#include "pkg/archive/archivereader/archivereader.h"
#include "platform/base/fmt.h"
#include "platform/testing/testing.h"

namespace quorvessa::archive {
namespace {

// Close has to run before the return, as the end of the archive is written only then. The entries
// go in as given, so the order of the vector is the order a reader must see.
std::string Write(const std::string& type,
                  const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  auto w = archiver::New(out, type);
  EXPECT_OK(w);
  for (const auto& [name, content] : entries) {
    EXPECT_OK((*w)->AddFile(name, content));
  }
  EXPECT_OK((*w)->Close());
  return out;
}

// What `command` prints for the archive saved in a file.
std::string Listing(const std::string& command, const std::string& bytes) {
  char tmpl[] = "/tmp/qv-archive-list-XXXXXX";
  int fd = mkstemp(tmpl);
  // mkstemp both creates the file and opens it. Only the unique name is needed here, so the
  // descriptor is given back and the stream below opens the file again.
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes the bytes to disk
  // before the command reads them.
  std::ofstream(tmpl, std::ios::binary) << bytes;
  std::string out;
  // Standard error is joined to the output, so a tool's complaint shows up in the text that a
  // failed expectation prints.
  if (FILE* p = popen((command + " " + tmpl + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
      out.append(buf, n);
    }
    pclose(p);
  }
  std::remove(tmpl);
  return out;
}

// The third name is 138 characters long (5 + 120 + 13), more than the 100 bytes of a tar header's
// name field, so it cannot sit there whole. The last entry has no content and takes the path in
// AddFile that writes a header only.
const std::vector<std::pair<std::string, std::string>> kEntries = {
    {"version", "1"},
    {"config.json", R"({"EntryPoints":{}})"},
    {"acme/" + std::string(120, 'n') + "/account.json", "{}"},
    {"empty", ""},
};

TEST(ArchiveFormat, RoundTripsEntryByEntryAndByName) {
  for (const std::string type : {"tar", "zip"}) {
    SCOPED_TRACE(type);
    const std::string bytes = Write(type, kEntries);
    auto r = archivereader::New(bytes, type);
    ASSERT_OK(r);
    for (const auto& [name, content] : kEntries) {
      auto e = (*r)->ReadNext();
      ASSERT_OK(e);
      EXPECT_EQ(e->first, name);
      EXPECT_EQ(e->second, content);
    }
    auto end = (*r)->ReadNext();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(archivereader::ErrEndOfArchive));
    // Past every entry: only the zip reader finds one again.
    auto again = (*r)->ReadFile("config.json");
    // The tar reader searches from the position it has reached, which is the end by now, while the
    // zip reader opens a second handle on the same bytes for a lookup by name.
    if (type == "zip") {
      ASSERT_OK(again);
      EXPECT_EQ(*again, R"({"EntryPoints":{}})");
    } else {
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().Is(archivereader::ErrFileNotFound));
    }
    // A new reader starts at the first entry, so this lookup passes all four names before it
    // reports the missing one.
    auto fresh = archivereader::New(bytes, type);
    ASSERT_OK(fresh);
    auto missing = (*fresh)->ReadFile("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "file not found");
  }
}

TEST(ArchiveFormat, ToolsSeeOwnerOnlyTarFilesAndDeflatedZipEntries) {
  const std::string tar = Listing("tar -tvf", Write("tar", kEntries));
  // The mode comes from the 0600 that AddFile sets, and the zeros are the user and group ids,
  // which it leaves unset.
  EXPECT_NE(tar.find("-rw------- 0/0"), std::string::npos) << tar;
  EXPECT_NE(tar.find(std::string(120, 'n')), std::string::npos) << tar;
  const std::string zip = Listing("unzip -v", Write("zip", kEntries));
  EXPECT_NE(zip.find("Defl:N"), std::string::npos) << zip;
  // No entry may be listed as stored, and that includes the one without content.
  EXPECT_EQ(zip.find("Stored"), std::string::npos) << zip;
}

TEST(ArchiveFormat, UnknownKindsAndForeignBytesFail) {
  std::string out;
  auto w = archiver::New(out, "tgz");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "unknown archive type \"tgz\"");
  auto r = archivereader::New("x", "tgz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown archive type \"tgz\"");
  // These bytes hold no zip directory, so the failure must come from New itself and not from the
  // first read.
  auto notZip = archivereader::New(std::string(600, 'x'), "zip");
  ASSERT_FALSE(notZip);
  EXPECT_TRUE(notZip.error().Message().starts_with("unable to create reader: "))
      << notZip.error().Message();
}

TEST(ArchiveFormat, DamagedArchives) {
  // A corrupt tar gives its first error again from every later call.
  const std::string tar = Write("tar", {{"version", "1"}, {"big", std::string(8192, 'b')}});
  // The first entry takes a 512-byte header and one 512-byte block, and the header of the second
  // another 512. A cut at 2048 therefore leaves 512 of its 8192 content bytes: the header still
  // reads, the content does not.
  auto t = archivereader::New(tar.substr(0, 2048), "tar");
  ASSERT_OK(t);
  ASSERT_OK((*t)->ReadNext());
  auto first = (*t)->ReadNext();
  ASSERT_FALSE(first);
  EXPECT_FALSE(first.error().Is(archivereader::ErrEndOfArchive));
  EXPECT_EQ((*t)->ReadNext().error().Message(), first.error().Message());
  // The entry exists, but the lookup shares the failed cursor with ReadNext and so gets the stored
  // error.
  EXPECT_EQ((*t)->ReadFile("version").error().Message(), first.error().Message());

  std::string zip = Write("zip", {{"version", "1"}, {"config.json", "{}"}});
  // These four bytes open each record of a zip's central directory, so the first match is the
  // record of the first entry, version.
  const size_t directory = zip.find("PK\x01\x02");
  ASSERT_NE(directory, std::string::npos);
  // Without its central directory the bytes are no zip archive.
  auto cut = archivereader::New(zip.substr(0, directory), "zip");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Message().starts_with("unable to create reader: "))
      << cut.error().Message();

  // An entry of a method the reader lacks cannot be opened; the reader goes on past it, and
  // finds the other entries by name.
  zip[8] = zip[directory + 10] = 6;
  // The two bytes just set are the method fields of the same entry, one in its local header and
  // one in its directory record. They are changed together so that both places agree.
  auto z = archivereader::New(zip, "zip");
  ASSERT_OK(z);
  auto unopened = (*z)->ReadNext();
  ASSERT_FALSE(unopened);
  EXPECT_TRUE(unopened.error().Message().starts_with("version: open compressed file: "))
      << unopened.error().Message();
  // The failure above was not fatal for a zip, so the cursor did not store it and moves on to the
  // second entry.
  auto next = (*z)->ReadNext();
  ASSERT_OK(next);
  EXPECT_EQ(next->first, "config.json");
  EXPECT_TRUE(
      (*z)->ReadFile("version").error().Message().starts_with("version: open compressed file: "));
  EXPECT_EQ((*z)->ReadFile("config.json").value_or("missing"), "{}");
  ASSERT_OK((*z)->Close());
  // The closed state is checked before the cursor, so the answer no longer depends on which
  // entries are left.
  EXPECT_EQ((*z)->ReadNext().error().Message(), "zip archive is not open");
}

TEST(ArchiveFormat, EntriesAndTheirTotalAreBounded) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // The whole message is compared, so a case fails if either the entry named or the bound printed
  // is wrong.
  const std::string tooBig = "%s: the entry holds more than the %d bytes an archive entry may hold";
  const std::string tooMuch =
      "%s: the archive's entries hold more than the %d bytes an archive may hold";
  const archivereader::Limits small{.Entry = 1000, .Total = 2500};
  struct Case {
    std::string name;
    Entries entries;
    archivereader::Limits limits;
    size_t readable;    // the entries read before the failure
    std::string error;  // empty: every entry reads
  };
  // The first case adds up to the total exactly, 1 + 1000 + 1000 + 499 = 2500, and passes because
  // only a larger sum is refused. In the third, two entries make 1800 and the next 900 would make
  // 2700, so c is the one named. The last case has 17825792 bytes against a bound of 16777216.
  const Case cases[] = {
      {"within both bounds, to the byte",
       {{"version", "1"},
        {"config.json", std::string(1000, 'c')},
        {"a", std::string(1000, 'a')},
        {"b", std::string(499, 'b')}},
       small,
       4,
       ""},
      {"one entry over its bound",
       {{"version", "1"}, {"config.json", std::string(1001, 'c')}, {"a", "x"}},
       small,
       1,
       base::Sprintf(tooBig, "config.json", 1000)},
      {"entries within their bound, over the total",
       {{"a", std::string(900, 'a')}, {"b", std::string(900, 'b')}, {"c", std::string(900, 'c')}},
       small,
       2,
       base::Sprintf(tooMuch, "c", 2500)},
      // A few kilobytes of zip that inflate past what any backup holds.
      {"the default bounds",
       {{"version", "1"}, {"config.json", std::string(17 << 20, '\0')}},
       {},
       1,
       base::Sprintf(tooBig, "config.json", 16 << 20)},
  };
  for (const Case& c : cases) {
    for (const std::string type : {"tar", "zip"}) {
      SCOPED_TRACE(c.name + " in " + type);
      const std::string bytes = Write(type, c.entries);
      auto r = archivereader::New(bytes, type, c.limits);
      ASSERT_OK(r);
      for (size_t i = 0; i < c.readable; i++) {
        auto e = (*r)->ReadNext();
        ASSERT_OK(e);
        EXPECT_EQ(e->first, c.entries[i].first);
        EXPECT_EQ(e->second, c.entries[i].second);
      }
      auto last = (*r)->ReadNext();
      // With no error expected, the read after the last entry must report the end and nothing
      // else.
      if (c.error.empty()) {
        ASSERT_FALSE(last);
        EXPECT_TRUE(last.error().Is(archivereader::ErrEndOfArchive)) << last.error().Message();
        continue;
      }
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().Message(), c.error);
      // The reader stays failed, whichever way it is asked.
      EXPECT_EQ((*r)->ReadNext().error().Message(), c.error);
      // The third case has no entry called version, yet the answer is the same, because the stored
      // limit error is returned before any search starts.
      EXPECT_EQ((*r)->ReadFile("version").error().Message(), c.error);
      // Asked by name on a fresh reader, the entry is refused alike.
      if (c.readable == 1) {
        // This holds only where the second entry breaks the bound for one entry. In the case over
        // the total, a fresh reader has given out nothing yet, and the 900 bytes of c alone would
        // be accepted.
        auto fresh = archivereader::New(bytes, type, c.limits);
        ASSERT_OK(fresh);
        auto byName = (*fresh)->ReadFile(c.entries[1].first);
        ASSERT_FALSE(byName);
        EXPECT_EQ(byName.error().Message(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace quorvessa::archive
