// Private to the store and its change feed.
#pragma once

#include <vector>

#include "platform/orchestrator/store.h"

namespace qvorch {

struct Store::Impl {
  explicit Impl(StoreOptions options);

  // The caller's context, limited by the store's own time-out.
  struct CallContext {
    CallContext(const base::Context& caller, base::Duration timeout);
    ~CallContext();
    base::Context ctx;

   private:
    base::CancelFunc cancel_;
  };

  // A store error for an etcd error: the caller's own end, INVALID_ARGUMENT for requests the
  // member refuses as too big, UNAVAILABLE "the cluster has no leader" for no quorum and
  // time-outs. A `write` that timed out after it was sent is UNAVAILABLE "outcome unknown":
  // "no leader" is kept for one the member refused.
  base::Error MapError(const base::Context& caller, const base::Error& err,
                       bool write = false) const;
  // The objects of a range, in key order; other keys are passed over.
  base::Result<std::vector<v1::Object>> Decode(const clients::etcd::RangeResponse& r) const;
  base::Result<std::vector<v1::Object>> ReadTable(const base::Context& caller, v1::Table table);

  StoreOptions o;
};

}  // namespace qvorch
