// Writes a backup archive in memory: an uncompressed ustar stream of owner-only regular files,
// or a zip of deflated entries without dates or modes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

struct archive;

namespace quorvessa::archive::archiver {

class Archiver {
 public:
  ~Archiver();
  // Appends one entry.
  base::Status AddFile(std::string_view name, std::string_view content);
  // Finishes the archive; the output is complete only after this succeeded.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<Archiver>> New(std::string& out, std::string_view type);
  Archiver(struct ::archive* a, bool zip) : a_(a), zip_(zip) {}
  struct ::archive* a_;
  bool zip_;
  bool closed_ = false;
};

// Writes into `out`; "tar" or "zip", any other kind fails with "unknown archive type %q".
base::Result<std::unique_ptr<Archiver>> New(std::string& out, std::string_view type);

}  // namespace quorvessa::archive::archiver
