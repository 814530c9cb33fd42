/*
 * Runs one write transaction on a Bolt-format file without overwriting any page the committed
 * state uses. Bucket handles pass their calls to one shared State: lookups prefer nodes held in
 * memory over pages of the file, and edits first read the path from root to leaf into memory.
 * Commit merges nodes that shrank, writes changed trees under new page ids with nested buckets
 * before the buckets that hold them, writes a new freelist, syncs, and only then writes the meta
 * page that makes the new state current. Begin loads the free pages before any edit, and Commit
 * works once per transaction.
 */
#include "platform/clients/boltdb/tx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/base/hash.h"
#include "platform/clients/boltdb/file.h"
#include "platform/clients/boltdb/format.h"

namespace clients::boltdb {

using namespace format;

// A key and what it leads to, in a node being changed.
struct Inode {
  uint32_t flags = 0;  // leaf: kBucketLeafFlag for a nested bucket
  std::string key;
  std::string value;  // leaf
  uint64_t pgid = 0;  // branch: the child's page
};

// A page read into memory to be changed, or a page to be; written again at commit.
struct Node {
  bool leaf = true;
  uint64_t pgid = 0;      // the page it was read from; 0 for an inline bucket or a new node
  uint32_t overflow = 0;  // of that page
  Node* parent = nullptr;
  std::vector<Inode> inodes;
  std::vector<Node*> children;  // the children read into memory
  bool unbalanced = false;      // a key was removed: merge it at commit if it got too small
  bool removed = false;         // merged into another node
};

// What the transaction knows of one opened bucket. Until rootNode is set, the tree is read from
// the page root or, when root is 0, from inlinePage. Once it is set, the nodes in memory take
// precedence, and commit treats the bucket as changed.
struct BucketState {
  uint64_t root = 0;  // 0: inline
  uint64_t sequence = 0;
  std::string inlinePage;
  Node* rootNode = nullptr;  // set once anything below it is read into memory
  // Nodes by the page they were read from, so that a page has one copy in memory and two edits
  // can't diverge. The root of an inline bucket has no page and is not in here.
  std::unordered_map<uint64_t, Node*> nodes;
  // Held by pointer because handles keep the raw address of a BucketState, which must survive
  // later insertions and moves. The transparent comparison lets a string_view be looked up without
  // building a string.
  std::map<std::string, std::unique_ptr<BucketState>, std::less<>> buckets;  // opened ones
  bool deleted = false;
};

// Everything behind a transaction and its handles. A page id below meta.highWater is in free, in
// pending, or in use; Free and Allocate are what move ids between these once the freelist is
// loaded. Initialize uses a State with nothing but meta filled in, so MetaImage, WriteAll and Sync
// must not rely on the other fields.
struct WriteTx::State {
  int fd = -1;
  uint64_t fileSize = 0;
  std::unique_ptr<FileSource> source;
  std::unique_ptr<Database> db;
  Meta meta;  // the one being written: the committed one's, with the next txid
  // Where the committed freelist lies, or kNoFreelist when the file was written without one.
  // Commit frees these pages, since it writes the list elsewhere.
  uint64_t committedFreelist = 0;
  uint64_t freelistSpan = 0;
  std::set<uint64_t> free;     // free in the committed state: may be written now
  std::set<uint64_t> pending;  // freed by this transaction: the committed state still uses them
  // A deque because adding at its end leaves pointers to existing nodes valid; parent, children
  // and the nodes map all hold such pointers. Merged nodes stay here too, marked as removed.
  std::deque<Node> nodes;
  BucketState root;
  std::vector<std::unique_ptr<BucketState>> deletedBuckets;  // kept for handles still held
  // Filled while spilling and written out only near the end of Commit, so an error before that
  // leaves the file as it was. The ordering by id makes the writes go forward through the file.
  std::map<uint64_t, std::string> writes;                    // pages to write, by id

  uint32_t PageSize() const { return meta.pageSize; }

  Node* NewNode() { return &nodes.emplace_back(); }

  // A read-only view of one level of a tree: a node read into memory or a page of the file.
  struct Ref {
    Node* node = nullptr;
    Page page;
    bool Leaf() const { return node != nullptr ? node->leaf : page.flags == kLeafPage; }
    size_t Count() const { return node != nullptr ? node->inodes.size() : page.count; }
    base::Result<Element> At(size_t i) const {
      if (node == nullptr) {
        return ElementAt(page, static_cast<uint16_t>(i));
      }
      const Inode& in = node->inodes[i];
      return Element{.flags = in.flags, .key = in.key, .value = in.value, .pgid = in.pgid};
    }
  };

  // The order of the checks matters: an edited root exists only in memory, while b.root or the
  // inline bytes still describe the state before the edit.
  base::Result<Ref> RootRef(const BucketState& b) {
    if (b.rootNode != nullptr) {
      return Ref{.node = b.rootNode};
    }
    if (b.root == 0) {
      auto p = InlinePage(b.inlinePage);
      if (!p) {
        return p.error();
      }
      return Ref{.page = *p};
    }
    return ChildRef(b, b.root);
  }

  // Looks in memory first, so that a search crosses from unchanged pages to edited nodes and sees
  // this transaction's own changes.
  base::Result<Ref> ChildRef(const BucketState& b, uint64_t pgid) {
    if (auto it = b.nodes.find(pgid); it != b.nodes.end()) {
      return Ref{.node = it->second};
    }
    auto p = db->ReadPage(pgid);
    if (!p) {
      return p.error();
    }
    return Ref{.page = *p};
  }

  // The child of a branch that may hold `key`: the last one whose key is not after it.
  static base::Result<size_t> ChildFor(const Ref& r, std::string_view key) {
    // With child keys "b", "f", "m" and the key "h": the middle "f" is not after it, so lo becomes
    // 2; "m" is after it, so hi becomes 2; the result is 1, the child at "f".
    size_t lo = 0, hi = r.Count();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      auto e = r.At(mid);
      if (!e) {
        return e.error();
      }
      if (e->key <= key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // A key before the first child's key still belongs to the first child. That happens when a new
    // smallest key is inserted; the child's key in the branch is corrected when SpillNode writes
    // it.
    return lo == 0 ? 0 : lo - 1;
  }

  // The leaf element under `key`, if any.
  base::Result<std::optional<Element>> Find(const BucketState& b, std::string_view key) {
    // Searches without creating nodes, so that a mere lookup doesn't mark the bucket as changed.
    // An empty result means the key is absent, which is not an error.
    db->ResetVisits();
    auto r = RootRef(b);
    for (int depth = 0; r && !r->Leaf(); depth++) {
      // Child ids come from the file and may form a cycle; the bound turns an endless descent into
      // an error.
      if (depth > kMaxDepth) {
        return CorruptError("the page tree is deeper than any real one");
      }
      auto i = ChildFor(*r, key);
      if (!i) {
        return i.error();
      }
      auto e = r->At(*i);
      if (!e) {
        return e.error();
      }
      r = ChildRef(b, e->pgid);
    }
    if (!r) {
      return r.error();
    }
    size_t lo = 0, hi = r->Count();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      auto e = r->At(mid);
      if (!e) {
        return e.error();
      }
      if (e->key == key) {
        return std::make_optional(*e);
      }
      if (e->key < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return std::nullopt;
  }

  // Calls `fn` in key order for the elements below `r` whose key starts with `prefix`. An error
  // can come after some elements were already passed to `fn`. An empty prefix matches everything.
  base::Status Walk(const BucketState& b, const Ref& r, int depth, std::string_view prefix,
                    const std::function<void(const Element&)>& fn) {
    if (depth > kMaxDepth) {
      return CorruptError("the page tree is deeper than any real one");
    }
    if (r.Leaf()) {
      for (size_t i = 0; i < r.Count(); i++) {
        auto e = r.At(i);
        if (!e) {
          return e.error();
        }
        if (e->key.starts_with(prefix)) {
          fn(*e);
        }
      }
      return base::Ok();
    }
    auto first = ChildFor(r, prefix);
    if (!first) {
      return first.error();
    }
    for (size_t i = *first; i < r.Count(); i++) {
      auto e = r.At(i);
      if (!e) {
        return e.error();
      }
      // With child keys "a", "ba", "c" and the prefix "b", the walk starts at "a", which may hold
      // keys up to "ba", goes on to "ba" and stops at "c". The first child is exempt from the
      // test, since its own key may lie before the prefix while its contents do not.
      if (i > *first && e->key > prefix && !e->key.starts_with(prefix)) {
        break;
      }
      auto child = ChildRef(b, e->pgid);
      if (!child) {
        return child.error();
      }
      if (auto st = Walk(b, *child, depth + 1, prefix, fn); !st) {
        return st;
      }
    }
    return base::Ok();
  }

  // Starts a walk at the root. Like Find it reads through Ref, so scanning leaves no nodes behind
  // that commit would have to write.
  base::Status Scan(const BucketState& b, std::string_view prefix,
                    const std::function<void(const Element&)>& fn) {
    db->ResetVisits();
    auto r = RootRef(b);
    if (!r) {
      return r.error();
    }
    return Walk(b, *r, 0, prefix, fn);
  }

  // Reading into memory.

  void ReadInodes(Node& n, const Page& p, std::vector<Inode>& out, base::Status& st) {
    // Copies keys and values out of the page, since the inodes are edited and moved between nodes
    // later. On a failure `out` is partly filled, and the callers give up the node before it is
    // linked to anything.
    out.reserve(p.count);
    for (uint16_t i = 0; i < p.count && st; i++) {
      auto e = ElementAt(p, i);
      if (!e) {
        st = e.error();
        return;
      }
      out.push_back(Inode{.flags = e->flags,
                          .key = std::string(e->key),
                          .value = std::string(e->value),
                          .pgid = e->pgid});
    }
    n.leaf = p.flags == kLeafPage;
  }

  // Reading the root into memory is also what marks a bucket for rewriting at commit, even if no
  // element changes. SetSequence relies on this.
  base::Result<Node*> RootNode(BucketState& b) {
    if (b.rootNode != nullptr) {
      return b.rootNode;
    }
    if (b.root == 0) {
      auto p = InlinePage(b.inlinePage);
      if (!p) {
        return p.error();
      }
      Node* n = NewNode();
      base::Status st = base::Ok();
      ReadInodes(*n, *p, n->inodes, st);
      if (!st) {
        return st.error();
      }
      // Set only after the inodes were read without error. The node's pgid stays 0, which tells
      // the later steps that there is no page to free.
      b.rootNode = n;
      return n;
    }
    auto n = ReadNode(b, b.root, nullptr);
    if (n) {
      b.rootNode = *n;
    }
    return n;
  }

  // Returns the existing node if the page was read before. `parent` must be the branch that names
  // `pgid`, or null for the root, as merging and spilling later find the node's element through
  // it.
  base::Result<Node*> ReadNode(BucketState& b, uint64_t pgid, Node* parent) {
    if (auto it = b.nodes.find(pgid); it != b.nodes.end()) {
      return it->second;
    }
    auto p = db->ReadPage(pgid);
    if (!p) {
      return p.error();
    }
    Node* n = NewNode();
    n->pgid = pgid;
    // The page bytes include the overflow pages: 12288 bytes with 4096-byte pages are three pages,
    // so the overflow is 2. Free needs this to give back the whole run.
    n->overflow = static_cast<uint32_t>(p->bytes.size() / PageSize() - 1);
    n->parent = parent;
    base::Status st = base::Ok();
    ReadInodes(*n, *p, n->inodes, st);
    if (!st) {
      return st.error();
    }
    // Registered and linked to the parent last, so a failed read leaves no half-filled node in the
    // tree. SpillNode reaches nodes through `children`; one that is missing there would not be
    // written.
    b.nodes[pgid] = n;
    if (parent != nullptr) {
      parent->children.push_back(n);
    }
    return n;
  }

  // The leaf that holds, or would hold, `key`, read into memory with the nodes above it.
  base::Result<Node*> LeafFor(BucketState& b, std::string_view key) {
    db->ResetVisits();
    auto n = RootNode(b);
    for (int depth = 0; n && !(*n)->leaf; depth++) {
      if (depth > kMaxDepth) {
        return CorruptError("the page tree is deeper than any real one");
      }
      Node* branch = *n;
      // ChildFor returns 0 for an empty branch, and the vector is indexed directly below, so this
      // case has to be ruled out first.
      if (branch->inodes.empty()) {
        return CorruptError("a branch page without elements");
      }
      auto i = ChildFor(Ref{.node = branch}, key);
      if (!i) {
        return i.error();
      }
      // Each branch on the way is kept in memory as well: the leaf will move to a new page, so its
      // parent must name the new id and move in turn, up to the root.
      n = ReadNode(b, branch->inodes[*i].pgid, branch);
    }
    return n;
  }

  // The index of `key`, or of the place to insert it. Among "a", "c", "e", the key "c" gives 1,
  // "d" gives 2 and "z" gives 3, which is past the end, so callers check the index before
  // comparing the key.
  static size_t LowerBound(const Node& n, std::string_view key) {
    return static_cast<size_t>(
        std::lower_bound(n.inodes.begin(), n.inodes.end(), key,
                         [](const Inode& in, std::string_view k) { return in.key < k; }) -
        n.inodes.begin());
  }

  // Pages.

  base::Status Free(uint64_t pgid, uint32_t overflow) {
    // Covers the page and its overflow: pgid 10 with overflow 2 releases 10, 11 and 12.
    for (uint64_t id = pgid; id <= pgid + overflow; id++) {
      // Pages 0 and 1 are the meta pages and are not freed. An id that is already free or pending
      // means that two places in the file claim the same page.
      if (id < 2 || id >= meta.highWater || free.contains(id) || pending.contains(id)) {
        return CorruptError(base::Sprintf("page %d is in use twice, or freed twice", id));
      }
      // Goes to pending, not to free, so Allocate can't hand the page out in this transaction.
      // Until the new meta page is written, the committed state still reads it.
      pending.insert(id);
    }
    return base::Ok();
  }

  // The first id of `count` consecutive pages that nothing committed uses.
  uint64_t Allocate(uint64_t count) {
    // Takes the first run that is long enough. With 4, 7, 8, 9 free and a count of 2, page 4 is a
    // run of one, 7 starts a new run, 8 completes it, and 7 is returned with 4 and 9 left free.
    uint64_t runStart = 0, runLength = 0, previous = 0;
    for (uint64_t id : free) {
      if (runLength > 0 && id == previous + 1) {
        runLength++;
      } else {
        runStart = id;
        runLength = 1;
      }
      previous = id;
      if (runLength == count) {
        // Erasing from the set being iterated is fine here because the loop is left right after.
        for (uint64_t i = runStart; i < runStart + count; i++) {
          free.erase(i);
        }
        return runStart;
      }
    }
    // No run fits, so the pages come from past the end of those in use. Commit grows the file to
    // the new highWater before it writes.
    uint64_t id = meta.highWater;
    meta.highWater += count;
    return id;
  }

  // The bytes that inodes [from, to) take on a page, with its header. Branch elements store no
  // value, as the child's id is part of the element itself. Splitting, merging and allocation all
  // rely on this sum matching the layout PageImage writes.
  static uint64_t ElementsSize(const std::vector<Inode>& inodes, size_t from, size_t to,
                               bool leaf) {
    uint64_t size = kPageHeaderSize;
    for (size_t i = from; i < to; i++) {
      size += kElementSize + inodes[i].key.size() + (leaf ? inodes[i].value.size() : 0);
    }
    return size;
  }

  // The page image of inodes [from, to): `pages` pages long, or exactly as long as its
  // content when `pages` is zero (an inline bucket).
  static std::string PageImage(uint64_t id, bool leaf, const std::vector<Inode>& inodes,
                               size_t from, size_t to, uint64_t pages, uint32_t pageSize) {
    uint64_t size = ElementsSize(inodes, from, to, leaf);
    std::string b(pages == 0 ? size : pages * pageSize, '\0');
    Put<uint64_t>(b, 0, id);
    Put<uint16_t>(b, 8, leaf ? kLeafPage : kBranchPage);
    Put<uint16_t>(b, 10, static_cast<uint16_t>(to - from));
    // The header counts the extra pages: an image of three pages stores 2.
    Put<uint32_t>(b, 12, static_cast<uint32_t>(pages == 0 ? 0 : pages - 1));
    // The element headers come first, all together, and the keys and values follow them in the
    // same order.
    uint64_t data = kPageHeaderSize + (to - from) * kElementSize;
    for (size_t i = from; i < to; i++) {
      const Inode& in = inodes[i];
      uint64_t at = kPageHeaderSize + (i - from) * kElementSize;
      if (leaf) {
        Put<uint32_t>(b, at, in.flags);
        // Offsets count from the element's own header, not from the start of the page. With two
        // elements, the first offset is 2 * kElementSize; the second is kElementSize plus the
        // length of the first key and value, as its header lies one element further on.
        Put<uint32_t>(b, at + 4, static_cast<uint32_t>(data - at));
        Put<uint32_t>(b, at + 8, static_cast<uint32_t>(in.key.size()));
        Put<uint32_t>(b, at + 12, static_cast<uint32_t>(in.value.size()));
      } else {
        Put<uint32_t>(b, at, static_cast<uint32_t>(data - at));
        Put<uint32_t>(b, at + 4, static_cast<uint32_t>(in.key.size()));
        Put<uint64_t>(b, at + 8, in.pgid);
      }
      std::memcpy(b.data() + data, in.key.data(), in.key.size());
      data += in.key.size();
      if (leaf) {
        std::memcpy(b.data() + data, in.value.data(), in.value.size());
        data += in.value.size();
      }
    }
    return b;
  }

  // The meta page for the current `meta`. Its page number is txid % 2, so transaction 7 writes
  // page 1 and leaves page 0, with the state of transaction 6, intact in case the write is cut
  // short.
  std::string MetaImage() const {
    std::string b(PageSize(), '\0');
    Put<uint64_t>(b, 0, meta.txid % 2);
    Put<uint16_t>(b, 8, kMetaPage);
    std::string m(kMetaSize, '\0');
    Put<uint32_t>(m, 0, kMagic);
    Put<uint32_t>(m, 4, kVersion);
    Put<uint32_t>(m, 8, meta.pageSize);
    Put<uint64_t>(m, 16, meta.root);
    Put<uint64_t>(m, 24, meta.sequence);
    Put<uint64_t>(m, 32, meta.freelist);
    Put<uint64_t>(m, 40, meta.highWater);
    Put<uint64_t>(m, 48, meta.txid);
    // Computed after the other fields are in place, since it covers them; a field set after this
    // would make the checksum wrong.
    Put<uint64_t>(m, 56, base::Fnv1a64(std::string_view(m).substr(0, kMetaChecksummed)));
    b.replace(kPageHeaderSize, kMetaSize, m);
    return b;
  }

  // Commit: merging.

  static void Detach(Node& parent, Node* child) {
    // Matched by page id, not by key, because the key in the branch can differ from the child's
    // first key after edits. The child's page is not freed here; Remove does that.
    auto it = std::find_if(parent.inodes.begin(), parent.inodes.end(),
                           [&](const Inode& in) { return in.pgid == child->pgid; });
    if (it != parent.inodes.end()) {
      parent.inodes.erase(it);
    }
    std::erase(parent.children, child);
  }

  // For nodes that were read from a page; the root of an inline bucket doesn't come here. The Node
  // object itself lives on, and `removed` makes Rebalance skip it if it is still in the list that
  // RebalanceBucket goes through.
  base::Status Remove(BucketState& b, Node* n) {
    b.nodes.erase(n->pgid);
    n->removed = true;
    return Free(n->pgid, n->overflow);
  }

  // Merges a node that got too small into a sibling, as far up as that makes others too small.
  base::Status Rebalance(BucketState& b, Node* n) {
    if (n->removed || !n->unbalanced) {
      return base::Ok();
    }
    n->unbalanced = false;
    // A node stays as it is only if it is over a quarter page and has more than minKeys elements.
    // With 4096-byte pages that is over 1024 bytes, and at least two elements in a leaf or three
    // in a branch.
    const size_t minKeys = n->leaf ? 1 : 2;
    if (ElementsSize(n->inodes, 0, n->inodes.size(), n->leaf) > PageSize() / 4 &&
        n->inodes.size() > minKeys) {
      return base::Ok();
    }
    if (n->parent == nullptr) {
      // A root branch with one child gives way to the child.
      while (!n->leaf && n->inodes.size() == 1) {
        auto child = ReadNode(b, n->inodes[0].pgid, n);
        if (!child) {
          return child.error();
        }
        Node* c = *child;
        n->leaf = c->leaf;
        n->inodes = std::move(c->inodes);
        n->children = std::move(c->children);
        // The grandchildren must point to `n` now, or spilling them would look for their elements
        // in the node that was removed.
        for (Node* gc : n->children) {
          gc->parent = n;
        }
        if (auto st = Remove(b, c); !st) {
          return st;
        }
      }
      // A branch that lost its last child has nothing to descend into; as an empty leaf it is a
      // valid empty tree.
      if (!n->leaf && n->inodes.empty()) {
        n->leaf = true;
      }
      return base::Ok();
    }
    Node* parent = n->parent;
    // An empty node has nothing to merge, so it is dropped along with its element in the parent.
    // The parent is then checked in turn, as it became smaller.
    if (n->inodes.empty()) {
      Detach(*parent, n);
      if (auto st = Remove(b, n); !st) {
        return st;
      }
      parent->unbalanced = true;
      return Rebalance(b, parent);
    }
    if (parent->inodes.size() < 2) {
      // No sibling: the parent is too small itself, and merging it brings this one along.
      parent->unbalanced = true;
      return Rebalance(b, parent);
    }
    auto self = std::find_if(parent->inodes.begin(), parent->inodes.end(),
                             [&](const Inode& in) { return in.pgid == n->pgid; });
    if (self == parent->inodes.end()) {
      return CorruptError("a page is missing from its parent");
    }
    size_t index = static_cast<size_t>(self - parent->inodes.begin());
    // The left sibling, or the right one for the first child. Reading it into memory also makes
    // commit write it again.
    auto sibling = ReadNode(b, parent->inodes[index == 0 ? 1 : index - 1].pgid, parent);
    if (!sibling) {
      return sibling.error();
    }
    // The right node always goes into the left one, so appending keeps the keys sorted. For
    // children 10, 11, 12, merging 11 moves it into 10, and merging 10 moves 11 into it. The
    // result may be larger than a page; SpillNode splits it again.
    Node* target = index == 0 ? n : *sibling;
    Node* source = index == 0 ? *sibling : n;
    if (target->leaf != source->leaf) {
      return CorruptError("sibling pages of different kinds");
    }
    for (Inode& in : source->inodes) {
      target->inodes.push_back(std::move(in));
    }
    source->inodes.clear();
    for (Node* c : source->children) {
      c->parent = target;
      target->children.push_back(c);
    }
    source->children.clear();
    Detach(*parent, source);
    if (auto st = Remove(b, source); !st) {
      return st;
    }
    parent->unbalanced = true;
    return Rebalance(b, parent);
  }

  base::Status RebalanceBucket(BucketState& b) {
    // Collected first because Rebalance adds siblings to b.nodes and erases merged nodes from it,
    // which would break a loop over the map itself.
    std::vector<Node*> nodes;
    for (auto& [id, n] : b.nodes) {
      nodes.push_back(n);
    }
    // An inline bucket's root isn't in b.nodes, so it is added by hand.
    if (b.rootNode != nullptr && b.rootNode->pgid == 0) {
      nodes.push_back(b.rootNode);
    }
    // Deepest changes first does not matter for the result; a fixed order keeps it repeatable.
    std::sort(nodes.begin(), nodes.end(), [](Node* x, Node* y) { return x->pgid < y->pgid; });
    for (Node* n : nodes) {
      if (auto st = Rebalance(b, n); !st) {
        return st;
      }
    }
    for (auto& [name, child] : b.buckets) {
      if (auto st = RebalanceBucket(*child); !st) {
        return st;
      }
    }
    return base::Ok();
  }

  // Commit: writing.

  // Writes `n` (its children first) on new pages, in as many pages as its size needs, and puts
  // them in its parent in its place.
  base::Status SpillNode(BucketState& b, Node* n) {
    // Children first: each one replaces its element in n->inodes with the new page ids, and only
    // then is the content of `n` final and its size known.
    for (Node* c : std::vector<Node*>(n->children)) {
      if (auto st = SpillNode(b, c); !st) {
        return st;
      }
    }
    n->children.clear();
    // Pieces of at least two elements, each as full as a page allows, and below the page
    // header's element count.
    std::vector<std::pair<size_t, size_t>> pieces;
    const size_t count = n->inodes.size();
    if (ElementsSize(n->inodes, 0, count, n->leaf) <= PageSize() && count <= 0xFFFF) {
      pieces.emplace_back(0, count);
    } else {
      size_t from = 0;
      uint64_t size = kPageHeaderSize;
      for (size_t i = 0; i < count; i++) {
        uint64_t e =
            kElementSize + n->inodes[i].key.size() + (n->leaf ? n->inodes[i].value.size() : 0);
        // Say five elements of which two fit on a page and three do not. At index 2 the first
        // piece (0, 2) is closed. At index 4 only one element would remain, so no cut is made and
        // the last piece is (2, 5), which takes overflow pages.
        if (i - from >= 2 && count - i >= 2 && (size + e > PageSize() || i - from == 0xFFFF)) {
          pieces.emplace_back(from, i);
          from = i;
          size = kPageHeaderSize;
        }
        size += e;
      }
      pieces.emplace_back(from, count);
    }
    // The old pages go to pending, so the Allocate calls below can't return them, and the old id
    // stays distinct from the new ones when the parent is searched for it.
    if (n->pgid != 0) {
      if (auto st = Free(n->pgid, n->overflow); !st) {
        return st;
      }
      b.nodes.erase(n->pgid);
    }
    std::vector<Inode> refs;
    for (auto [from, to] : pieces) {
      uint64_t size = ElementsSize(n->inodes, from, to, n->leaf);
      // Rounded up, so a piece larger than a page gets consecutive pages: 5000 bytes with
      // 4096-byte pages take 2.
      uint64_t pages = (size + PageSize() - 1) / PageSize();
      uint64_t id = Allocate(pages);
      writes[id] = PageImage(id, n->leaf, n->inodes, from, to, pages, PageSize());
      // The first key of each piece becomes its key in the parent, which ChildFor relies on. Only
      // an empty root leaf has no first key.
      refs.push_back(Inode{.key = from < to ? n->inodes[from].key : std::string(), .pgid = id});
    }
    if (n->parent != nullptr) {
      Node& parent = *n->parent;
      // Searched by the old page id, so n->pgid may be overwritten only after this. One element is
      // replaced by as many as there are pieces, in the same place, which keeps the parent sorted.
      auto self = std::find_if(parent.inodes.begin(), parent.inodes.end(),
                               [&](const Inode& in) { return in.pgid == n->pgid; });
      if (self == parent.inodes.end()) {
        return CorruptError("a page is missing from its parent");
      }
      size_t at = static_cast<size_t>(self - parent.inodes.begin());
      parent.inodes.erase(self);
      parent.inodes.insert(parent.inodes.begin() + static_cast<ptrdiff_t>(at), refs.begin(),
                           refs.end());
      n->pgid = refs[0].pgid;
      return base::Ok();
    }
    n->pgid = refs[0].pgid;
    if (refs.size() == 1) {
      b.rootNode = n;
      b.root = n->pgid;
      return base::Ok();
    }
    // The root split: a new root above the pieces.
    Node* root = NewNode();
    // The new root has no page and no parent, so the call below frees nothing and ends in the root
    // case. If it is too large it splits as well; as pieces hold at least two elements, each level
    // has at most half as many and the recursion ends.
    root->leaf = false;
    root->inodes = std::move(refs);
    return SpillNode(b, root);
  }

  // Whether the bucket can be stored inside its parent's leaf: a single leaf in memory, with no
  // nested buckets, of at most a quarter page, such as 1024 bytes with 4096-byte pages.
  static bool Inlineable(const BucketState& b, uint32_t pageSize) {
    const Node* n = b.rootNode;
    if (n == nullptr || !n->leaf) {
      return false;
    }
    for (const Inode& in : n->inodes) {
      if ((in.flags & kBucketLeafFlag) != 0) {
        return false;
      }
    }
    return ElementsSize(n->inodes, 0, n->inodes.size(), true) <= pageSize / 4;
  }

  // The start of a nested bucket's value in its parent's leaf. A root of 0 says that the bucket's
  // page follows inline, right after the header.
  static std::string BucketHeader(uint64_t root, uint64_t sequence) {
    std::string h(kBucketHeaderSize, '\0');
    Put<uint64_t>(h, 0, root);
    Put<uint64_t>(h, 8, sequence);
    return h;
  }

  // Writes the leaf element under `key`; `flags` says whether it is a nested bucket, which
  // only replaces a nested bucket, and a value only a value.
  base::Status PutInode(BucketState& b, std::string_view key, std::string value, uint32_t flags) {
    auto leaf = LeafFor(b, key);
    if (!leaf) {
      return leaf.error();
    }
    Node& n = **leaf;
    size_t i = LowerBound(n, key);
    if (i < n.inodes.size() && n.inodes[i].key == key) {
      // Checked before anything is overwritten: replacing a bucket's header with a plain value
      // would leave its pages in use with nothing leading to them.
      if ((n.inodes[i].flags & kBucketLeafFlag) != (flags & kBucketLeafFlag)) {
        return base::Errorf(
            "boltdb: %q is a %s", key,
            (flags & kBucketLeafFlag) != 0 ? "value, not a bucket" : "bucket, not a value");
      }
      n.inodes[i].value = std::move(value);
    } else {
      // Inserted at the lower bound, so the leaf stays sorted for the binary searches. It may
      // outgrow a page here; splitting waits until SpillNode.
      n.inodes.insert(n.inodes.begin() + static_cast<ptrdiff_t>(i),
                      Inode{.flags = flags, .key = std::string(key), .value = std::move(value)});
    }
    return base::Ok();
  }

  // Takes out the element under `key`; an absent key is no error. The leaf is only marked here,
  // and merging waits for commit, so many removals cost one merge.
  base::Status RemoveInode(BucketState& b, std::string_view key) {
    auto leaf = LeafFor(b, key);
    if (!leaf) {
      return leaf.error();
    }
    Node& n = **leaf;
    size_t i = LowerBound(n, key);
    if (i < n.inodes.size() && n.inodes[i].key == key) {
      n.inodes.erase(n.inodes.begin() + static_cast<ptrdiff_t>(i));
      n.unbalanced = true;
    }
    return base::Ok();
  }

  // Reads into memory the path to every nested bucket that changed, so that the buckets
  // above it are written again with its new header; whether anything in `b` changed.
  base::Result<bool> ReadChangedPaths(BucketState& b) {
    // A root in memory is the sign of a change, as lookups don't create nodes.
    bool changed = b.rootNode != nullptr;
    for (auto& [name, child] : b.buckets) {
      auto below = ReadChangedPaths(*child);
      if (!below) {
        return below.error();
      }
      if (*below) {
        // Reading the path sets b.rootNode. Without it, SpillBucket would skip an untouched bucket
        // and miss the changed one nested inside it.
        if (auto leaf = LeafFor(b, name); !leaf) {
          return leaf.error();
        }
        changed = true;
      }
    }
    return changed;
  }

  // Writes the changed buckets below `b` first, because each one's new header has to be in a leaf
  // of `b` before the tree of `b` itself is written.
  base::Status SpillBucket(BucketState& b) {
    for (auto& [name, child] : b.buckets) {
      if (child->rootNode == nullptr) {
        continue;  // nothing in it changed
      }
      std::string value;
      if (Inlineable(*child, PageSize())) {
        // The bucket had a page of its own and now fits into its parent, so that page is given
        // back. A leaf root is the whole tree, so there are no other pages to free.
        if (child->rootNode->pgid != 0) {
          if (auto st = Free(child->rootNode->pgid, child->rootNode->overflow); !st) {
            return st;
          }
          child->nodes.erase(child->rootNode->pgid);
          child->rootNode->pgid = 0;
        }
        child->root = 0;
        const Node& n = *child->rootNode;
        value = BucketHeader(0, child->sequence) +
                PageImage(0, true, n.inodes, 0, n.inodes.size(), 0, PageSize());
      } else {
        // Also the way an inline bucket that grew gets a page: its root has pgid 0, so SpillNode
        // frees nothing and allocates a new one.
        if (auto st = SpillBucket(*child); !st) {
          return st;
        }
        value = BucketHeader(child->root, child->sequence);
      }
      if (auto st = PutInode(b, name, std::move(value), kBucketLeafFlag); !st) {
        return st;
      }
    }
    // Nothing here was read into memory, so the tree on disk stays valid and keeps its pages.
    if (b.rootNode == nullptr) {
      return base::Ok();
    }
    return SpillNode(b, b.rootNode);
  }

  // Frees every page of a bucket's tree, nested buckets included.
  base::Status FreeTree(BucketState& b, const Ref& r, int depth,
                        std::unordered_set<uint64_t>& seen) {
    if (depth > kMaxDepth) {
      return CorruptError("the page tree is deeper than any real one");
    }
    // An unread page gives its id in its first eight bytes; a node in memory remembers the page it
    // came from, which is the one to free whatever was edited since.
    uint64_t pgid = r.node != nullptr ? r.node->pgid : U64(r.page.bytes, 0);
    uint32_t overflow = r.node != nullptr
                            ? r.node->overflow
                            : static_cast<uint32_t>(r.page.bytes.size() / PageSize() - 1);
    // An inline bucket lies in its parent's leaf and has no page to free. In the file this is the
    // root level of a bucket with root 0; in memory, a node with pgid 0.
    bool isInline = r.node != nullptr ? r.node->pgid == 0 : b.root == 0 && depth == 0;
    if (!isInline) {
      if (!seen.insert(pgid).second) {
        return CorruptError(base::Sprintf("page %d is reached twice", pgid));
      }
      if (auto st = Free(pgid, overflow); !st) {
        return st;
      }
    }
    // Leaves end the descent. Buckets nested in them have trees of their own, which DeleteBucket
    // removes before it calls this.
    if (r.Leaf()) {
      return base::Ok();
    }
    for (size_t i = 0; i < r.Count(); i++) {
      auto e = r.At(i);
      if (!e) {
        return e.error();
      }
      auto child = ChildRef(b, e->pgid);
      if (!child) {
        return child.error();
      }
      if (auto st = FreeTree(b, *child, depth + 1, seen); !st) {
        return st;
      }
    }
    return base::Ok();
  }

  // The pages in use, for a file written without its freelist.
  base::Status Reachable(const BucketState& b, const Ref& r, int depth,
                         std::unordered_set<uint64_t>& seen) {
    if (depth > kMaxDepth) {
      return CorruptError("the page tree is deeper than any real one");
    }
    // Works on pages of the file only, so it must run before any node is read into memory, as it
    // does from Begin. Inline content is skipped because it has no page of its own.
    if (!(b.root == 0 && depth == 0)) {
      uint64_t pgid = U64(r.page.bytes, 0);
      // Overflow pages count too: page 10 with three pages of bytes marks 10, 11 and 12.
      for (uint64_t id = pgid; id < pgid + r.page.bytes.size() / PageSize(); id++) {
        if (!seen.insert(id).second) {
          return CorruptError(base::Sprintf("page %d is reached twice", id));
        }
      }
    }
    for (size_t i = 0; i < r.Count(); i++) {
      auto e = r.At(i);
      if (!e) {
        return e.error();
      }
      if (r.Leaf()) {
        if ((e->flags & kBucketLeafFlag) == 0) {
          continue;
        }
        if (e->value.size() < kBucketHeaderSize) {
          return CorruptError("a bucket header is cut short");
        }
        // A nested bucket is a separate tree, so it is walked from its own root, with the depth
        // starting again at 0. An inline one is also walked, for its elements.
        BucketState nested{.root = U64(e->value, 0)};
        if (nested.root == 0) {
          nested.inlinePage = std::string(e->value.substr(kBucketHeaderSize));
        }
        auto nr = RootRef(nested);
        if (!nr) {
          return nr.error();
        }
        if (auto st = Reachable(nested, *nr, 0, seen); !st) {
          return st;
        }
        continue;
      }
      auto child = ChildRef(b, e->pgid);
      if (!child) {
        return child.error();
      }
      if (auto st = Reachable(b, *child, depth + 1, seen); !st) {
        return st;
      }
    }
    return base::Ok();
  }

  // Fills `free` from the stored list or, if the file has none, by walking all buckets. It must
  // run before the first Allocate, which would otherwise find nothing to reuse.
  base::Status LoadFreelist() {
    if (meta.freelist != kNoFreelist) {
      auto ids = db->ReadFreelist(&freelistSpan);
      if (!ids) {
        return ids.error();
      }
      for (uint64_t id : *ids) {
        // A listed page must be below highWater, not a meta page, and listed once. A bad entry
        // accepted here could have Allocate hand out a page in use.
        if (id < 2 || id >= meta.highWater || !free.insert(id).second) {
          return CorruptError(base::Sprintf("the freelist lists page %d wrongly", id));
        }
      }
      committedFreelist = meta.freelist;
      return base::Ok();
    }
    std::unordered_set<uint64_t> seen;
    auto r = RootRef(root);
    if (!r) {
      return r.error();
    }
    db->ResetVisits();
    if (auto st = Reachable(root, *r, 0, seen); !st) {
      return st;
    }
    // What no bucket reaches is free. With highWater 8 and pages 3, 5 and 6 reached, that is 2, 4
    // and 7.
    for (uint64_t id = 2; id < meta.highWater; id++) {
      if (!seen.contains(id)) {
        free.insert(id);
      }
    }
    committedFreelist = kNoFreelist;
    return base::Ok();
  }

  // Repeats pwrite until all bytes are written, since one call may write fewer than asked: after
  // 1000 of 4096 bytes, the next call writes 3096 bytes at an offset 1000 further on.
  base::Status WriteAll(int fd, uint64_t at, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return base::ErrnoError(errno, "boltdb: write");
      }
      at += static_cast<uint64_t>(n);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

  // Waits until the data written so far is on disk, starting over if a signal interrupts the call.
  // Commit depends on this for the order between data and meta page.
  base::Status Sync(int fd) {
    while (fdatasync(fd) != 0) {
      if (errno != EINTR) {
        return base::ErrnoError(errno, "boltdb: sync");
      }
    }
    return base::Ok();
  }
};

namespace {

base::Status CheckKey(std::string_view key) {
  if (key.empty()) {
    return base::NewError("boltdb: a key must not be empty");
  }
  if (key.size() > kMaxKeySize) {
    return base::Errorf("boltdb: a key of %d bytes is longer than %d", key.size(), kMaxKeySize);
  }
  return base::Ok();
}

// Called first by the handle methods that read or change a bucket. A handle to a deleted bucket
// can still be asked, since deletedBuckets keeps its state alive.
base::Status Usable(const BucketState* b, bool done) {
  if (done) {
    return base::NewError("boltdb: the transaction is over");
  }
  if (b->deleted) {
    return base::NewError("boltdb: the bucket was deleted");
  }
  return base::Ok();
}

}  // namespace

base::Result<std::optional<std::string>> TxBucket::Get(std::string_view key) const {
  if (auto st = Usable(b_, tx_->done_); !st) {
    return st.error();
  }
  auto e = tx_->s_->Find(*b_, key);
  if (!e) {
    return e.error();
  }
  // A nested bucket under `key` counts as no value here, while Put and Delete report it as an
  // error.
  if (!*e || ((*e)->flags & kBucketLeafFlag) != 0) {
    return std::nullopt;
  }
  return std::make_optional(std::string((*e)->value));
}

// Stores a plain value, which is what flags of 0 mean. The limits are checked before the leaf is
// read, so a rejected call doesn't mark the bucket for rewriting.
base::Status TxBucket::Put(std::string_view key, std::string_view value) {
  if (auto st = Usable(b_, tx_->done_); !st) {
    return st;
  }
  if (auto st = CheckKey(key); !st) {
    return st;
  }
  if (value.size() > kMaxValueSize) {
    return base::Errorf("boltdb: a value of %d bytes is longer than %d", value.size(),
                        kMaxValueSize);
  }
  if (auto st = tx_->s_->PutInode(*b_, key, std::string(value), 0); !st) {
    return st;
  }
  tx_->changed_ = true;
  return base::Ok();
}

base::Status TxBucket::Delete(std::string_view key) {
  if (auto st = Usable(b_, tx_->done_); !st) {
    return st;
  }
  // Looked up first without reading nodes into memory, so deleting an absent key changes nothing
  // and leaves commit nothing to do.
  auto found = tx_->s_->Find(*b_, key);
  if (!found) {
    return found.error();
  }
  if (!*found) {
    return base::Ok();
  }
  if (((*found)->flags & kBucketLeafFlag) != 0) {
    return base::Errorf("boltdb: %q is a bucket, not a value", key);
  }
  if (auto st = tx_->s_->RemoveInode(*b_, key); !st) {
    return st;
  }
  tx_->changed_ = true;
  return base::Ok();
}

// Passes nested buckets to `fn` as well, with `bucket` set and the stored header bytes as the
// value.
base::Status TxBucket::Scan(std::string_view prefix,
                            const std::function<void(std::string_view key, std::string_view value,
                                                     bool bucket)>& fn) const {
  if (auto st = Usable(b_, tx_->done_); !st) {
    return st;
  }
  return tx_->s_->Scan(
      *b_, prefix, [&](const Element& e) { fn(e.key, e.value, (e.flags & kBucketLeafFlag) != 0); });
}

base::Result<std::optional<TxBucket>> TxBucket::Bucket(std::string_view name) const {
  if (auto st = Usable(b_, tx_->done_); !st) {
    return st.error();
  }
  // An opened bucket must come from here: its state may hold edits that its parent's leaf doesn't
  // show until commit. Two handles to one name thereby share one state.
  if (auto it = b_->buckets.find(name); it != b_->buckets.end()) {
    return std::make_optional(TxBucket(tx_, it->second.get()));
  }
  auto found = tx_->s_->Find(*b_, name);
  if (!found) {
    return found.error();
  }
  if (!*found) {
    return std::nullopt;
  }
  if (((*found)->flags & kBucketLeafFlag) == 0) {
    return base::Errorf("boltdb: %q is a value, not a bucket", name);
  }
  std::string_view value = (*found)->value;
  if (value.size() < kBucketHeaderSize) {
    return CorruptError("a bucket header is cut short");
  }
  auto child = std::make_unique<BucketState>();
  child->root = U64(value, 0);
  child->sequence = U64(value, 8);
  // The bytes after the header are copied, since the parent's leaf may be edited later, and parsed
  // once now, so a damaged inline page is reported on opening.
  if (child->root == 0) {
    child->inlinePage = std::string(value.substr(kBucketHeaderSize));
    if (auto p = InlinePage(child->inlinePage); !p) {
      return p.error();
    }
  }
  BucketState* raw = child.get();
  b_->buckets.emplace(std::string(name), std::move(child));
  return std::make_optional(TxBucket(tx_, raw));
}

// An existing bucket is returned as it is. A plain value under `name` is an error, which comes
// from Bucket.
base::Result<TxBucket> TxBucket::CreateBucketIfNotExists(std::string_view name) {
  auto existing = Bucket(name);
  if (!existing) {
    return existing.error();
  }
  if (*existing) {
    return **existing;
  }
  if (auto st = CheckKey(name); !st) {
    return st.error();
  }
  // An empty inline bucket: its header, then a leaf page header without elements.
  std::string value = WriteTx::State::BucketHeader(0, 0);
  std::string page(kPageHeaderSize, '\0');
  format::Put<uint16_t>(page, 8, kLeafPage);
  value += page;
  if (auto st = tx_->s_->PutInode(*b_, name, std::move(value), kBucketLeafFlag); !st) {
    return st.error();
  }
  tx_->changed_ = true;
  // Opened through Bucket, so the new one gets a state in `buckets` like any other. It is found
  // because the element was just written.
  auto made = Bucket(name);
  if (!made) {
    return made.error();
  }
  return **made;
}

base::Status TxBucket::DeleteBucket(std::string_view name) {
  auto child = Bucket(name);
  if (!child) {
    return child.error();
  }
  if (!*child) {
    return base::Errorf("boltdb: no bucket %q", name);
  }
  // The names are collected first and the buckets deleted after the scan, since deleting edits the
  // leaves the scan goes through.
  std::vector<std::string> nested;
  if (auto st = (*child)->Scan("",
                               [&](std::string_view key, std::string_view, bool bucket) {
                                 if (bucket) {
                                   nested.emplace_back(key);
                                 }
                               });
      !st) {
    return st;
  }
  for (const std::string& n : nested) {
    // Depth first, so each nested bucket frees its own pages and its handles are marked as
    // deleted. FreeTree alone wouldn't reach them.
    if (auto st = (*child)->DeleteBucket(n); !st) {
      return st;
    }
  }
  WriteTx::State& s = *tx_->s_;
  BucketState& c = *(*child)->b_;
  s.db->ResetVisits();
  auto r = s.RootRef(c);
  if (!r) {
    return r.error();
  }
  std::unordered_set<uint64_t> seen;
  if (auto st = s.FreeTree(c, *r, 0, seen); !st) {
    return st;
  }
  // Found for certain, as the Bucket call above opened it. The state is moved to deletedBuckets
  // instead of destroyed, because handles still point to it.
  auto it = b_->buckets.find(name);
  it->second->deleted = true;
  s.deletedBuckets.push_back(std::move(it->second));
  b_->buckets.erase(it);
  if (auto st = s.RemoveInode(*b_, name); !st) {
    return st;
  }
  tx_->changed_ = true;
  return base::Ok();
}

uint64_t TxBucket::Sequence() const { return b_->sequence; }

base::Status TxBucket::SetSequence(uint64_t sequence) {
  if (auto st = Usable(b_, tx_->done_); !st) {
    return st;
  }
  // The root node in memory marks the bucket as one to write again.
  if (auto n = tx_->s_->RootNode(*b_); !n) {
    return n.error();
  }
  b_->sequence = sequence;
  tx_->changed_ = true;
  return base::Ok();
}

WriteTx::WriteTx(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined here because State must be a complete type where its unique_ptr is destroyed. A
// transaction dropped without Commit has written nothing to the file.
WriteTx::~WriteTx() = default;

TxBucket WriteTx::Root() { return TxBucket(this, &s_->root); }

uint64_t WriteTx::ID() const { return s_->meta.txid; }

base::Result<std::unique_ptr<WriteTx>> WriteTx::Begin(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    return base::ErrnoError(errno, "boltdb: stat");
  }
  auto s = std::make_unique<State>();
  s->fd = fd;
  s->fileSize = static_cast<uint64_t>(info.st_size);
  s->source = std::make_unique<FileSource>(fd, s->fileSize);
  auto db = Database::Open(*s->source);
  if (!db) {
    return db.error();
  }
  s->db = std::move(*db);
  s->meta = s->db->MetaPage();
  // Pages in use must lie within the file: 40960 bytes with 4096-byte pages allow a highWater of
  // at most 10.
  if (s->meta.highWater < 3 || s->meta.highWater > s->fileSize / s->meta.pageSize) {
    return CorruptError(base::Sprintf("%d pages in use, in a file of %d pages", s->meta.highWater,
                                      s->fileSize / s->meta.pageSize));
  }
  s->root.root = s->meta.root;
  s->root.sequence = s->meta.sequence;
  // A root of 0 would mean an inline bucket, but the root bucket has no parent leaf to be stored
  // in.
  if (s->root.root == 0) {
    return CorruptError("the root bucket has no page");
  }
  if (auto st = s->LoadFreelist(); !st) {
    return st.error();
  }
  // The next txid also selects the meta page to write, the one that does not hold the committed
  // state.
  s->meta.txid++;
  return std::unique_ptr<WriteTx>(new WriteTx(std::move(s)));
}

base::Status WriteTx::Commit() {
  if (done_) {
    return base::NewError("boltdb: the transaction is over");
  }
  // Set before any work, so a commit that fails can't be tried again on trees that are already
  // partly merged or spilled.
  done_ = true;
  if (!changed_) {
    return base::Ok();
  }
  State& s = *s_;
  // Merging comes before spilling, because it changes which nodes exist and what their parents
  // list. The changed paths are read in between, so SpillBucket finds a root in memory in every
  // bucket it has to write.
  if (auto st = s.RebalanceBucket(s.root); !st) {
    return st;
  }
  if (auto changed = s.ReadChangedPaths(s.root); !changed) {
    return changed.error();
  }
  if (auto st = s.SpillBucket(s.root); !st) {
    return st;
  }
  if (s.root.rootNode != nullptr) {
    s.root.root = s.root.rootNode->pgid;
  }
  s.meta.root = s.root.root;
  s.meta.sequence = s.root.sequence;

  // The freelist goes on a page of its own, written again at every commit, and lists what is
  // free once this transaction is the committed one: the pages free before and the ones it
  // freed.
  if (s.committedFreelist != kNoFreelist) {
    // Freed before the pages are counted, so the old freelist's own pages are listed as free for
    // the next transaction.
    if (auto st = s.Free(s.committedFreelist, static_cast<uint32_t>(s.freelistSpan - 1)); !st) {
      return st;
    }
  }
  uint64_t listed = s.free.size() + s.pending.size();
  // Sized before Allocate, which can only shorten the list by taking pages from it, so the result
  // still fits. The extra entry leaves room for a separate count: 10 pages reserve 88 bytes after
  // the header.
  uint64_t size = kPageHeaderSize + 8 * (listed + 1);
  uint64_t pages = (size + s.PageSize() - 1) / s.PageSize();
  uint64_t id = s.Allocate(pages);
  std::vector<uint64_t> ids;
  ids.reserve(s.free.size() + s.pending.size());
  // Merged after Allocate, so the pages of the list itself are not in it. Both sets are sorted and
  // share no id, and so the list is sorted without duplicates.
  std::set_union(s.free.begin(), s.free.end(), s.pending.begin(), s.pending.end(),
                 std::back_inserter(ids));
  std::string list(pages * s.PageSize(), '\0');
  Put<uint64_t>(list, 0, id);
  Put<uint16_t>(list, 8, kFreelistPage);
  Put<uint32_t>(list, 12, static_cast<uint32_t>(pages - 1));
  uint64_t at = kPageHeaderSize;
  // The header's count has 16 bits. A longer list puts kFreelistCountOverflow there and the real
  // count in the first entry, and the ids start eight bytes later.
  if (ids.size() < kFreelistCountOverflow) {
    Put<uint16_t>(list, 10, static_cast<uint16_t>(ids.size()));
  } else {
    Put<uint16_t>(list, 10, kFreelistCountOverflow);
    Put<uint64_t>(list, at, ids.size());
    at += 8;
  }
  for (uint64_t p : ids) {
    Put<uint64_t>(list, at, p);
    at += 8;
  }
  s.writes[id] = std::move(list);
  s.meta.freelist = id;

  const uint64_t end = s.meta.highWater * s.PageSize();
  // Only grows the file, never shrinks it: a highWater of 12 with 4096-byte pages needs 49152
  // bytes.
  if (end > s.fileSize && ftruncate(s.fd, static_cast<off_t>(end)) != 0) {
    return base::ErrnoError(errno, "boltdb: grow the file");
  }
  for (const auto& [pgid, bytes] : s.writes) {
    if (auto st = s.WriteAll(s.fd, pgid * s.PageSize(), bytes); !st) {
      return st;
    }
  }
  // Everything the new meta page points to is on disk before the meta page is written.
  if (auto st = s.Sync(s.fd); !st) {
    return st;
  }
  // The step that commits. Until it is complete, the other meta page still leads to the old state,
  // whose pages were not overwritten.
  if (auto st = s.WriteAll(s.fd, (s.meta.txid % 2) * s.PageSize(), s.MetaImage()); !st) {
    return st;
  }
  return s.Sync(s.fd);
}

// Writes an empty database of four pages: two meta pages with txids 0 and 1, an empty freelist on
// page 2, and an empty leaf as the root bucket on page 3. The first free id is therefore 4, the
// highWater.
base::Status WriteTx::Initialize(int fd, uint32_t pageSize) {
  State s;
  s.meta = Meta{.pageSize = pageSize, .root = 3, .freelist = 2, .highWater = 4};
  std::string image;
  for (uint64_t txid : {0, 1}) {
    // MetaImage derives the page number from the txid, so 0 and 1 in this order yield pages 0 and
    // 1 just as they are appended.
    s.meta.txid = txid;
    image += s.MetaImage();
  }
  std::string list(pageSize, '\0');
  Put<uint64_t>(list, 0, 2);
  Put<uint16_t>(list, 8, kFreelistPage);
  image += list;
  std::vector<Inode> none;
  image += State::PageImage(3, true, none, 0, 0, 1, pageSize);
  if (auto st = s.WriteAll(fd, 0, image); !st) {
    return st;
  }
  return s.Sync(fd);
}

}  // namespace clients::boltdb
