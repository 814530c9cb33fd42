#include "pkg/archive/archivereader/archivereader.h"

#include <archive.h>
#include <archive_entry.h>

#include "platform/base/fmt.h"

namespace quorvessa::archive::archivereader {

namespace {

const base::ErrorIdentity kEnd{"EOF"};
const base::ErrorIdentity kNotFound{"file not found"};

std::string libText(struct ::archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "archive error";
}

}  // namespace

const base::Error ErrEndOfArchive("EOF", &kEnd);
const base::Error ErrFileNotFound("file not found", &kNotFound);

base::Status Reader::open(struct ::archive** out) const {
  struct ::archive* a = archive_read_new();
  if (zip_) {
    archive_read_support_format_zip_seekable(a);
  } else {
    archive_read_support_format_tar(a);
  }
  if (archive_read_open_memory(a, data_.data(), data_.size()) != ARCHIVE_OK) {
    auto err = base::Errorf("unable to create reader: %s", libText(a));
    archive_read_free(a);
    return err;
  }
  *out = a;
  return base::Ok();
}

base::Result<std::unique_ptr<Reader>> New(std::string data, std::string_view type) {
  const bool zip = type == "zip";
  if (!zip && type != "tar") {
    return base::Errorf("unknown archive type %q", type);
  }
  std::unique_ptr<Reader> r(new Reader(std::move(data), zip));
  if (auto st = r->open(&r->a_); !st) {
    return st.error();
  }
  return r;
}

Reader::~Reader() {
  if (a_ != nullptr) {
    archive_read_free(a_);
  }
}

namespace {

// The next header of `a`, and its content when `name` is empty or matches.
// Past the end, `ended` keeps every later call there.
base::Result<std::pair<std::string, std::string>> next(struct ::archive* a, bool zip, bool& ended) {
  if (ended) {
    return ErrEndOfArchive;
  }
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(a, &e);
  if (rc == ARCHIVE_EOF) {
    ended = true;
    return ErrEndOfArchive;
  }
  if (rc < ARCHIVE_WARN) {
    if (zip) {
      return base::Errorf("unable to create reader: %s", libText(a));
    }
    return base::NewError(libText(a));
  }
  std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
  std::string content;
  char buf[16384];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      return base::Errorf("%s: unable to read compressed file: %s", name, libText(a));
    }
    content.append(buf, static_cast<size_t>(n));
  }
  return std::pair{std::move(name), std::move(content)};
}

}  // namespace

base::Result<std::pair<std::string, std::string>> Reader::ReadNext() {
  if (closed_) {
    return base::NewError(zip_ ? "zip archive is not open" : "tar archive is not open");
  }
  return next(a_, zip_, ended_);
}

base::Result<std::string> Reader::ReadFile(std::string_view name) {
  if (closed_) {
    return base::NewError(zip_ ? "zip archive is not open" : "tar archive is not open");
  }
  struct ::archive* a = a_;
  struct ::archive* fresh = nullptr;
  bool freshEnded = false;
  bool* ended = &ended_;
  if (zip_) {
    ended = &freshEnded;
    if (auto st = open(&fresh); !st) {
      return st.error();
    }
    a = fresh;
  }
  base::Result<std::string> found = ErrFileNotFound;
  for (;;) {
    auto entry = next(a, zip_, *ended);
    if (!entry) {
      if (!entry.error().Is(ErrEndOfArchive)) {
        found = entry.error();
      }
      break;
    }
    if (entry->first == name) {
      found = std::move(entry->second);
      break;
    }
  }
  if (fresh != nullptr) {
    archive_read_free(fresh);
  }
  return found;
}

base::Status Reader::Close() {
  closed_ = true;
  return base::Ok();
}

}  // namespace quorvessa::archive::archivereader
