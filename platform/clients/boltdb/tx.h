// The writer of BoltDB files, in the layout the Go library writes and reads: one write
// transaction at a time changes copies of the pages it touches (branch and leaf pages, values
// longer than a page on overflow pages, nested and inline buckets), puts them on pages that the
// committed state does not use (taken from the freelist, or new ones at the end of the file),
// splits pages that grew past the page size and merges the ones that shrank below a quarter of
// it. Commit writes those pages and the new freelist, syncs them, then writes the meta page of
// the new transaction over the older of the two and syncs it: a kill at any point leaves the
// last committed state readable, and a torn meta page fails its checksum, so readers take the
// other one.
//
// The caller holds an exclusive flock on the file for the whole transaction, as the Go
// library's writers do; its readers take a shared one. So no reader, in this process or
// another, reads while the pages of a transaction are written, and the pages freed by one
// commit may be used again by the next.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace clients::boltdb {

class WriteTx;
struct BucketState;

// A bucket in a write transaction, valid until the transaction ends. Keys are 1 to 32768 bytes,
// values at most 2 GiB - 2, as the Go library allows.
class TxBucket {
 public:
  // The value under `key`; none when absent or a nested bucket.
  base::Result<std::optional<std::string>> Get(std::string_view key) const;
  // Writes a value; a nested bucket under `key` is an error.
  base::Status Put(std::string_view key, std::string_view value);
  // Removes a value; an absent key is no error, a nested bucket is one.
  base::Status Delete(std::string_view key);
  // Every key starting with `prefix`, in key order, nested buckets included (with their bucket
  // header as the value). `fn` must not change the bucket.
  base::Status Scan(std::string_view prefix,
                    const std::function<void(std::string_view key, std::string_view value,
                                             bool bucket)>& fn) const;

  // The bucket nested under `name`; none when absent. A value there is an error.
  base::Result<std::optional<TxBucket>> Bucket(std::string_view name) const;
  base::Result<TxBucket> CreateBucketIfNotExists(std::string_view name);
  // Removes the nested bucket and all it holds, freeing its pages; an absent one is an error.
  base::Status DeleteBucket(std::string_view name);

  // The bucket's sequence number, kept in its header.
  uint64_t Sequence() const;
  base::Status SetSequence(uint64_t sequence);

 private:
  friend class WriteTx;
  TxBucket(WriteTx* tx, BucketState* b) : tx_(tx), b_(b) {}
  WriteTx* tx_;
  BucketState* b_;
};

class WriteTx {
 public:
  // Starts a transaction on the newest committed state of the database file open for reading
  // and writing on `fd`.
  static base::Result<std::unique_ptr<WriteTx>> Begin(int fd);
  // Writes a new database with no bucket to `fd`, an empty file open for writing, and syncs it.
  static base::Status Initialize(int fd, uint32_t pageSize);

  // A transaction that ends without Commit writes nothing.
  ~WriteTx();
  WriteTx(const WriteTx&) = delete;
  WriteTx& operator=(const WriteTx&) = delete;

  // The bucket at the root of the file, which holds the top-level buckets.
  TxBucket Root();
  // The id that the transaction commits with (the committed one's plus one).
  uint64_t ID() const;
  // Whether anything was changed yet.
  bool Changed() const { return changed_; }
  // Writes and syncs the changes, then the meta page; a transaction without changes writes
  // nothing. The transaction is over afterwards, whether it succeeded or not.
  base::Status Commit();

 private:
  friend class TxBucket;
  struct State;
  explicit WriteTx(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
  bool changed_ = false;
  bool done_ = false;
};

}  // namespace clients::boltdb
