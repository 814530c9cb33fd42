// A reader of BoltDB database files as the Go library writes them (little-endian): meta pages
// with their checksum, branch and leaf pages, overflow pages, buckets with their own root page
// and inline buckets, the freelist. Every offset is checked against the file, and the page walk
// is bounded, so a corrupt or truncated file gives an error, never a crash. The BoltDB key-value
// back-end (store.h) reads with it, and the writer (tx.h) reads the state it starts from with it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace clients::boltdb {

// Where the bytes of a file come from. Views returned by Read stay valid as long as the source.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  // Exactly `length` bytes at `offset`, or an error (reading past the end is one).
  virtual base::Result<std::string_view> Read(uint64_t offset, uint64_t length) = 0;
};

// An image of a whole file in memory.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> image) : image_(image) {}
  uint64_t Size() const override { return image_.size(); }
  base::Result<std::string_view> Read(uint64_t offset, uint64_t length) override;

 private:
  std::span<const uint8_t> image_;
};

// A file read with pread(2), each region once per source.
class FileSource final : public Source {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const override { return size_; }
  base::Result<std::string_view> Read(uint64_t offset, uint64_t length) override;

 private:
  int fd_;
  uint64_t size_;
  std::map<std::pair<uint64_t, uint64_t>, std::string> cache_;
};

class Database;

// One page's bytes (overflow pages included), with its header read.
struct Page {
  std::string_view bytes;
  uint16_t flags = 0;
  uint16_t count = 0;
};

// One element of a branch page (key, child page) or of a leaf page (flags, key, value).
struct Element {
  uint32_t flags = 0;
  std::string_view key;
  std::string_view value;
  uint64_t pgid = 0;
};
// Element `i` of a branch or leaf page, checked against the page's bounds.
base::Result<Element> ElementAt(const Page& p, uint16_t i);
// The leaf page that an inline bucket's value holds after its bucket header, checked.
base::Result<Page> InlinePage(std::string_view bytes);

// A bucket: its tree of pages below a root page, or one inline leaf page.
class Bucket {
 public:
  // The value stored under `key`; none when the key is absent or names a nested bucket.
  base::Result<std::optional<std::string_view>> Get(std::string_view key) const;
  // The number kept in the bucket's header.
  uint64_t Sequence() const { return sequence_; }
  // The bucket nested under `key`; none when absent. A plain value there is an error.
  base::Result<std::optional<Bucket>> NestedBucket(std::string_view key) const;
  // Calls `fn` for every value whose key starts with `prefix`, in key order; nested buckets are
  // left out.
  base::Status Scan(
      std::string_view prefix,
      const std::function<void(std::string_view key, std::string_view value)>& fn) const;
  // Every key starting with `prefix`, in key order, nested buckets included (with their bucket
  // header as the value).
  base::Status ScanAll(std::string_view prefix,
                       const std::function<void(std::string_view key, std::string_view value,
                                                bool bucket)>& fn) const;

 private:
  friend class Database;
  Bucket(const Database* db, uint64_t root, uint64_t sequence, std::string_view inlinePage)
      : db_(db), root_(root), sequence_(sequence), inline_(inlinePage) {}
  base::Result<Page> Root() const;
  // The leaf element for `key` (flags and value), if any.
  base::Result<std::optional<std::pair<uint32_t, std::string_view>>> Find(
      std::string_view key) const;

  const Database* db_;
  uint64_t root_;
  uint64_t sequence_;
  std::string_view inline_;
};

// The fields of a meta page.
struct Meta {
  uint32_t pageSize = 0;
  uint64_t root = 0;      // the root bucket's root page
  uint64_t sequence = 0;  // the root bucket's sequence
  uint64_t freelist = 0;
  uint64_t highWater = 0;  // pages at and above it are not in use
  uint64_t txid = 0;
};

class Database {
 public:
  // Reads and checks the two meta pages and keeps the newest valid one.
  static base::Result<std::unique_ptr<Database>> Open(Source& source);

  uint32_t PageSize() const { return meta_.pageSize; }
  uint64_t TxID() const { return meta_.txid; }
  const Meta& MetaPage() const { return meta_; }
  // The bucket of that name at the top level; none when absent.
  base::Result<std::optional<Bucket>> TopBucket(std::string_view name) const;
  // The bucket that holds the top-level buckets.
  Bucket RootBucket() const { return Bucket(this, meta_.root, meta_.sequence, {}); }

  // For the bucket code: a page by id, checked.
  base::Result<Page> ReadPage(uint64_t pgid) const;
  // The page ids the freelist page lists, as written (unchecked beyond the page's bounds), and
  // the pages the freelist itself spans.
  base::Result<std::vector<uint64_t>> ReadFreelist(uint64_t* span = nullptr) const;
  // Counts a page visit against the walk's budget (a corrupt file can make pages refer back).
  base::Status Visit() const;
  // Starts a new budget: for a writer, which makes many walks over one state.
  void ResetVisits() const { visits_ = 0; }

 private:
  explicit Database(Source& source) : source_(source) {}
  // A page of one of the `kinds` (page flags), checked, without counting a visit.
  base::Result<Page> ReadPageOf(uint64_t pgid, uint16_t kinds) const;

  Source& source_;
  Meta meta_;
  mutable uint64_t visits_ = 0;
};

// Errors of the reader: a file that is not a database, or a damaged one.
base::Error CorruptError(std::string_view what);

}  // namespace clients::boltdb
