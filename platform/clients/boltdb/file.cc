/*
 * Reads a BoltDB database file without changing it: it picks the current meta page, checks pages
 * as they are read, and finds or walks the keys of a bucket. Database::Open chooses the state to
 * read; a Bucket then starts at its root page, and Find descends to one key while Walk visits the
 * leaves that may hold a prefix. Keys, values and pages are views into the bytes of the Source,
 * not copies, so the Source must outlive them. Offsets, counts and page ids taken from the file
 * are checked before use, and damage comes back as an error.
 */
#include "platform/clients/boltdb/file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/fmt.h"
#include "platform/base/hash.h"
#include "platform/clients/boltdb/format.h"

namespace clients::boltdb {

namespace {

using namespace format;

// Page sizes tried for the second meta page when the first one is damaged.
constexpr uint32_t kPageSizes[] = {4096, 512, 1024, 2048, 8192, 16384, 32768, 65536};
// The lower bound also keeps the page size from being zero, which matters because file sizes are
// divided by it later.
constexpr uint32_t kMinPageSize = 128;
constexpr uint32_t kMaxPageSize = 1 << 20;

// The meta page at `offset` when it is whole and its checksum holds.
std::optional<Meta> ReadMeta(Source& source, uint64_t offset, uint64_t wantID) {
  // Every failure here gives nullopt and not an error, since one unusable meta page is no reason
  // to give up while the other may still be whole.
  auto b = source.Read(offset, kPageHeaderSize + kMetaSize);
  if (!b) {
    return std::nullopt;
  }
  if (U64(*b, 0) != wantID || (U16(*b, 8) & kMetaPage) == 0) {
    return std::nullopt;
  }
  std::string_view m = b->substr(kPageHeaderSize);
  if (U32(m, 0) != kMagic || U32(m, 4) != kVersion) {
    return std::nullopt;
  }
  // The checksum covers the first kMetaChecksummed bytes and is stored right behind them. A meta
  // page that was only partly written fails here, and the state before it is used.
  if (base::Fnv1a64(m.substr(0, kMetaChecksummed)) != U64(m, kMetaChecksummed)) {
    return std::nullopt;
  }
  Meta meta{.pageSize = U32(m, 8),
            .root = U64(m, 16),
            .sequence = U64(m, 24),
            .freelist = U64(m, 32),
            .highWater = U64(m, 40),
            .txid = U64(m, 48)};
  if (meta.pageSize < kMinPageSize || meta.pageSize > kMaxPageSize) {
    return std::nullopt;
  }
  return meta;
}

// The element table of a page: `count` elements after the header, inside the page.
base::Status CheckElements(const Page& p) {
  // LeafAt and BranchAt read the element table without checking that it fits, so a page has to
  // pass here before it reaches them. The product is taken in 64 bits.
  if (kPageHeaderSize + uint64_t{p.count} * kElementSize > p.bytes.size()) {
    return CorruptError(base::Sprintf("%d elements do not fit in their page", p.count));
  }
  return base::Ok();
}

// The key and value point into the bytes of the page, so they are valid only as long as those are.
struct Leaf {
  uint32_t flags;
  std::string_view key;
  std::string_view value;
};

base::Result<Leaf> LeafAt(const Page& p, uint16_t i) {
  uint64_t at = kPageHeaderSize + uint64_t{i} * kElementSize;
  // The position counts from the element itself, not from the start of the page: with the element
  // at byte 32, position 40 and a 3-byte key, the key is at 72 and the value starts at 75. The
  // 32-bit fields are widened first, so their sum can't wrap in the check below.
  uint64_t pos = U32(p.bytes, at + 4), ksize = U32(p.bytes, at + 8), vsize = U32(p.bytes, at + 12);
  if (at + pos + ksize + vsize > p.bytes.size()) {
    return CorruptError("a leaf element points outside its page");
  }
  return Leaf{U32(p.bytes, at), p.bytes.substr(at + pos, ksize),
              p.bytes.substr(at + pos + ksize, vsize)};
}

struct BranchElement {
  std::string_view key;
  uint64_t pgid;
};

base::Result<BranchElement> BranchAt(const Page& p, uint16_t i) {
  // The fields are laid out differently from a leaf's: there are no flags, so the position comes
  // first, and the last 8 bytes hold the child's page id.
  uint64_t at = kPageHeaderSize + uint64_t{i} * kElementSize;
  uint64_t pos = U32(p.bytes, at), ksize = U32(p.bytes, at + 4);
  if (at + pos + ksize > p.bytes.size()) {
    return CorruptError("a branch element points outside its page");
  }
  return BranchElement{p.bytes.substr(at + pos, ksize), U64(p.bytes, at + 8)};
}

// The child of a branch page that may hold `key`: the last one whose first key is not after it.
base::Result<uint16_t> ChildFor(const Page& p, std::string_view key) {
  // With first keys b, f and m, a search for h ends with lo at 2 and gives child 1, the one
  // starting at f. An equal key counts as not after, so a search for m gives child 2.
  uint16_t lo = 0, hi = p.count;  // first element whose key is after `key`
  while (lo < hi) {
    uint16_t mid = static_cast<uint16_t>(lo + (hi - lo) / 2);
    auto e = BranchAt(p, mid);
    if (!e) {
      return e.error();
    }
    if (e->key <= key) {
      lo = static_cast<uint16_t>(mid + 1);
    } else {
      hi = mid;
    }
  }
  // A key before the first element still gets child 0: a lookup then finds nothing in it, and a
  // prefix walk begins at the leftmost page.
  return lo == 0 ? 0 : static_cast<uint16_t>(lo - 1);
}

base::Result<Page> InlinePageOf(std::string_view bytes) {
  if (bytes.size() < kPageHeaderSize) {
    return CorruptError("an inline bucket is shorter than a page header");
  }
  Page p{bytes, U16(bytes, 8), U16(bytes, 10)};
  // An inline bucket has no page ids of its own to follow, so it must be a single leaf page;
  // branch flags are refused.
  if (p.flags != kLeafPage) {
    return CorruptError(base::Sprintf("an inline bucket has page flags %#x", p.flags));
  }
  if (auto st = CheckElements(p); !st) {
    return st.error();
  }
  return p;
}

// The walk below `page` at `depth`, calling `leaf` for each leaf page met.
base::Status Walk(const Database& db, const Page& page, int depth, std::string_view prefix,
                  const std::function<base::Status(const Page&)>& leaf) {
  // Stops a branch that leads back to itself before the recursion uses up the stack.
  if (depth > kMaxDepth) {
    return CorruptError("the page tree is deeper than any real one");
  }
  if (page.flags == kLeafPage) {
    return leaf(page);
  }
  auto first = ChildFor(page, prefix);
  if (!first) {
    return first.error();
  }
  for (uint16_t i = *first; i < page.count; i++) {
    auto e = BranchAt(page, i);
    if (!e) {
      return e.error();
    }
    // The first child is visited even if its first key is before the prefix, because matching keys
    // may follow further on. For the prefix /k/b and children starting at /k/a, /k/b1 and /k/c,
    // the first two are read and the third ends the loop, as keys are sorted.
    if (i > *first && e->key > prefix && !e->key.starts_with(prefix)) {
      break;
    }
    auto child = db.ReadPage(e->pgid);
    if (!child) {
      return child.error();
    }
    if (auto st = Walk(db, *child, depth + 1, prefix, leaf); !st) {
      return st;
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<Element> ElementAt(const Page& p, uint16_t i) {
  // LeafAt and BranchAt trust the index they are given, so a caller's index is checked against the
  // count here.
  if (i >= p.count) {
    return CorruptError("an element beyond the page's count");
  }
  if (p.flags == kLeafPage) {
    auto l = LeafAt(p, i);
    if (!l) {
      return l.error();
    }
    return Element{.flags = l->flags, .key = l->key, .value = l->value};
  }
  auto b = BranchAt(p, i);
  if (!b) {
    return b.error();
  }
  return Element{.key = b->key, .pgid = b->pgid};
}

base::Result<Page> InlinePage(std::string_view bytes) { return InlinePageOf(bytes); }

base::Error CorruptError(std::string_view what) {
  return base::Errorf("boltdb: invalid database file: %s", what);
}

base::Result<std::string_view> MemorySource::Read(uint64_t offset, uint64_t length) {
  // The length is compared with what is left after the offset; adding the two could wrap for huge
  // values from a damaged file.
  if (offset > image_.size() || length > image_.size() - offset) {
    return CorruptError(
        base::Sprintf("%d bytes at offset %d are beyond the end of the file (%d bytes)", length,
                      offset, image_.size()));
  }
  return std::string_view(reinterpret_cast<const char*>(image_.data()) + offset, length);
}

base::Result<std::string_view> FileSource::Read(uint64_t offset, uint64_t length) {
  if (offset > size_ || length > size_ - offset) {
    return CorruptError(base::Sprintf(
        "%d bytes at offset %d are beyond the end of the file (%d bytes)", length, offset, size_));
  }
  // The length is part of the key, because a page header and the whole page are read from the same
  // offset and must not be taken for each other.
  auto key = std::make_pair(offset, length);
  if (auto it = cache_.find(key); it != cache_.end()) {
    return std::string_view(it->second);
  }
  std::string buf(length, '\0');
  uint64_t done = 0;
  while (done < length) {
    // pread leaves the descriptor's file position alone, so reads that share one descriptor don't
    // disturb each other. It may return fewer bytes than asked, hence the loop.
    ssize_t n = pread(fd_, buf.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return base::ErrnoError(errno, "boltdb: read");
    }
    // The size was checked above, so reaching the end means the file has shrunk since; without
    // this the loop would never finish.
    if (n == 0) {
      return CorruptError("the file ended while it was read");
    }
    done += static_cast<uint64_t>(n);
  }
  // The view is made from the string in the cache, as buf has been moved from and ends with this
  // call.
  return std::string_view(cache_.emplace(key, std::move(buf)).first->second);
}

base::Result<std::unique_ptr<Database>> Database::Open(Source& source) {
  if (source.Size() < kPageHeaderSize + kMetaSize) {
    return CorruptError(base::Sprintf("a file of %d bytes holds no meta page", source.Size()));
  }
  std::optional<Meta> m0 = ReadMeta(source, 0, 0);
  std::optional<Meta> m1;
  if (m0) {
    m1 = ReadMeta(source, m0->pageSize, 1);
  } else {
    // The second meta page sits one page into the file, and the size of a page is unknown once the
    // first is damaged. Each candidate is tried as an offset and accepted only if the page found
    // there names that same size.
    for (uint32_t size : kPageSizes) {
      if ((m1 = ReadMeta(source, size, 1)) && m1->pageSize == size) {
        break;
      }
      m1.reset();
    }
  }
  if (m1 && m0 && m1->pageSize != m0->pageSize) {
    m1.reset();
  }
  if (!m0 && !m1) {
    return CorruptError("no valid meta page (not a database, or both meta pages are damaged)");
  }
  // The higher transaction id is the later commit: with ids 8 and 7 the first page wins. If the
  // page with 8 is damaged, the one with 7 is used, which is the state before the last commit.
  const Meta& meta = !m1 || (m0 && m0->txid >= m1->txid) ? *m0 : *m1;
  auto db = std::unique_ptr<Database>(new Database(source));
  db->meta_ = meta;
  return db;
}

base::Status Database::Visit() const {
  // A file of 10 pages allows 104 page reads, and the next one fails. The count belongs to the
  // Database and isn't reset between lookups, so one Database is meant for a limited amount of
  // reading.
  if (++visits_ > 4 * (source_.Size() / meta_.pageSize) + 64) {
    return CorruptError("pages refer to each other in a loop");
  }
  return base::Ok();
}

base::Result<Page> Database::ReadPage(uint64_t pgid) const {
  if (auto st = Visit(); !st) {
    return st.error();
  }
  return ReadPageOf(pgid, kBranchPage | kLeafPage);
}

base::Result<Page> Database::ReadPageOf(uint64_t pgid, uint16_t kinds) const {
  // Pages 0 and 1 are the meta pages, so no tree may refer to them.
  if (pgid < 2 || pgid >= meta_.highWater) {
    return CorruptError(base::Sprintf("page %d is outside the pages in use (2 to %d)", pgid,
                                      meta_.highWater == 0 ? 0 : meta_.highWater - 1));
  }
  const uint64_t filePages = source_.Size() / meta_.pageSize;
  if (pgid >= filePages) {
    return CorruptError(base::Sprintf("page %d is beyond the end of the file (truncated?)", pgid));
  }
  uint64_t offset = pgid * meta_.pageSize;
  auto header = source_.Read(offset, kPageHeaderSize);
  if (!header) {
    return header.error();
  }
  // Each page records its own id, which exposes a pointer to the middle of an overflow run or a
  // page written to the wrong place.
  if (U64(*header, 0) != pgid) {
    return CorruptError(base::Sprintf("page %d carries the id %d", pgid, U64(*header, 0)));
  }
  uint16_t flags = U16(*header, 8);
  // Exactly one flag must be set, and it must be a kind the caller accepts. 0x03 is refused
  // because 3 & 2 is not zero, 0x20 because it is no known kind.
  if ((flags & kinds) == 0 || (flags & (flags - 1)) != 0) {
    return CorruptError(base::Sprintf("page %d has the unknown page flags %#x", pgid, flags));
  }
  uint64_t overflow = U32(*header, 12);
  // The id is already below both limits, so the subtractions can't wrap. With a high water mark of
  // 10, page 7 may have 2 overflow pages (7 to 9) but not 3.
  if (overflow >= meta_.highWater - pgid || overflow >= filePages - pgid) {
    return CorruptError(base::Sprintf("page %d runs past the pages in use", pgid));
  }
  // The page and its overflow are read as one piece, so a value longer than a page is a single
  // view.
  auto bytes = source_.Read(offset, (overflow + 1) * meta_.pageSize);
  if (!bytes) {
    return bytes.error();
  }
  Page p{*bytes, flags, U16(*header, 10)};
  // Find and Walk take it for granted that a branch has a child to go to. An empty leaf is fine:
  // it is an empty bucket.
  if (p.count == 0 && flags == kBranchPage) {
    return CorruptError(base::Sprintf("branch page %d is empty", pgid));
  }
  // A freelist page holds page ids and not elements, so the element check doesn't apply;
  // ReadFreelist checks its count.
  if (flags == kFreelistPage) {
    return p;
  }
  if (auto st = CheckElements(p); !st) {
    return st.error();
  }
  return p;
}

base::Result<std::vector<uint64_t>> Database::ReadFreelist(uint64_t* span) const {
  auto p = ReadPageOf(meta_.freelist, kFreelistPage);
  if (!p) {
    return p.error();
  }
  uint64_t count = p->count, at = kPageHeaderSize;
  // The header's count has only 16 bits. This marker value says that the real count is in the
  // first 8 bytes after the header and the ids follow it.
  if (count == kFreelistCountOverflow) {
    if (p->bytes.size() < at + 8) {
      return CorruptError("the freelist page is cut short");
    }
    count = U64(p->bytes, at);
    at += 8;
  }
  // Dividing avoids the overflow that multiplying a 64-bit count by 8 could cause, and the check
  // comes before memory is set aside for the ids.
  if (count > (p->bytes.size() - at) / 8) {
    return CorruptError(base::Sprintf("%d free pages do not fit in the freelist page", count));
  }
  std::vector<uint64_t> ids(count);
  for (uint64_t i = 0; i < count; i++) {
    ids[i] = U64(p->bytes, at + 8 * i);
  }
  if (span != nullptr) {
    *span = p->bytes.size() / meta_.pageSize;
  }
  return ids;
}

base::Result<std::optional<Bucket>> Database::TopBucket(std::string_view name) const {
  return RootBucket().NestedBucket(name);
}

base::Result<Page> Bucket::Root() const {
  // Page 0 can't be a bucket's root, so a zero means that the bucket's only page is stored inside
  // its parent's value.
  if (root_ == 0) {
    return InlinePageOf(inline_);
  }
  return db_->ReadPage(root_);
}

base::Result<std::optional<std::pair<uint32_t, std::string_view>>> Bucket::Find(
    std::string_view key) const {
  auto page = Root();
  if (!page) {
    return page.error();
  }
  // The limit on depth ends a descent through branches that point at each other; the loop itself
  // ends at the first leaf.
  for (int depth = 0; page->flags == kBranchPage; depth++) {
    if (depth > kMaxDepth) {
      return CorruptError("the page tree is deeper than any real one");
    }
    auto i = ChildFor(*page, key);
    if (!i) {
      return i.error();
    }
    auto e = BranchAt(*page, *i);
    if (!e) {
      return e.error();
    }
    page = db_->ReadPage(e->pgid);
    if (!page) {
      return page.error();
    }
  }
  // Leaf keys are sorted: binary search for the key itself.
  uint16_t lo = 0, hi = page->count;
  while (lo < hi) {
    uint16_t mid = static_cast<uint16_t>(lo + (hi - lo) / 2);
    auto l = LeafAt(*page, mid);
    if (!l) {
      return l.error();
    }
    if (l->key == key) {
      return std::make_optional(std::make_pair(l->flags, l->value));
    }
    if (l->key < key) {
      lo = static_cast<uint16_t>(mid + 1);
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

base::Result<std::optional<std::string_view>> Bucket::Get(std::string_view key) const {
  auto found = Find(key);
  if (!found) {
    return found.error();
  }
  // A nested bucket under this key counts as no value, so its raw header is not handed out as
  // data.
  if (!*found || ((*found)->first & kBucketLeafFlag) != 0) {
    return std::nullopt;
  }
  return std::make_optional((*found)->second);
}

base::Result<std::optional<Bucket>> Bucket::NestedBucket(std::string_view key) const {
  auto found = Find(key);
  if (!found) {
    return found.error();
  }
  if (!*found) {
    return std::nullopt;
  }
  auto [flags, value] = **found;
  if ((flags & kBucketLeafFlag) == 0) {
    return base::Errorf("boltdb: %q is a value, not a bucket", key);
  }
  if (value.size() < kBucketHeaderSize) {
    return CorruptError("a bucket header is cut short");
  }
  // With a root of 0 the bytes after the bucket header are the inline page; otherwise the bucket
  // has pages of its own and the inline part stays empty.
  uint64_t root = U64(value, 0);
  return std::make_optional(
      Bucket(db_, root, U64(value, 8), root == 0 ? value.substr(kBucketHeaderSize) : ""));
}

base::Status Bucket::Scan(
    std::string_view prefix,
    const std::function<void(std::string_view key, std::string_view value)>& fn) const {
  return ScanAll(prefix, [&](std::string_view key, std::string_view value, bool bucket) {
    if (!bucket) {
      fn(key, value);
    }
  });
}

base::Status Bucket::ScanAll(std::string_view prefix,
                             const std::function<void(std::string_view key, std::string_view value,
                                                      bool bucket)>& fn) const {
  auto root = Root();
  if (!root) {
    return root.error();
  }
  return Walk(*db_, *root, 0, prefix, [&](const Page& leaf) -> base::Status {
    for (uint16_t i = 0; i < leaf.count; i++) {
      auto l = LeafAt(leaf, i);
      if (!l) {
        return l.error();
      }
      // Walk selects pages, not keys, so the leaves at either end of the range may hold keys
      // outside the prefix. An empty prefix matches every key.
      if (l->key.starts_with(prefix)) {
        fn(l->key, l->value, (l->flags & kBucketLeafFlag) != 0);
      }
    }
    return base::Ok();
  });
}

}  // namespace clients::boltdb
