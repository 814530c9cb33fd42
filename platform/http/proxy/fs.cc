/*
 * Turns a request path into a file's bytes, a directory listing or a redirect, and applies HTTP's
 * conditional and range rules to the answer. FileHandler cleans the path, opens it through a
 * FileSystem and hands regular files to ServeContent, which can also be called directly with
 * content the caller holds. ServeContent works in a fixed order: Last-Modified, preconditions,
 * content type, ranges, status, body. The tag checks compare with the Etag already in the answer's
 * headers, so a caller has to set it beforehand. AssetFS builds a FileSystem from three look-up
 * functions, and its files hold views of the asset bytes, not copies.
 */
#include "platform/http/proxy/fs.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <random>

#include "platform/base/strings.h"
#include "platform/http/core/cookie.h"
#include "platform/http/core/sniff.h"
#include "platform/http/core/status.h"
#include "platform/http/core/url.h"

namespace http {

namespace {

using Clock = std::chrono::system_clock;

constexpr int kPreconditionFailed = 412;
constexpr int kRangeNotSatisfiable = 416;

// Go's path.Clean: the shortest equivalent of a slash-separated path, "." for an empty one.
std::string CleanPath(std::string_view p) {
  if (p.empty()) {
    return ".";
  }
  bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) {
    out.push_back('/');
  }
  // Starts at 1 for a rooted path, which protects the leading slash, and at 0 for a relative one.
  // It moves forward past each ".." that has to be kept.
  size_t dotdot = out.size();  // where a ".." may no longer back up
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      i++;
      continue;
    }
    size_t j = std::min(p.find('/', i), p.size());
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem == ".") {
      continue;
    }
    if (elem == "..") {
      // Removes the last element with its slash: "/a/b" is cut at index 2 to "/a". For "/a" the
      // slash is at 0, below `dotdot` of 1, so the cut stops at 1 and "/" remains.
      if (out.size() > dotdot) {
        size_t cut = out.rfind('/');
        out.resize(cut == std::string::npos || cut < dotdot ? dotdot : cut);
      } else if (!rooted) {
        // Only a relative path keeps a ".." it cannot resolve: "a/../../b" gives "../b", while
        // "/../b" gives "/b".
        if (!out.empty()) {
          out.push_back('/');
        }
        out += "..";
        dotdot = out.size();
      }
      continue;
    }
    // A rooted output of size 1 already ends in the slash that separates the first element.
    if (out.size() != (rooted ? 1u : 0u)) {
      out.push_back('/');
    }
    out += elem;
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

// Go's path.Base.
std::string_view BaseName(std::string_view p) {
  if (p.empty()) {
    return ".";
  }
  // "/list/" gives "list". The size check stops at one character, so "/" and "//" both end as "/".
  while (p.size() > 1 && p.back() == '/') {
    p.remove_suffix(1);
  }
  if (p == "/") {
    return p;
  }
  if (size_t i = p.rfind('/'); i != std::string_view::npos) {
    p.remove_prefix(i + 1);
  }
  return p;
}

// Searches backwards for a dot, no further than the last slash: "a.tar.gz" gives ".gz" and
// "dir.d/file" gives nothing. The result is a view into `name`.
std::string_view Extension(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') {
      break;
    }
    if (name[i] == '.') {
      return name.substr(i);
    }
  }
  return {};
}

// The epoch is FileInfo's default and means "unknown", so a file really dated at the epoch is
// treated as undated too.
bool IsZeroTime(Clock::time_point t) { return t.time_since_epoch().count() == 0; }

// HTTP dates carry whole seconds. With the fraction kept, a file changed at 10.4 s would look
// newer than the date of 10 s that the client sends back.
Clock::time_point TruncateToSecond(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// A 301 to `target` (relative to the request's path), keeping the query.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string target) {
  // For "/list?x=1" and target "list/", Location becomes "list/?x=1", which the client resolves to
  // "/list/?x=1".
  if (!r.URL().RawQuery.empty()) {
    target += '?';
    target += r.URL().RawQuery;
  }
  w.Header().Set("Location", target);
  w.WriteHeader(StatusMovedPermanently);
}

// Only kNotExist becomes a 404. The error's own text is not sent to the client. The task is
// returned, not awaited, so the caller has to co_await it.
Task<void> WriteOpenError(ResponseWriter& w, const base::Error& err) {
  if (err.Is(&base::kNotExist)) {
    return Error(w, "404 page not found", StatusNotFound);
  }
  return Error(w, "500 Internal Server Error", StatusInternalServerError);
}

// --- conditional requests ---

enum class Cond { kNone, kTrue, kFalse };

// Reads one entity tag from the front of `s`: the tag and the rest, or an empty tag when `s` does
// not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = base::strings::TrimLeft(s, " \t\n\r");
  size_t start = 0;
  if (s.starts_with("W/")) {
    start = 2;
  }
  // `start` is 2 only when `s` begins with "W/", so the subtraction cannot wrap. Two bytes are the
  // least a tag needs, for its quotes.
  if (s.size() - start < 2 || s[start] != '"') {
    return {};
  }
  for (size_t i = start + 1; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    // A space, a control byte or DEL inside the quotes makes the tag unreadable, and so does
    // reaching the end without a closing quote.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) {
      continue;
    }
    if (c == '"') {
      // The tag keeps its "W/" and its quotes, because the two match functions need them to tell
      // weak from strong. `W/"a", "b"` splits into `W/"a"` and `, "b"`.
      return {s.substr(0, i + 1), s.substr(i + 1)};
    }
    return {};
  }
  return {};
}

// Once the two are equal, a leading quote in `a` shows that neither is weak, so `W/"v1"` does not
// match even itself. A missing Etag is empty and matches nothing.
bool ETagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

// Ignores the weak mark on either side: `W/"v1"` matches `"v1"`.
bool ETagWeakMatch(std::string_view a, std::string_view b) {
  return base::strings::TrimPrefix(a, "W/") == base::strings::TrimPrefix(b, "W/");
}

// Walks a list of entity tags ("*" or tags separated by commas) with `match` for each tag.
template <class Match>
Cond CheckETagList(std::string_view list, Match&& match) {
  while (true) {
    list = base::strings::TrimSpace(list);
    if (list.empty()) {
      break;
    }
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    // The star wins without asking `match`, so it holds even when the answer has no Etag.
    if (list[0] == '*') {
      return Cond::kTrue;
    }
    auto [etag, rest] = ScanETag(list);
    // An unreadable tag ends the walk. Tags before it have been tried, those after it are not
    // looked at: `"a", b, "c"` cannot match `"c"`.
    if (etag.empty()) {
      break;
    }
    if (match(etag)) {
      return Cond::kTrue;
    }
    list = rest;
  }
  return Cond::kFalse;
}

// Uses the strong comparison. A missing or empty header gives kNone, but one without a readable
// tag gives kFalse and so ends in a 412.
Cond CheckIfMatch(ResponseWriter& w, const Request& r) {
  std::string_view im = r.Header.Get("If-Match");
  if (im.empty()) {
    return Cond::kNone;
  }
  std::string_view own = w.Header().Get("Etag");
  return CheckETagList(im, [&](std::string_view etag) { return ETagStrongMatch(etag, own); });
}

// Uses the weak comparison. A header without a readable tag gives kTrue, which sends the normal
// answer and also keeps CheckPreconditions from looking at If-Modified-Since.
Cond CheckIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string_view inm = r.Header.Get("If-None-Match");
  if (inm.empty()) {
    return Cond::kNone;
  }
  std::string_view own = w.Header().Get("Etag");
  // A matching tag makes the condition false.
  Cond c = CheckETagList(inm, [&](std::string_view etag) { return ETagWeakMatch(etag, own); });
  return c == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

// Whether `since` (an HTTP date) is at or after the file's time, or none when it does not
// apply.
std::optional<bool> NotModifiedSince(std::string_view since, Clock::time_point modTime) {
  if (since.empty() || IsZeroTime(modTime)) {
    return std::nullopt;
  }
  auto t = ParseHTTPTime(since);
  if (!t) {
    return std::nullopt;
  }
  // A file time of 10:00:00.7 is cut to 10:00:00, so it counts as unmodified since 10:00:00.
  return TruncateToSecond(modTime) <= *t;
}

// A missing or unreadable date, or an unknown file time, gives kNone, and the condition then does
// not count.
Cond CheckIfUnmodifiedSince(const Request& r, Clock::time_point modTime) {
  auto ok = NotModifiedSince(r.Header.Get("If-Unmodified-Since"), modTime);
  return !ok ? Cond::kNone : (*ok ? Cond::kTrue : Cond::kFalse);
}

bool IsGetOrHead(const Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

// The reverse of If-Unmodified-Since: an unchanged file gives kFalse, which both callers turn into
// a 304. ServeFile calls this on its own for directory listings.
Cond CheckIfModifiedSince(const Request& r, Clock::time_point modTime) {
  if (!IsGetOrHead(r)) {
    return Cond::kNone;
  }
  auto notModified = NotModifiedSince(r.Header.Get("If-Modified-Since"), modTime);
  return !notModified ? Cond::kNone : (*notModified ? Cond::kFalse : Cond::kTrue);
}

// A kFalse here does not refuse the request; it makes CheckPreconditions drop the Range header, so
// the whole file is sent. For that reason an unreadable date or an unknown file time gives kFalse
// and not kNone: without proof that the client holds this version, a piece of it is of no use.
Cond CheckIfRange(ResponseWriter& w, const Request& r, Clock::time_point modTime) {
  if (!IsGetOrHead(r)) {
    return Cond::kNone;
  }
  std::string_view ir = r.Header.Get("If-Range");
  if (ir.empty()) {
    return Cond::kNone;
  }
  if (auto [etag, rest] = ScanETag(ir); !etag.empty()) {
    // A client joins the range to bytes it already has, so a weak match is not enough.
    return ETagStrongMatch(etag, w.Header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  }
  if (IsZeroTime(modTime)) {
    return Cond::kFalse;
  }
  auto t = ParseHTTPTime(ir);
  if (!t) {
    return Cond::kFalse;
  }
  // The seconds must be equal. A later date, which NotModifiedSince would accept, does not match
  // here.
  return TruncateToSecond(*t) == TruncateToSecond(modTime) ? Cond::kTrue : Cond::kFalse;
}

// A 304 has no body, so the headers describing one go. Last-Modified goes as well when an Etag
// identifies the version, and stays when it is the only validator. The removals have to come
// before WriteHeader.
void WriteNotModified(ResponseWriter& w) {
  Header& h = w.Header();
  h.Del(KnownHeader::kContentType);
  h.Del(KnownHeader::kContentLength);
  if (!h.Get("Etag").empty()) {
    h.Del("Last-Modified");
  }
  w.WriteHeader(StatusNotModified);
}

void SetLastModified(ResponseWriter& w, Clock::time_point modTime) {
  if (!IsZeroTime(modTime)) {
    w.Header().Set("Last-Modified", FormatHTTPDate(modTime));
  }
}

// Answers the preconditions: true when the answer is complete; `range` is the Range header
// that still applies.
bool CheckPreconditions(ResponseWriter& w, const Request& r, Clock::time_point modTime,
                        std::string_view& range) {
  // The tag conditions outrank the dates: If-Unmodified-Since is read only without If-Match, and
  // If-Modified-Since only without If-None-Match. The two that end in 412 come first, so a failed
  // If-Match is not hidden by a 304.
  Cond c = CheckIfMatch(w, r);
  if (c == Cond::kNone) {
    c = CheckIfUnmodifiedSince(r, modTime);
  }
  if (c == Cond::kFalse) {
    w.WriteHeader(kPreconditionFailed);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      // For a read, a matching tag means the client's copy is current. Another method gets a 412,
      // because the client asked to go ahead only if no such version exists.
      if (IsGetOrHead(r)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(kPreconditionFailed);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, modTime) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  range = r.Header.Get("Range");
  // An emptied `range` makes ParseRange return no ranges, which leads to a full 200.
  if (!range.empty() && CheckIfRange(w, r, modTime) == Cond::kFalse) {
    range = {};
  }
  return false;
}

// --- ranges ---

struct ByteRange {
  // ParseRange returns only ranges of at least one byte that lie inside the file, so ServeContent
  // can pass them to substr unchecked.
  int64_t start = 0;
  int64_t length = 0;
  std::string ContentRange(int64_t size) const {
    // The end position is inclusive: start 10 and length 5 of 100 bytes give "bytes 10-14/100".
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

// These texts also serve as error codes: ServeContent compares with kNoOverlap to decide on a
// Content-Range header, so the two have to stay different.
constexpr std::string_view kInvalidRange = "invalid range";
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

// A decimal number without sign.
std::optional<int64_t> ParseOffset(std::string_view s) {
  // Eighteen digits fit an int64_t, so from_chars cannot overflow and its result needs no check.
  // Leading zeros count towards the limit.
  if (s.empty() || s.size() > 18 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The ranges of a "bytes=" header over `size` bytes (none for an empty header), or the error
// text to answer 416 with.
std::expected<std::vector<ByteRange>, std::string_view> ParseRange(std::string_view s,
                                                                   int64_t size) {
  std::vector<ByteRange> ranges;
  if (s.empty()) {
    return ranges;
  }
  constexpr std::string_view kBytes = "bytes=";
  if (!s.starts_with(kBytes)) {
    return std::unexpected(kInvalidRange);
  }
  bool noOverlap = false;
  s.remove_prefix(kBytes.size());
  while (true) {
    // Without a comma the piece runs to the end of `s`, and `comma == s.size()` then ends the
    // loop.
    size_t comma = std::min(s.find(','), s.size());
    std::string_view ra = base::strings::TrimSpace(s.substr(0, comma));
    // Empty pieces are skipped, so "bytes=,0-1," means "0-1", and a bare "bytes=" yields no ranges
    // and no error.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) {
        return std::unexpected(kInvalidRange);
      }
      std::string_view first = base::strings::TrimSpace(ra.substr(0, dash));
      std::string_view last = base::strings::TrimSpace(ra.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // A suffix: the last `last` bytes.
        auto n = ParseOffset(last);
        if (!n) {
          return std::unexpected(kInvalidRange);
        }
        // Of 100 bytes, "-30" gives start 70 and length 30. "-500" is cut to the size and gives
        // the whole file.
        r.start = size - std::min(*n, size);
        r.length = size - r.start;
        if (r.length == 0) {
          // No byte to send ("-0", or an empty file).
          noOverlap = true;
        } else {
          ranges.push_back(r);
        }
      } else {
        auto i = ParseOffset(first);
        if (!i) {
          return std::unexpected(kInvalidRange);
        }
        if (*i >= size) {
          // Starts past the end: left out.
          noOverlap = true;
        } else {
          r.start = *i;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto j = ParseOffset(last);
            // A reversed range fails the whole header, but only if its start lies inside the file:
            // for 100 bytes "50-5" is an error, while "200-5" was already left out above.
            if (!j || r.start > *j) {
              return std::unexpected(kInvalidRange);
            }
            // The end is clamped to the last byte: "90-200" of 100 bytes gives 99 - 90 + 1 = 10.
            r.length = std::min(*j, size - 1) - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == s.size()) {
      break;
    }
    s.remove_prefix(comma + 1);
  }
  // One usable range is enough: "0-1,500-" over 100 bytes still returns the first.
  if (noOverlap && ranges.empty()) {
    return std::unexpected(kNoOverlap);
  }
  return ranges;
}

// Makes 60 hex digits from 30 random bytes. The content is not searched for the boundary, so its
// length is what keeps the two from colliding. A generator per thread needs no lock.
std::string Boundary() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 30; i++) {
    auto b = static_cast<unsigned>(rng() & 0xFF);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// --- the file server ---

class FileHandler final : public Handler {
 public:
  explicit FileHandler(std::shared_ptr<const FileSystem> root) : root_(std::move(root)) {}

  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    // The slash is written back into the request because ServeFile reads the path from there. It
    // also makes CleanPath treat the path as rooted, so ".." cannot climb above "/".
    if (!r.URL().Path.starts_with('/')) {
      std::string p = "/" + r.URL().Path;
      r.MutableURL().Path = std::move(p);
    }
    // Cleaning drops a final slash. ServeFile therefore opens the clean name but reads the
    // uncleaned path in `r` to see whether the slash was there.
    co_await ServeFile(w, r, CleanPath(r.URL().Path));
  }

 private:
  Task<void> ServeFile(ResponseWriter& w, Request& r, std::string name) {
    constexpr std::string_view kIndexPage = "/index.html";
    const std::string& urlPath = r.URL().Path;
    // Decided before anything is opened, so the redirect goes out whether or not the page exists.
    // "/docs/index.html" is sent to "./", which is "/docs/".
    if (urlPath.ends_with(kIndexPage)) {
      LocalRedirect(w, r, "./");
      co_return;
    }
    auto f = root_->Open(name);
    if (!f) {
      co_await WriteOpenError(w, f.error());
      co_return;
    }
    std::unique_ptr<File> file = std::move(*f);
    FileInfo d = file->Stat();
    // The canonical form: a final "/" on directories and none on files.
    if (d.IsDir && !urlPath.ends_with('/')) {
      LocalRedirect(w, r, std::string(BaseName(urlPath)) + "/");
      co_return;
    }
    if (!d.IsDir && urlPath.ends_with('/')) {
      // "/a.txt/" gets "../a.txt", which the client resolves to "/a.txt".
      LocalRedirect(w, r, "../" + std::string(BaseName(urlPath)));
      co_return;
    }
    if (d.IsDir) {
      // The root's name is "/", and trimming it avoids "//index.html".
      std::string index(base::strings::TrimSuffix(name, "/"));
      index += kIndexPage;
      // Any failure to open the page falls back to the listing. On success `d` has to change
      // together with `file`, because the branches below go by it.
      if (auto page = root_->Open(index); page) {
        file = std::move(*page);
        d = file->Stat();
      }
    }
    if (d.IsDir) {
      // A directory of unknown time, such as those AssetFS opens, does not get a 304 here.
      if (CheckIfModifiedSince(r, d.ModTime) == Cond::kFalse) {
        WriteNotModified(w);
        co_return;
      }
      SetLastModified(w, d.ModTime);
      co_await DirList(w, *file);
      co_return;
    }
    co_await ServeContent(w, r, d.Name, d.ModTime, file->Content());
  }

  static Task<void> DirList(ResponseWriter& w, const File& dir) {
    auto entries = dir.Readdir();
    if (!entries) {
      co_await Error(w, "Error reading directory", StatusInternalServerError);
      co_return;
    }
    // Readdir promises no order. The comparison is by bytes, so upper case sorts before lower
    // case.
    std::sort(entries->begin(), entries->end(),
              [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
    w.Header().Set(KnownHeader::kContentType, "text/html; charset=utf-8");
    std::string body = "<pre>\n";
    for (const FileInfo& e : *entries) {
      std::string name = e.Name;
      if (e.IsDir) {
        name.push_back('/');
      }
      // The link and the visible text need different escaping: URL::String for the path,
      // HTMLEscape for the text. The slash on directories spares the client a redirect.
      URL link;
      link.Path = name;
      body += "<a href=\"" + link.String() + "\">" + base::strings::HTMLEscape(name) + "</a>\n";
    }
    body += "</pre>\n";
    (void)co_await w.Write(body);
  }

  std::shared_ptr<const FileSystem> root_;
};

// --- embedded assets ---

class AssetFile final : public File {
 public:
  AssetFile(FileInfo info, std::string_view content) : info_(std::move(info)), content_(content) {}
  FileInfo Stat() const override { return info_; }
  std::string_view Content() const override { return content_; }
  base::Result<std::vector<FileInfo>> Readdir() const override {
    return base::Error("readdir " + info_.Name + ": not a directory");
  }

 private:
  FileInfo info_;
  std::string_view content_;
};

// Holds entries collected when it was opened, so Readdir only copies them.
class AssetDirectory final : public File {
 public:
  AssetDirectory(FileInfo info, std::vector<FileInfo> children)
      : info_(std::move(info)), children_(std::move(children)) {}
  FileInfo Stat() const override { return info_; }
  std::string_view Content() const override { return {}; }
  base::Result<std::vector<FileInfo>> Readdir() const override { return children_; }

 private:
  FileInfo info_;
  std::vector<FileInfo> children_;
};

// Nothing changes after construction, so concurrent calls to Open depend only on the three
// functions allowing them.
class AssetFS final : public FileSystem {
 public:
  AssetFS(AssetFunctions fns, std::string prefix)
      : fns_(std::move(fns)), prefix_(std::move(prefix)) {}

  base::Result<std::unique_ptr<File>> Open(std::string_view name) const override {
    // Prefix "root" and name "/list" join to "root//list", which CleanPath turns into "root/list".
    std::string joined = prefix_;
    if (!name.empty()) {
      joined += '/';
      joined += name;
    }
    std::string path = CleanPath(joined);
    if (path.starts_with('/')) {
      path.erase(0, 1);
    }
    // A file wins over a directory of the same name. When `asset` fails its error is dropped, and
    // the outcome of `dir` decides.
    auto bytes = fns_.asset(path);
    if (bytes) {
      FileInfo info;
      // A failing `info` is no error; the file then has an unknown time. Name, size and kind are
      // set below whatever `info` says.
      if (auto i = fns_.info(path)) {
        info = std::move(*i);
      }
      info.Name = std::string(BaseName(path));
      info.Size = static_cast<int64_t>(bytes->size());
      info.IsDir = false;
      return std::make_unique<AssetFile>(std::move(info), *bytes);
    }
    auto children = fns_.dir(path);
    if (children) {
      std::vector<FileInfo> entries;
      entries.reserve(children->size());
      for (std::string& child : *children) {
        FileInfo e;
        // One more look-up per child tells directories from files. It has to run before `child` is
        // moved from.
        e.IsDir = fns_.dir(path + "/" + child).has_value();
        e.Mode = e.IsDir ? 0755 : 0644;
        e.Name = std::move(child);
        entries.push_back(std::move(e));
      }
      FileInfo self{.Name = std::string(BaseName(path)), .Mode = 0755, .IsDir = true};
      return std::make_unique<AssetDirectory>(std::move(self), std::move(entries));
    }
    const base::Error& err = children.error();
    if (err.Message().find("not found") != std::string::npos) {
      // The kNotExist attached here is what WriteOpenError needs for a 404; other errors pass
      // through and end as a 500.
      return base::Error("open " + path + ": file does not exist", &base::kNotExist);
    }
    return err;
  }

 private:
  AssetFunctions fns_;
  std::string prefix_;
};

}  // namespace

std::string_view TypeByExtension(std::string_view ext) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  // Sorted by extension, lower case.
  static constexpr std::array<Entry, 24> kTypes{{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "application/yaml"},
  }};
  // The search relies on the table's byte order and lower case; an entry out of place could be
  // missed.
  std::string lower = base::strings::ToLower(ext);
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), lower,
                             [](const Entry& e, const std::string& k) { return e.ext < k; });
  // lower_bound returns the first entry not below the key, so ".jp" lands on ".jpeg" and has to be
  // compared again.
  if (it != kTypes.end() && it->ext == lower) {
    return it->type;
  }
  return {};
}

Task<void> ServeContent(ResponseWriter& w, Request& r, std::string_view name,
                        Clock::time_point modTime, std::string_view content) {
  // Set before the checks so that a 412, or a 304 without an Etag, carries it too.
  SetLastModified(w, modTime);
  std::string_view rangeHeader;
  if (CheckPreconditions(w, r, modTime, rangeHeader)) {
    co_return;
  }
  Header& h = w.Header();
  std::string ctype;
  // A type set by the caller wins, then the extension, then sniffing. `ctype` is kept because each
  // multipart part repeats it after the header itself is overwritten.
  if (!h.Has(KnownHeader::kContentType)) {
    ctype = TypeByExtension(Extension(name));
    if (ctype.empty()) {
      ctype = DetectContentType(content.substr(0, std::min(content.size(), kSniffLen)));
    }
    h.Set(KnownHeader::kContentType, ctype);
  } else {
    ctype = h.Get(KnownHeader::kContentType);
  }
  const auto size = static_cast<int64_t>(content.size());
  auto ranges = ParseRange(rangeHeader, size);
  if (!ranges) {
    if (ranges.error() == kNoOverlap) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
    }
    co_await Error(w, ranges.error(), kRangeNotSatisfiable);
    co_return;
  }
  int64_t sum = 0;
  for (const ByteRange& ra : *ranges) {
    sum += ra.length;
  }
  // Over 100 bytes, "0-99,0-0" adds up to 101 and becomes a full 200, while "0-49,50-99" adds up
  // to exactly 100 and stays multipart.
  if (sum > size) {
    // More bytes asked for than the file holds: the whole file is cheaper to send.
    ranges->clear();
  }
  int code = StatusOK;
  std::string_view body = content;
  std::string multipart;
  if (ranges->size() == 1) {
    const ByteRange& ra = ranges->front();
    body = content.substr(static_cast<size_t>(ra.start), static_cast<size_t>(ra.length));
    code = StatusPartialContent;
    h.Set("Content-Range", ra.ContentRange(size));
  } else if (ranges->size() > 1) {
    std::string boundary = Boundary();
    for (size_t i = 0; i < ranges->size(); i++) {
      const ByteRange& ra = (*ranges)[i];
      // The line break before "--" belongs to the delimiter and not to the previous part's bytes,
      // so the first part goes without it.
      multipart += i == 0 ? "--" : "\r\n--";
      multipart += boundary;
      multipart += "\r\nContent-Range: " + ra.ContentRange(size);
      multipart += "\r\nContent-Type: " + ctype + "\r\n\r\n";
      multipart += content.substr(static_cast<size_t>(ra.start), static_cast<size_t>(ra.length));
    }
    multipart += "\r\n--" + boundary + "--\r\n";
    // `body` is only a view, which is why `multipart` is declared outside this branch and lives
    // until the write.
    body = multipart;
    code = StatusPartialContent;
    h.Set(KnownHeader::kContentType, "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  if (h.Get(KnownHeader::kContentEncoding).empty()) {
    h.Set(KnownHeader::kContentLength, std::to_string(body.size()));
  }
  w.WriteHeader(code);
  // HEAD gets the same status and headers as GET, including the length of the body left out here.
  if (r.Method() != "HEAD") {
    (void)co_await w.Write(body);
  }
}

HandlerPtr FileServer(std::shared_ptr<const FileSystem> root) {
  return std::make_shared<FileHandler>(std::move(root));
}

std::shared_ptr<const FileSystem> NewAssetFS(AssetFunctions fns, std::string prefix) {
  return std::make_shared<AssetFS>(std::move(fns), std::move(prefix));
}

}  // namespace http
