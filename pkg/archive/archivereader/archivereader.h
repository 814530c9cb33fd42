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

class Reader {
 public:
  ~Reader();
  // The next entry's name and whole content.
  base::Result<std::pair<std::string, std::string>> ReadNext();
  // The content of the first entry of that name (for tar, from the current position on).
  base::Result<std::string> ReadFile(std::string_view name);
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<Reader>> New(std::string data, std::string_view type);
  Reader(std::string data, bool zip) : data_(std::move(data)), zip_(zip) {}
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
  Cursor cursor_;
  bool closed_ = false;
};

// "tar" or "zip"; zip bytes without a directory fail with "unable to create reader: %v", any
// other kind with "unknown archive type %q".
base::Result<std::unique_ptr<Reader>> New(std::string data, std::string_view type);

}  // namespace quorvessa::archive::archivereader
