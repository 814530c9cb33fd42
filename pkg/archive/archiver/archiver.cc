/*
 * Builds a tar or zip archive through libarchive, which hands its output to a callback that
 * appends to the caller's string. New sets the format and opens the handle, AddFile writes one
 * header and its content at a time, and Close writes the ending. The string is held by address, so
 * it must stay in place and outlive the archiver.
 */
#include "pkg/archive/archiver/archiver.h"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>

#include "platform/base/fmt.h"

namespace quorvessa::archive::archiver {

namespace {

la_ssize_t writeOut(struct ::archive*, void* data, const void* buf, size_t n) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
  // Returning the full count tells libarchive that everything was taken.
  return static_cast<la_ssize_t>(n);
}

base::Error libError(struct ::archive* a) {
  const char* text = archive_error_string(a);
  return base::NewError(text ? text : "archive error");
}

}  // namespace

base::Result<std::unique_ptr<Archiver>> New(std::string& out, std::string_view type) {
  const bool zip = type == "zip";
  if (!zip && type != "tar") {
    return base::Errorf("unknown archive type %q", type);
  }
  struct ::archive* a = archive_write_new();
  int rc = zip ? archive_write_set_format_zip(a) : archive_write_set_format_pax_restricted(a);
  if (rc == ARCHIVE_OK && zip) {
    rc = archive_write_zip_set_compression_deflate(a);
  }
  if (rc == ARCHIVE_OK) {
    // The last block is padded to a multiple of one byte, so not at all.
    archive_write_set_bytes_in_last_block(a, 1);
    rc = archive_write_open2(a, &out, nullptr, writeOut, nullptr, nullptr);
  }
  if (rc != ARCHIVE_OK) {
    // The text belongs to the handle, so it is copied before the free.
    auto err = libError(a);
    archive_write_free(a);
    return err;
  }
  return std::unique_ptr<Archiver>(new Archiver(a, zip));
}

// Freeing a handle that is still open closes it first, which can append to the output string.
Archiver::~Archiver() { archive_write_free(a_); }

base::Status Archiver::AddFile(std::string_view name, std::string_view content) {
  struct archive_entry* e = archive_entry_new();
  archive_entry_copy_pathname(e, std::string(name).c_str());
  archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  archive_entry_set_filetype(e, AE_IFREG);
  if (!zip_) {
    archive_entry_set_perm(e, 0600);
    archive_entry_set_mtime(e, std::time(nullptr), 0);
  }
  int rc = archive_write_header(a_, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) {
    return libError(a_);
  }
  // The size is already in the header, so an empty entry needs no data call.
  if (!content.empty() && archive_write_data(a_, content.data(), content.size()) < 0) {
    return libError(a_);
  }
  return base::Ok();
}

base::Status Archiver::Close() {
  if (closed_) {
    return base::Ok();
  }
  closed_ = true;
  if (archive_write_close(a_) != ARCHIVE_OK) {
    return libError(a_);
  }
  return base::Ok();
}

}  // namespace quorvessa::archive::archiver
