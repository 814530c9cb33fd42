// Reads a backup archive from memory, entry by entry or by name. The tar reader only moves
// forward; the zip reader finds any entry of its directory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"

struct archive;
struct archive_entry;

namespace quorvessa::archive::archivereader {

// What ReadNext gives past the last entry; compare by identity (Is).
extern const base::Error ErrEndOfArchive;
// What ReadFile gives for a name that is not there ("file not found").
extern const base::Error ErrFileNotFound;

// How much one reader gives out. Every entry a backup writes is the data of one cluster secret
// or config, which the cluster holds to 4 MiB; a node's whole set of delivered dependencies, the
// backup's included, stays under the 64 MiB that its link may queue. Both bounds are four times
// those, so that no archive this system wrote is refused, while a small zip that inflates to
// gigabytes is.
struct Limits {
  size_t Entry = size_t{16} << 20;   // the content of one entry
  size_t Total = size_t{256} << 20;  // the contents of every entry read, together
};

class Reader {
 public:
  ~Reader();
  // The next entry's name and whole content.
  base::Result<std::pair<std::string, std::string>> ReadNext();
  // The content of the first entry of that name (for tar, from the current position on).
  base::Result<std::string> ReadFile(std::string_view name);
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<Reader>> New(std::string data, std::string_view type,
                                                   Limits limits);
  Reader(std::string data, bool zip, Limits limits)
      : data_(std::move(data)), zip_(zip), limits_(limits) {}
  base::Status open(struct ::archive** out) const;

  // A position in the archive: past the end it stays there, and after an error that leaves no
  // next entry (any tar error) it gives that error again.
  struct Cursor {
    struct ::archive* a = nullptr;
    struct archive_entry* entry = nullptr;
    bool ended = false;
    std::optional<base::Error> failed;
  };
  // The next entry's name; its content follows with content().
  base::Result<std::string> header(Cursor& c);
  base::Result<std::string> content(Cursor& c, const std::string& name);

  std::string data_;
  bool zip_;
  Limits limits_;
  size_t given_ = 0;  // the bytes of content given out so far
  // Set by the read that went past the limits; every later read gives it again.
  std::optional<base::Error> overLimit_;
  Cursor cursor_;
  bool closed_ = false;
};

// "tar" or "zip"; zip bytes without a directory fail with "unable to create reader: %v", any
// other kind with "unknown archive type %q". The read of an entry larger than `limits.Entry`, or
// of the one that takes the total past `limits.Total`, fails naming the entry and the bound, and
// so does every read after it.
base::Result<std::unique_ptr<Reader>> New(std::string data, std::string_view type,
                                          Limits limits = {});

}  // namespace quorvessa::archive::archivereader
