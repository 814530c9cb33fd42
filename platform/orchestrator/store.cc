#include "platform/orchestrator/store.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "platform/base/fmt.h"
#include "platform/orchestrator/codec.h"
#include "platform/orchestrator/seal.h"
#include "platform/orchestrator/status.h"
#include "platform/orchestrator/store_internal.h"

namespace qvorch {

namespace etcd = clients::etcd;

namespace {

// What one operation of a batch does to etcd.
struct Plan {
  v1::StoreOp::Action action = v1::StoreOp::CREATE;
  v1::Table table = v1::TABLE_UNSPECIFIED;
  std::string id;
  std::string key;
  v1::Object object;  // CREATE and UPDATE
  std::string value;
  int64_t expected = 0;   // UPDATE and DELETE: the version compared; 0 on DELETE: any
  int64_t requested = 0;  // the version the caller named
  std::string name;       // named tables: the name the object has after the operation
  // UPDATE of a named table: the name before, once known to differ (a rename).
  std::optional<std::string> renamedFrom;
  // Where the failure branch reads the object and the name key back.
  int objectRead = -1;
  int nameRead = -1;
};

base::Error Invalid(std::string msg) { return StatusError(Code::kInvalidArgument, std::move(msg)); }

bool AnyEqual(const google::protobuf::RepeatedPtrField<std::string>& set, const std::string& v) {
  return set.empty() || std::find(set.begin(), set.end(), v) != set.end();
}

bool AnyPrefix(const google::protobuf::RepeatedPtrField<std::string>& prefixes,
               const std::string& v) {
  if (prefixes.empty()) {
    return true;
  }
  for (const auto& p : prefixes) {
    if (v.starts_with(p)) {
      return true;
    }
  }
  return false;
}

bool LabelsMatch(const google::protobuf::Map<std::string, std::string>& want,
                 const google::protobuf::Map<std::string, std::string>& have) {
  for (const auto& [k, v] : want) {
    auto it = have.find(k);
    if (it == have.end() || (!v.empty() && it->second != v)) {
      return false;
    }
  }
  return true;
}

template <class F>
bool NamedMatch(const F& f, const std::string& id, const v1::Annotations& a,
                const std::string& name) {
  return AnyEqual(f.ids(), id) && AnyEqual(f.names(), name) && AnyPrefix(f.name_prefixes(), name) &&
         LabelsMatch(f.labels(), a.labels());
}

// The objects of a named table that pass `f`.
template <class T, class F>
base::Result<std::vector<T>> ListNamed(Store::Impl& impl, const base::Context& ctx, const F& f) {
  auto objs = impl.ReadTable(ctx, RecordTraits<T>::kTable);
  if (!objs) {
    return objs.error();
  }
  std::vector<T> out;
  for (auto& o : *objs) {
    T& rec = *RecordTraits<T>::Mutable(o);
    const v1::Annotations& a = rec.spec().annotations();
    if (NamedMatch(f, rec.meta().id(), a, a.name())) {
      out.push_back(std::move(rec));
    }
  }
  return out;
}

}  // namespace

// ---- Impl --------------------------------------------------------------------------------------

Store::Impl::Impl(StoreOptions options) : o(std::move(options)) {
  if (!o.Clock) {
    o.Clock = base::RealClock();
  }
}

Store::Impl::CallContext::CallContext(const base::Context& caller, base::Duration timeout) {
  auto [c, cancel] = base::WithTimeout(caller, timeout);
  ctx = c;
  cancel_ = cancel;
}

Store::Impl::CallContext::~CallContext() { cancel_(); }

base::Error Store::Impl::MapError(const base::Context& caller, const base::Error& err,
                                  bool write) const {
  if (err.Find(&kStatus) != nullptr) {
    return err;
  }
  if (caller.Ended()) {
    base::Error cause = caller.Err().value_or(base::ErrCanceled);
    return StatusError(
               cause.Is(base::ErrDeadlineExceeded) ? Code::kDeadlineExceeded : Code::kCanceled,
               cause.Message())
        .WithCause(err);
  }
  if (err.Is(&etcd::kTooManyOps) || err.Is(&etcd::kRequestTooLarge)) {
    return StatusError(Code::kInvalidArgument, err.Message()).WithCause(err);
  }
  const int code = err.Code();
  if (write && !err.Is(&etcd::kNoLeader) &&
      (err.Is(&etcd::kRequestTimedOut) || err.Timeout() || err.Is(base::ErrDeadlineExceeded) ||
       code == etcd::kCodeDeadlineExceeded)) {
    return StatusError(Code::kUnavailable, std::string(kOutcomeUnknown)).WithCause(err);
  }
  if (err.Is(&etcd::kNoLeader) || err.Is(&etcd::kRequestTimedOut) || err.Timeout() ||
      err.Is(base::ErrDeadlineExceeded) || err.Is(base::ErrCanceled) ||
      code == etcd::kCodeUnavailable || code == etcd::kCodeDeadlineExceeded) {
    return StatusError(Code::kUnavailable, std::string(kNoLeader)).WithCause(err);
  }
  if (code > 0 && code <= 16) {
    return StatusError(static_cast<Code>(code), err.Message()).WithCause(err);
  }
  return StatusError(Code::kUnknown, err.Message()).WithCause(err);
}

base::Result<std::vector<v1::Object>> Store::Impl::Decode(const etcd::RangeResponse& r) const {
  std::vector<v1::Object> out;
  out.reserve(r.Kvs.size());
  for (const auto& kv : r.Kvs) {
    auto parsed = ParseObjectKey(kv.Key);
    if (!parsed) {
      continue;
    }
    auto obj =
        DecodeValue(o.DEK, parsed->first, kv.Key, kv.Value, kv.ModRevision, kv.CreateRevision);
    if (!obj) {
      return obj.error();
    }
    out.push_back(std::move(*obj));
  }
  return out;
}

base::Result<std::vector<v1::Object>> Store::Impl::ReadTable(const base::Context& caller,
                                                             v1::Table table) {
  CallContext call(caller, o.Timeout);
  std::string prefix = TablePrefix(table);
  auto r = o.Client->Range(call.ctx,
                           etcd::RangeRequest{.Key = prefix, .RangeEnd = etcd::PrefixEnd(prefix)});
  if (!r) {
    return MapError(caller, r.error());
  }
  return Decode(*r);
}

// ---- Store -------------------------------------------------------------------------------------

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

base::Result<std::unique_ptr<Store>> Store::New(StoreOptions options) {
  if (!options.Client) {
    return base::NewError("qvorch store: no etcd client");
  }
  if (options.DEK.size() != kDEKSize) {
    return base::NewError("qvorch store: the data-encryption key must be 32 bytes");
  }
  return std::unique_ptr<Store>(new Store(std::make_unique<Impl>(std::move(options))));
}

Fence FenceOf(const etcd::LeaderKey& term) { return Fence{term.Key, term.Rev}; }

namespace {

// An operation of a batch that cannot go, by its index.
struct OpFailure {
  int index = 0;
  base::Error err;
};

// Checks every operation and works out what it writes: ids and times of new objects, the
// version an update compares, names, keys and encrypted values.
std::optional<OpFailure> PlanOps(v1::StoreBatch& batch, base::Time now, const std::string& dek,
                                 std::vector<Plan>& plans) {
  std::set<std::string> keys;
  for (int i = 0; i < batch.ops_size(); i++) {
    v1::StoreOp& op = *batch.mutable_ops(i);
    Plan& p = plans[i];
    auto failed = [i](base::Error err) { return OpFailure{i, std::move(err)}; };
    p.action = op.action();
    if (p.action == v1::StoreOp::DELETE) {
      p.table = op.table();
      p.id = op.id();
      p.expected = p.requested = op.expected_version();
      if (TableName(p.table).empty()) {
        return failed(Invalid("a delete must name its table"));
      }
    } else if (p.action == v1::StoreOp::CREATE || p.action == v1::StoreOp::UPDATE) {
      p.object = std::move(*op.mutable_object());
      p.table = TableOf(p.object);
      if (p.table == v1::TABLE_UNSPECIFIED) {
        return failed(Invalid("the operation holds no object"));
      }
      v1::Meta* meta = MutableMetaOf(p.object);
      if (p.action == v1::StoreOp::CREATE) {
        if (meta->id().empty()) {
          meta->set_id(NewID());
        }
        *meta->mutable_created_at() = ToTimestamp(now);
      } else {
        p.expected = p.requested = meta->version();
        if (p.expected <= 0) {
          return failed(Invalid("an update must carry the version that was read"));
        }
      }
      *meta->mutable_updated_at() = ToTimestamp(now);
      p.id = meta->id();
      if (NamedTable(p.table)) {
        p.name = std::string(NameOf(p.object));
        if (auto st = ValidateName(p.name); !st) {
          return failed(st.error());
        }
      }
    } else {
      return failed(Invalid("unknown operation"));
    }
    if (auto st = ValidateID(p.id); !st) {
      return failed(st.error());
    }
    p.key = ObjectKey(p.table, p.id);
    if (!keys.insert(p.key).second) {
      return failed(Invalid(
          base::Sprintf("%s %s appears more than once in the batch", KindName(p.table), p.id)));
    }
    if (p.action != v1::StoreOp::DELETE) {
      auto value = EncodeValue(dek, p.key, p.object);
      if (!value) {
        return failed(value.error());
      }
      p.value = std::move(*value);
    }
  }
  return std::nullopt;
}

// A delete in a named table frees the object's name: the name and the revision it belongs to
// come from a read of the object, and the delete is guarded by that revision.
std::optional<OpFailure> TakeNamesRead(const std::string& dek, const std::vector<int>& lookups,
                                       const etcd::TxnResponse& r, std::vector<Plan>& plans) {
  for (size_t j = 0; j < lookups.size(); j++) {
    Plan& p = plans[lookups[j]];
    const auto& got = std::get<etcd::RangeResponse>(r.Responses[j]);
    if (got.Kvs.empty()) {
      return OpFailure{
          lookups[j],
          StatusError(Code::kNotFound, base::Sprintf("%s %s not found", KindName(p.table), p.id))};
    }
    const auto& kv = got.Kvs[0];
    if (p.requested > 0 && kv.ModRevision != p.requested) {
      return OpFailure{lookups[j],
                       StatusError(Code::kFailedPrecondition, std::string(kOutOfSequence))};
    }
    auto obj = DecodeValue(dek, p.table, kv.Key, kv.Value, kv.ModRevision, kv.CreateRevision);
    if (!obj) {
      return OpFailure{lookups[j], obj.error()};
    }
    p.name = std::string(NameOf(*obj));
    p.expected = kv.ModRevision;
  }
  return std::nullopt;
}

// No two operations of a batch may hold one name.
std::optional<OpFailure> CheckNamesApart(const std::vector<Plan>& plans) {
  std::set<std::string> names;
  for (size_t i = 0; i < plans.size(); i++) {
    if (!plans[i].name.empty() && !names.insert(NameKey(plans[i].table, plans[i].name)).second) {
      return OpFailure{static_cast<int>(i),
                       Invalid(base::Sprintf("the name %q is used by more than one operation of "
                                             "the batch",
                                             plans[i].name))};
    }
  }
  return std::nullopt;
}

// The one transaction of a batch: the compares guard every operation, and `Failure` collects
// the reads of what they look at (each plan notes where), to say which operation failed and
// why. The fence's read is at `*fenceRead` when there is a fence.
etcd::TxnRequest BuildTxn(std::vector<Plan>& plans, const Fence* fence, int* fenceRead) {
  etcd::TxnRequest txn;
  using etcd::Compare;
  using etcd::CompareResult;
  for (Plan& p : plans) {
    const bool named = NamedTable(p.table);
    switch (p.action) {
      case v1::StoreOp::CREATE:
        txn.Compares.push_back(Compare::CreateRevision(p.key, CompareResult::kEqual, 0));
        txn.Success.push_back(etcd::PutRequest{.Key = p.key, .Value = p.value});
        p.objectRead = static_cast<int>(txn.Failure.size());
        txn.Failure.push_back(etcd::RangeRequest{.Key = p.key, .KeysOnly = true});
        if (named) {
          std::string nk = NameKey(p.table, p.name);
          txn.Compares.push_back(Compare::CreateRevision(nk, CompareResult::kEqual, 0));
          txn.Success.push_back(etcd::PutRequest{.Key = nk, .Value = p.id});
          p.nameRead = static_cast<int>(txn.Failure.size());
          txn.Failure.push_back(etcd::RangeRequest{.Key = nk});
        }
        break;
      case v1::StoreOp::UPDATE: {
        txn.Compares.push_back(Compare::ModRevision(p.key, CompareResult::kEqual, p.expected));
        txn.Success.push_back(etcd::PutRequest{.Key = p.key, .Value = p.value});
        p.objectRead = static_cast<int>(txn.Failure.size());
        // A named object is read whole, for its old name if it turns out to be renamed.
        txn.Failure.push_back(etcd::RangeRequest{.Key = p.key, .KeysOnly = !named});
        if (named) {
          std::string nk = NameKey(p.table, p.name);
          if (!p.renamedFrom) {
            txn.Compares.push_back(Compare::ValueIs(nk, CompareResult::kEqual, p.id));
          } else {
            txn.Compares.push_back(Compare::CreateRevision(nk, CompareResult::kEqual, 0));
            if (*p.renamedFrom != p.name) {
              txn.Success.push_back(
                  etcd::DeleteRangeRequest{.Key = NameKey(p.table, *p.renamedFrom)});
            }
            txn.Success.push_back(etcd::PutRequest{.Key = nk, .Value = p.id});
          }
          p.nameRead = static_cast<int>(txn.Failure.size());
          txn.Failure.push_back(etcd::RangeRequest{.Key = nk});
        }
        break;
      }
      case v1::StoreOp::DELETE:
        if (p.expected > 0) {
          txn.Compares.push_back(Compare::ModRevision(p.key, CompareResult::kEqual, p.expected));
        } else {
          txn.Compares.push_back(Compare::CreateRevision(p.key, CompareResult::kGreater, 0));
        }
        txn.Success.push_back(etcd::DeleteRangeRequest{.Key = p.key});
        if (named && !p.name.empty()) {
          txn.Success.push_back(etcd::DeleteRangeRequest{.Key = NameKey(p.table, p.name)});
        }
        p.objectRead = static_cast<int>(txn.Failure.size());
        txn.Failure.push_back(etcd::RangeRequest{.Key = p.key, .KeysOnly = true});
        break;
      default:
        break;
    }
  }
  *fenceRead = -1;
  if (fence != nullptr) {
    txn.Compares.push_back(
        Compare::CreateRevision(fence->Key, CompareResult::kEqual, fence->Revision));
    *fenceRead = static_cast<int>(txn.Failure.size());
    txn.Failure.push_back(etcd::RangeRequest{.Key = fence->Key, .KeysOnly = true});
  }
  return txn;
}

// What a failed transaction's reads say of one operation: its error, or none when only a
// change that raced the batch explains it. An update that finds its object renamed is marked
// to go again as a rename.
std::optional<base::Error> Explain(const std::string& dek, Plan& p,
                                   const etcd::TxnResponse& state) {
  auto read = [&](int index) -> const etcd::RangeResponse& {
    return std::get<etcd::RangeResponse>(state.Responses[index]);
  };
  const auto& obj = read(p.objectRead);
  const etcd::KeyValue* current = obj.Kvs.empty() ? nullptr : &obj.Kvs[0];
  const etcd::KeyValue* owner = nullptr;
  if (p.nameRead >= 0 && !read(p.nameRead).Kvs.empty()) {
    owner = &read(p.nameRead).Kvs[0];
  }
  auto notFound = [&] {
    return StatusError(Code::kNotFound, base::Sprintf("%s %s not found", KindName(p.table), p.id));
  };
  auto nameTaken = [&] {
    return StatusError(Code::kAlreadyExists,
                       base::Sprintf("a %s named %q already exists", KindName(p.table), p.name));
  };
  switch (p.action) {
    case v1::StoreOp::CREATE:
      if (current != nullptr) {
        return StatusError(Code::kAlreadyExists,
                           base::Sprintf("%s %s already exists", KindName(p.table), p.id));
      }
      if (owner != nullptr) {
        return nameTaken();
      }
      break;
    case v1::StoreOp::UPDATE:
      if (current == nullptr) {
        return notFound();
      }
      if (current->ModRevision != p.expected) {
        return StatusError(Code::kFailedPrecondition, std::string(kOutOfSequence));
      }
      if (p.nameRead >= 0) {
        if (owner != nullptr && owner->Value != p.id) {
          return nameTaken();
        }
        if (owner == nullptr && !p.renamedFrom) {
          auto was = DecodeValue(dek, p.table, current->Key, current->Value, current->ModRevision,
                                 current->CreateRevision);
          if (!was) {
            return was.error();
          }
          p.renamedFrom = std::string(NameOf(*was));  // go again as a rename
        }
      }
      break;
    case v1::StoreOp::DELETE:
      if (current == nullptr) {
        return notFound();
      }
      if (p.requested > 0 && current->ModRevision != p.requested) {
        return StatusError(Code::kFailedPrecondition, std::string(kOutOfSequence));
      }
      // Otherwise it changed since its name was read: the next attempt reads it again.
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

base::Result<Committed> Store::Commit(const base::Context& caller, v1::StoreBatch batch,
                                      std::vector<std::optional<base::Error>>* opErrors,
                                      const Fence* fence) {
  const int n = batch.ops_size();
  std::vector<std::optional<base::Error>> errs(n);
  // A failure of the whole batch (transport, quorum) names no operation.
  auto failBatch = [&](base::Error err) -> base::Error {
    if (opErrors != nullptr) {
      *opErrors = errs;
    }
    return err;
  };
  auto fail = [&](OpFailure f) -> base::Error {
    errs[f.index] = f.err;
    return failBatch(std::move(f.err));
  };
  if (opErrors != nullptr) {
    opErrors->assign(n, std::nullopt);
  }
  if (n == 0) {
    return Committed{};
  }
  const std::string& dek = impl_->o.DEK;
  std::vector<Plan> plans(n);
  if (auto f = PlanOps(batch, impl_->o.Clock->Now(), dek, plans)) {
    return fail(std::move(*f));
  }
  std::vector<int> lookups;
  for (int i = 0; i < n; i++) {
    if (plans[i].action == v1::StoreOp::DELETE && NamedTable(plans[i].table)) {
      lookups.push_back(i);
    }
  }
  for (int attempt = 0;; attempt++) {
    if (!lookups.empty()) {
      etcd::TxnRequest read;
      for (int i : lookups) {
        read.Success.push_back(etcd::RangeRequest{.Key = plans[i].key});
      }
      Impl::CallContext call(caller, impl_->o.Timeout);
      auto r = impl_->o.Client->Txn(call.ctx, read);
      if (!r) {
        return failBatch(impl_->MapError(caller, r.error()));
      }
      if (auto f = TakeNamesRead(dek, lookups, *r, plans)) {
        return fail(std::move(*f));
      }
    }
    if (auto f = CheckNamesApart(plans)) {
      return fail(std::move(*f));
    }
    int fenceRead = -1;
    etcd::TxnRequest txn = BuildTxn(plans, fence, &fenceRead);
    const size_t width = std::max({txn.Compares.size(), txn.Success.size(), txn.Failure.size()});
    if (width > impl_->o.MaxTxnOps) {
      return failBatch(
          Invalid(base::Sprintf("a batch of %d operations needs %d store operations; "
                                "at most %d fit in one transaction",
                                n, width, impl_->o.MaxTxnOps)));
    }

    // The reads that explain a failure are sent only when one happens: on the common path
    // they would only add to what the members replicate.
    std::vector<etcd::RequestOp> diagnosis = std::move(txn.Failure);
    txn.Failure.clear();
    Impl::CallContext call(caller, impl_->o.Timeout);
    auto r = impl_->o.Client->Txn(call.ctx, txn);
    if (!r) {
      return failBatch(impl_->MapError(caller, r.error(), true));
    }
    if (r->Succeeded) {
      Committed out;
      out.Revision = r->Header.Revision;
      out.Objects.resize(n);
      for (int i = 0; i < n; i++) {
        if (plans[i].action != v1::StoreOp::DELETE) {
          MutableMetaOf(plans[i].object)->set_version(out.Revision);
          out.Objects[i] = std::move(plans[i].object);
        }
      }
      return out;
    }

    // Which operations failed, and why: what the compares looked at, read at one revision.
    etcd::TxnRequest readBack;
    readBack.Success = std::move(diagnosis);
    auto state = impl_->o.Client->Txn(call.ctx, readBack);
    if (!state) {
      return failBatch(impl_->MapError(caller, state.error()));
    }
    if (fenceRead >= 0) {
      const auto& term = std::get<etcd::RangeResponse>(state->Responses[fenceRead]);
      if (term.Kvs.empty() || term.Kvs[0].CreateRevision != fence->Revision) {
        return failBatch(StatusError(Code::kUnavailable, std::string(kLeadershipLost)));
      }
    }
    std::optional<base::Error> first;
    for (int i = 0; i < n; i++) {
      if (auto err = Explain(dek, plans[i], *state)) {
        if (!first) {
          first = *err;
        }
        errs[i] = std::move(*err);
      }
    }
    if (first) {
      return failBatch(std::move(*first));
    }
    // Nothing explains the failure but a change that raced this batch: go again, a few times.
    if (attempt >= 3) {
      return failBatch(StatusError(Code::kAborted, "the batch kept conflicting with other writes"));
    }
  }
}

// An operation takes at most three of a transaction's places (a renamed object: its put, the
// old name's removal and the new name's put), and the fence one more.
int Store::MaxBatchOps() const {
  return static_cast<int>(std::max<size_t>(1, (impl_->o.MaxTxnOps - 1) / 3));
}

base::Result<v1::Object> Store::CommitOne(const base::Context& ctx, v1::StoreOp op) {
  v1::StoreBatch batch;
  *batch.add_ops() = std::move(op);
  auto r = Commit(ctx, std::move(batch));
  if (!r) {
    return r.error();
  }
  return std::move(r->Objects[0]);
}

base::Status Store::Delete(const base::Context& ctx, v1::Table table, std::string id,
                           int64_t version) {
  v1::StoreOp op;
  op.set_action(v1::StoreOp::DELETE);
  op.set_table(table);
  op.set_id(std::move(id));
  op.set_expected_version(version);
  auto r = CommitOne(ctx, std::move(op));
  if (!r) {
    return r.error();
  }
  return base::Ok();
}

base::Result<v1::Object> Store::GetObject(const base::Context& caller, v1::Table table,
                                          const std::string& id) {
  if (auto st = ValidateID(id); !st) {
    return st.error();
  }
  Impl::CallContext call(caller, impl_->o.Timeout);
  std::string key = ObjectKey(table, id);
  auto r = impl_->o.Client->Get(call.ctx, key);
  if (!r) {
    return impl_->MapError(caller, r.error());
  }
  if (r->Kvs.empty()) {
    return StatusError(Code::kNotFound, base::Sprintf("%s %s not found", KindName(table), id));
  }
  return DecodeValue(impl_->o.DEK, table, key, r->Kvs[0].Value, r->Kvs[0].ModRevision,
                     r->Kvs[0].CreateRevision);
}

base::Result<std::vector<v1::Node>> Store::ListNodes(const base::Context& ctx,
                                                     const v1::NodeFilter& f) {
  auto objs = impl_->ReadTable(ctx, v1::NODES);
  if (!objs) {
    return objs.error();
  }
  std::vector<v1::Node> out;
  for (auto& o : *objs) {
    v1::Node& n = *o.mutable_node();
    const std::string& name = n.spec().annotations().name().empty() ? n.description().hostname()
                                                                    : n.spec().annotations().name();
    if (!NamedMatch(f, n.meta().id(), n.spec().annotations(), name)) {
      continue;
    }
    if (!f.roles().empty() &&
        std::find(f.roles().begin(), f.roles().end(), n.role()) == f.roles().end()) {
      continue;
    }
    out.push_back(std::move(n));
  }
  return out;
}

base::Result<std::vector<v1::Service>> Store::ListServices(const base::Context& ctx,
                                                           const v1::ServiceFilter& f) {
  return ListNamed<v1::Service>(*impl_, ctx, f);
}

base::Result<std::vector<v1::Task>> Store::ListTasks(const base::Context& caller,
                                                     const v1::TaskFilter& f) {
  // Tasks and, for the up-to-date test, services: read at one revision.
  etcd::TxnRequest read;
  for (v1::Table t : {v1::TASKS, v1::SERVICES}) {
    std::string prefix = TablePrefix(t);
    read.Success.push_back(etcd::RangeRequest{.Key = prefix, .RangeEnd = etcd::PrefixEnd(prefix)});
    if (!f.up_to_date()) {
      break;
    }
  }
  Impl::CallContext call(caller, impl_->o.Timeout);
  auto r = impl_->o.Client->Txn(call.ctx, read);
  if (!r) {
    return impl_->MapError(caller, r.error());
  }
  auto tasks = impl_->Decode(std::get<etcd::RangeResponse>(r->Responses[0]));
  if (!tasks) {
    return tasks.error();
  }
  std::map<std::string, int64_t> specVersions;
  if (f.up_to_date()) {
    auto services = impl_->Decode(std::get<etcd::RangeResponse>(r->Responses[1]));
    if (!services) {
      return services.error();
    }
    for (const auto& s : *services) {
      specVersions[s.service().meta().id()] = s.service().spec_version();
    }
  }
  std::vector<v1::Task> out;
  for (auto& o : *tasks) {
    v1::Task& t = *o.mutable_task();
    if (!AnyEqual(f.service_ids(), t.service_id()) || !AnyEqual(f.node_ids(), t.node_id())) {
      continue;
    }
    if (!f.desired_states().empty() &&
        std::find(f.desired_states().begin(), f.desired_states().end(), t.desired_state()) ==
            f.desired_states().end()) {
      continue;
    }
    if (f.up_to_date()) {
      auto it = specVersions.find(t.service_id());
      if (it == specVersions.end() || it->second != t.spec_version()) {
        continue;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

base::Result<std::vector<v1::Config>> Store::ListConfigs(const base::Context& ctx,
                                                         const v1::ConfigFilter& f) {
  return ListNamed<v1::Config>(*impl_, ctx, f);
}

base::Result<std::vector<v1::Secret>> Store::ListSecrets(const base::Context& ctx,
                                                         const v1::SecretFilter& f) {
  return ListNamed<v1::Secret>(*impl_, ctx, f);
}

base::Result<std::vector<v1::Cluster>> Store::ListClusters(const base::Context& ctx) {
  auto objs = impl_->ReadTable(ctx, v1::CLUSTERS);
  if (!objs) {
    return objs.error();
  }
  std::vector<v1::Cluster> out;
  for (auto& o : *objs) {
    out.push_back(std::move(*o.mutable_cluster()));
  }
  return out;
}

base::Result<Snapshot> Store::ReadTables(const base::Context& caller,
                                         std::span<const v1::Table> tables) {
  etcd::TxnRequest read;
  for (v1::Table t : tables) {
    std::string prefix = TablePrefix(t);
    read.Success.push_back(etcd::RangeRequest{.Key = prefix, .RangeEnd = etcd::PrefixEnd(prefix)});
  }
  Impl::CallContext call(caller, impl_->o.Timeout);
  auto r = impl_->o.Client->Txn(call.ctx, read);
  if (!r) {
    return impl_->MapError(caller, r.error());
  }
  Snapshot out{r->Header.Revision, {}};
  for (auto& resp : r->Responses) {
    auto objs = impl_->Decode(std::get<etcd::RangeResponse>(resp));
    if (!objs) {
      return objs.error();
    }
    std::move(objs->begin(), objs->end(), std::back_inserter(out.Objects));
  }
  return out;
}

base::Result<Snapshot> Store::ReadAll(const base::Context& caller) {
  Impl::CallContext call(caller, impl_->o.Timeout);
  std::string prefix(kKeyRoot);
  auto r = impl_->o.Client->Range(
      call.ctx, etcd::RangeRequest{.Key = prefix, .RangeEnd = etcd::PrefixEnd(prefix)});
  if (!r) {
    return impl_->MapError(caller, r.error());
  }
  auto objs = impl_->Decode(*r);
  if (!objs) {
    return objs.error();
  }
  return Snapshot{r->Header.Revision, std::move(*objs)};
}

}  // namespace qvorch
