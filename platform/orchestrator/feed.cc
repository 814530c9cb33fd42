// The change feed: a watch on every key of the store from the revision of the last snapshot
// (or of the last change delivered). The etcd client re-opens a broken stream where it stopped;
// history lost to a compaction is replaced by a fresh snapshot.
#include <atomic>
#include <deque>
#include <mutex>

#include "platform/base/fmt.h"
#include "platform/orchestrator/codec.h"
#include "platform/orchestrator/status.h"
#include "platform/orchestrator/store_internal.h"

namespace qvorch {

namespace etcd = clients::etcd;

namespace {

class FeedImpl final : public Feed {
 public:
  FeedImpl(Store& store, Store::Impl& impl, int64_t after)
      : store_(store), impl_(impl), after_(after), needSnapshot_(after <= 0) {}

  base::Result<FeedItem> Next(const base::Context& ctx) override {
    for (;;) {
      if (!pending_.empty()) {
        FeedItem item = std::move(pending_.front());
        pending_.pop_front();
        return item;
      }
      if (closed_) {
        return StatusError(Code::kCanceled, "the change feed is closed");
      }
      if (needSnapshot_) {
        {
          std::lock_guard lock(mutex_);
          watcher_.reset();
        }
        auto snap = store_.ReadAll(ctx);
        if (!snap) {
          return snap.error();
        }
        after_ = snap->Revision;
        needSnapshot_ = false;
        FeedItem item;
        item.snapshot = std::make_shared<const Snapshot>(std::move(*snap));
        return item;
      }
      if (!watcher_) {
        Store::Impl::CallContext call(ctx, impl_.o.Timeout);
        std::string root(kKeyRoot);
        auto w = impl_.o.Client->Watch(call.ctx, etcd::WatchRequest{
                                                     .Key = root,
                                                     .RangeEnd = etcd::PrefixEnd(root),
                                                     .StartRevision = after_ + 1,
                                                     .PrevKV = true,
                                                 });
        if (!w) {
          return impl_.MapError(ctx, w.error());
        }
        std::lock_guard lock(mutex_);
        if (closed_) {
          continue;
        }
        watcher_ = std::move(*w);
      }
      // Only this thread replaces the watcher; Close only cancels it.
      auto r = watcher_->Next(ctx);
      if (!r) {
        if (r.error().Is(&etcd::kCompacted)) {
          needSnapshot_ = true;
          continue;
        }
        if (r.error().Is(&base::kClosed)) {
          return StatusError(Code::kCanceled, "the change feed is closed");
        }
        return impl_.MapError(ctx, r.error());
      }
      std::optional<base::Error> bad;
      for (const auto& e : r->Events) {
        after_ = e.Kv.ModRevision;
        auto where = ParseObjectKey(e.Kv.Key);
        if (!where) {
          continue;  // name keys and the election
        }
        FeedItem item;
        Change& c = item.change;
        c.table = where->first;
        c.id = where->second;
        c.revision = e.Kv.ModRevision;
        if (e.Type == etcd::EventType::kDelete) {
          c.kind = Change::Kind::kDelete;
        } else {
          c.kind = e.Kv.Version == 1 ? Change::Kind::kCreate : Change::Kind::kUpdate;
          auto obj = DecodeValue(impl_.o.DEK, c.table, e.Kv.Key, e.Kv.Value, e.Kv.ModRevision,
                                 e.Kv.CreateRevision);
          if (!obj) {
            bad = obj.error();
            continue;
          }
          c.after = std::move(*obj);
        }
        if (e.PrevKV) {
          auto obj = DecodeValue(impl_.o.DEK, c.table, e.PrevKV->Key, e.PrevKV->Value,
                                 e.PrevKV->ModRevision, e.PrevKV->CreateRevision);
          if (!obj) {
            bad = obj.error();
            continue;
          }
          c.before = std::move(*obj);
        }
        pending_.push_back(std::move(item));
      }
      // An unreadable object is reported once; the feed goes on after it.
      if (bad) {
        return *bad;
      }
    }
  }

  // May be called from another thread, to end a Next that is waiting.
  void Close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (watcher_) {
      watcher_->Cancel();
    }
  }

 private:
  Store& store_;
  Store::Impl& impl_;
  int64_t after_;  // the last revision delivered
  bool needSnapshot_;
  std::mutex mutex_;  // guards the watcher against Close
  std::atomic<bool> closed_{false};
  std::unique_ptr<etcd::Watcher> watcher_;
  std::deque<FeedItem> pending_;
};

}  // namespace

base::Result<std::unique_ptr<Feed>> Store::Subscribe(const base::Context& ctx,
                                                     int64_t afterRevision) {
  if (ctx.Ended()) {
    return StatusError(Code::kCanceled, "context ended before the change feed started");
  }
  return std::unique_ptr<Feed>(new FeedImpl(*this, *impl_, afterRevision));
}

}  // namespace qvorch
