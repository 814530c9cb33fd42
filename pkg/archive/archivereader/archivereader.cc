/*
 * Reads tar and zip archives held in memory through libarchive, giving out each entry whole. Both
 * ways of reading go through the same two steps: header moves a cursor to the next entry, then
 * content collects its bytes and checks them against the limits. ReadNext uses the reader's own
 * cursor, and so does a tar lookup by name, while a zip lookup opens a temporary one. The limit
 * error and the count of bytes given out belong to the reader and are shared by all cursors.
 */
#include "pkg/archive/archivereader/archivereader.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>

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

// The handle reads straight from data_ without copying it, so data_ must not change while any
// handle is open. Several handles can be open on it at once.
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

base::Result<std::unique_ptr<Reader>> New(std::string data, std::string_view type, Limits limits) {
  const bool zip = type == "zip";
  if (!zip && type != "tar") {
    return base::Errorf("unknown archive type %q", type);
  }
  // The bytes are moved into the reader before the handle is opened, so the handle points at the
  // member and not at the parameter.
  std::unique_ptr<Reader> r(new Reader(std::move(data), zip, limits));
  if (auto st = r->open(&r->cursor_.a); !st) {
    return st.error();
  }
  return r;
}

Reader::~Reader() {
  if (cursor_.a != nullptr) {
    archive_read_free(cursor_.a);
  }
}

namespace {

// libarchive reads a zip entry's method and encryption only with its data; what the entry's
// directory record alone rules out is an open failure, as a zip reader of the directory sees it.
bool unopenable(struct ::archive* a, struct archive_entry* e) {
  if (archive_entry_is_encrypted(e)) {
    return true;
  }
  const char* text = archive_error_string(a);
  return text != nullptr && std::string_view(text).starts_with("Unsupported ZIP compression");
}

}  // namespace

base::Result<std::string> Reader::header(Cursor& c) {
  if (c.ended) {
    return ErrEndOfArchive;
  }
  if (c.failed) {
    return *c.failed;
  }
  c.entry = nullptr;
  int rc = archive_read_next_header(c.a, &c.entry);
  if (rc == ARCHIVE_EOF) {
    c.ended = true;
    return ErrEndOfArchive;
  }
  // libarchive's codes are negative and get lower as they get worse. A warning still comes with a
  // usable entry and is let through.
  if (rc < ARCHIVE_WARN) {
    const char* name = c.entry != nullptr ? archive_entry_pathname(c.entry) : nullptr;
    base::Error err =
        zip_ ? base::Errorf("%s: open compressed file: %s", name ? name : "", libText(c.a))
             : base::NewError(libText(c.a));
    // A zip cursor can step past one bad entry, so only a fatal error is kept. For tar, any error
    // is kept.
    if (!zip_ || rc == ARCHIVE_FATAL) {
      c.failed = err;
    }
    return err;
  }
  const char* name = archive_entry_pathname(c.entry);
  return std::string(name ? name : "");
}

base::Result<std::string> Reader::content(Cursor& c, const std::string& name) {
  // The size a header states is checked before anything is inflated; the bytes themselves are
  // counted as they come, as a header may understate them.
  auto tooLarge = [&](size_t size) {
    // The total is tested by subtraction, so the sum cannot overflow. With 1800 of 2500 bytes
    // given out, 700 are left, and an entry of 900 is refused.
    if (size > limits_.Entry) {
      overLimit_ =
          base::Errorf("%s: the entry holds more than the %d bytes an archive entry may hold", name,
                       limits_.Entry);
    } else if (size > limits_.Total - std::min(given_, limits_.Total)) {
      overLimit_ =
          base::Errorf("%s: the archive's entries hold more than the %d bytes an archive may hold",
                       name, limits_.Total);
    }
    return overLimit_.has_value();
  };
  if (archive_entry_size_is_set(c.entry) && archive_entry_size(c.entry) > 0 &&
      tooLarge(static_cast<size_t>(archive_entry_size(c.entry)))) {
    return *overLimit_;
  }
  std::string out;
  char buf[16384];
  for (;;) {
    la_ssize_t n = archive_read_data(c.a, buf, sizeof buf);
    if (n == 0) {
      // Only an entry read to its end counts towards the total.
      given_ += out.size();
      return out;
    }
    if (n < 0) {
      // Once some bytes have come out, the entry was evidently opened, so a later error is
      // reported as a read failure.
      if (zip_ && out.empty() && unopenable(c.a, c.entry)) {
        return base::Errorf("%s: open compressed file: %s", name, libText(c.a));
      }
      auto err = base::Errorf("%s: unable to read compressed file: %s", name, libText(c.a));
      if (!zip_ || n == ARCHIVE_FATAL) {
        c.failed = err;
      }
      return err;
    }
    // The check comes before the append, so the string does not grow past the limits.
    if (tooLarge(out.size() + static_cast<size_t>(n))) {
      return *overLimit_;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

base::Result<std::pair<std::string, std::string>> Reader::ReadNext() {
  if (closed_) {
    return base::NewError(zip_ ? "zip archive is not open" : "tar archive is not open");
  }
  if (overLimit_) {
    return *overLimit_;
  }
  auto name = header(cursor_);
  if (!name) {
    return name.error();
  }
  auto data = content(cursor_, *name);
  if (!data) {
    return data.error();
  }
  return std::pair{std::move(*name), std::move(*data)};
}

base::Result<std::string> Reader::ReadFile(std::string_view name) {
  if (closed_) {
    return base::NewError(zip_ ? "zip archive is not open" : "tar archive is not open");
  }
  if (overLimit_) {
    return *overLimit_;
  }
  // The zip reader looks through its whole directory, on a reader of its own.
  Cursor fresh;
  if (zip_) {
    if (auto st = open(&fresh.a); !st) {
      return st.error();
    }
  }
  // A tar lookup moves the shared cursor: entries it passes are gone for later reads.
  Cursor& c = zip_ ? fresh : cursor_;
  base::Result<std::string> found = ErrFileNotFound;
  for (;;) {
    auto entry = header(c);
    if (!entry) {
      // A zip entry that cannot be opened matters only when it is the one asked for.
      if (entry.error().Is(ErrEndOfArchive)) {
        break;
      }
      // The cursor must not be failed when the loop goes on, since a failed one repeats its error
      // and the loop would not end.
      if (zip_ && !c.failed && !entry.error().Message().starts_with(std::string(name) + ": ")) {
        continue;
      }
      found = entry.error();
      break;
    }
    if (*entry == name) {
      found = content(c, *entry);
      break;
    }
  }
  if (fresh.a != nullptr) {
    archive_read_free(fresh.a);
  }
  return found;
}

base::Status Reader::Close() {
  // Only later reads are turned away; the handle is freed by the destructor.
  closed_ = true;
  return base::Ok();
}

}  // namespace quorvessa::archive::archivereader
