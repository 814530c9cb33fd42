// Files served over HTTP: a read-only file system interface, the file server that answers GET and
// HEAD requests from one (index pages, directory listings, Last-Modified and conditional requests,
// byte ranges, content type by extension and else by sniffing), and a file system over embedded
// assets given as look-up functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/core/handler.h"

namespace http {

// What a file system says about one of its files or directories.
struct FileInfo {
  std::string Name;  // the base name
  int64_t Size = 0;
  uint32_t Mode = 0;                              // permission bits
  std::chrono::system_clock::time_point ModTime;  // the epoch when unknown
  bool IsDir = false;
};

// An open file or directory.
class File {
 public:
  virtual ~File() = default;
  virtual FileInfo Stat() const = 0;
  // A regular file's whole content; the view lives as long as the file system.
  virtual std::string_view Content() const = 0;
  // A directory's entries, in no particular order; an error on a regular file.
  virtual base::Result<std::vector<FileInfo>> Readdir() const = 0;
};

// Opens slash-separated paths rooted at "/". A missing file fails with an error that carries
// base::kNotExist. Must be safe to call from several threads at once.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual base::Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

// Serves `root` at the request's path: a directory that holds "index.html" with that page,
// another directory with a listing of its entries, a file with its bytes. A path that names
// "index.html" itself is redirected to its directory, a directory named without its final "/"
// to the name with it. Missing files answer 404 "404 page not found", other failures 500.
HandlerPtr FileServer(std::shared_ptr<const FileSystem> root);

// Answers `r` with `content` as the file `name` (whose extension picks the content type when
// the answer has none), last modified at `modTime`: honours If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since, If-Range and Range (one range or several as
// multipart/byteranges).
Task<void> ServeContent(ResponseWriter& w, Request& r, std::string_view name,
                        std::chrono::system_clock::time_point modTime, std::string_view content);

// The content type of a file extension (".css"), case-insensitively; empty when unknown.
std::string_view TypeByExtension(std::string_view ext);

// Embedded assets as a file system: Open joins `prefix` and the path, cleans the result, and
// looks it up with `asset` (with its modification time from `info`), else with `dir` (a
// directory of the named children). Errors whose text says "not found" count as missing files.
struct AssetFunctions {
  std::function<base::Result<std::string_view>(std::string_view)> asset;
  // The modification time and permission bits of an asset.
  std::function<base::Result<FileInfo>(std::string_view)> info;
  std::function<base::Result<std::vector<std::string>>(std::string_view)> dir;
};
std::shared_ptr<const FileSystem> NewAssetFS(AssetFunctions fns, std::string prefix);

}  // namespace http
