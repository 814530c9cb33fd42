/*
 * Runs the file server over a few in-memory assets and checks the recorded answers: sniffed types,
 * HEAD, failures, listings and entity tags, plus the extension table on its own. Get sends one
 * request through a handler and returns the Recorder for the test to compare. The file server sets
 * no Etag itself, so Get puts one into the answer's headers before the call.
 */
#include "platform/http/proxy/fs.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"
#include "test/httptest/httptest.h"

namespace {

// A file system of a few assets under "root", and one path whose look-up breaks.
std::shared_ptr<const http::FileSystem> Fixture() {
  // Static because the asset look-up returns views into these strings, which have to outlive the
  // file system. std::less<> lets find take a string_view.
  static const std::map<std::string, std::string, std::less<>> files = {
      {"root/picture.data", std::string("\x89PNG\r\n\x1a\n", 8) + "rest"},
      {"root/notes.unknown", "plain words"},
      {"root/list/<x>.txt", "x"},
      {"root/list/c:d", "y"},
      {"root/list/sub/z", "z"},
  };
  return http::NewAssetFS(
      {
          .asset = [](std::string_view name) -> base::Result<std::string_view> {
            if (name == "root/broken") {
              return base::Error("disk on fire");
            }
            auto it = files.find(name);
            if (it == files.end()) {
              return base::Error("Asset " + std::string(name) + " not found");
            }
            return std::string_view(it->second);
          },
          .info = [](std::string_view) -> base::Result<http::FileInfo> {
            return http::FileInfo{.Mode = 0644,
                                  .ModTime = std::chrono::system_clock::from_time_t(1572859017)};
          },
          .dir = [](std::string_view name) -> base::Result<std::vector<std::string>> {
            // This path has to fail here as well: after a failed asset look-up, AssetFS::Open goes
            // by the error from `dir`. Its text lacks "not found", so the answer is a 500 and not
            // a 404.
            if (name == "root/broken") {
              return base::Error("disk on fire");
            }
            if (name == "root/list") {
              return std::vector<std::string>{"sub", "c:d", "<x>.txt"};
            }
            if (name == "root/list/sub") {
              return std::vector<std::string>{"z"};
            }
            return base::Error("Asset " + std::string(name) + " not found");
          },
      },
      "root");
}

http::Recorder Get(const http::HandlerPtr& h, std::string_view method, std::string_view path,
                   std::string_view etag = {}, std::string_view ifNoneMatch = {}) {
  http::Recorder w;
  if (!etag.empty()) {
    w.HeaderMap.Set("Etag", etag);
  }
  http::Request r = httptest::NewRequest(method, "http://localhost" + std::string(path));
  if (!ifNoneMatch.empty()) {
    r.Header.Set("If-None-Match", ifNoneMatch);
  }
  asynctest::Run(h->ServeHTTP(w, r));
  return w;
}

TEST(FileServer, SniffsUnknownExtensionsAndAnswersFailures) {
  auto files = http::FileServer(Fixture());
  EXPECT_EQ(Get(files, "GET", "/picture.data").HeaderMap.Get("Content-Type"), "image/png");
  EXPECT_EQ(Get(files, "GET", "/notes.unknown").HeaderMap.Get("Content-Type"),
            "text/plain; charset=utf-8");

  http::Recorder head = Get(files, "HEAD", "/notes.unknown");
  EXPECT_EQ(head.Code, 200);
  // "plain words" has 11 bytes; HEAD reports that length although it sends no body.
  EXPECT_EQ(head.HeaderMap.Get("Content-Length"), "11");
  EXPECT_EQ(head.Body, "");

  http::Recorder broken = Get(files, "GET", "/broken");
  EXPECT_EQ(broken.Code, 500);
  EXPECT_EQ(broken.Body, "500 Internal Server Error\n");
}

TEST(FileServer, ListsEntriesEscapedAndSorted) {
  http::Recorder w = Get(http::FileServer(Fixture()), "GET", "/list/");
  EXPECT_EQ(w.Code, 200);
  // In byte order "<" comes before "c" and "s", unlike the order `dir` returns. The "./" before
  // "c:d" keeps "c" from being read as a URL scheme.
  EXPECT_EQ(w.Body,
            "<pre>\n<a href=\"%3Cx%3E.txt\">&lt;x&gt;.txt</a>\n<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"sub/\">sub/</a>\n</pre>\n");
}

TEST(FileServer, EntityTagsOfTheAnswerDecideIfNoneMatch) {
  auto files = http::FileServer(Fixture());
  // The first tag differs and the second matches weakly, so the walk has to go past the comma.
  // Last-Modified is then dropped because the answer has an Etag.
  http::Recorder same = Get(files, "GET", "/notes.unknown", "\"v1\"", "\"v0\", W/\"v1\"");
  EXPECT_EQ(same.Code, 304);
  EXPECT_FALSE(same.HeaderMap.Has("Last-Modified"));
  EXPECT_EQ(Get(files, "GET", "/notes.unknown", "\"v1\"", "\"v2\"").Code, 200);
  EXPECT_EQ(Get(files, "GET", "/notes.unknown", "\"v1\"", "*").Code, 304);
}

TEST(FileServer, TypeByExtensionIgnoresCase) {
  EXPECT_EQ(http::TypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(http::TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".nothing"), "");
  EXPECT_EQ(http::TypeByExtension(""), "");
}

}  // namespace
