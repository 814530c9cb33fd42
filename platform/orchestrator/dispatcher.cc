/*
 * Serves the links of the cluster's nodes while this manager leads. Run loads a snapshot of the
 * store, then a feeder thread applies changes to the in-memory view and wakes the main loop, which
 * sends each linked node the difference between its set and what it was last sent. In the other
 * direction, LinkService reads each node's messages: heartbeats and departures go to the liveness
 * tracker, and task states are gathered and written to the store in batches by another thread.
 * Each link has its own bounded queue and writer thread, so a slow node does not hold up the
 * others.
 */
#include "platform/orchestrator/dispatcher.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/orchestrator/assignments.h"
#include "platform/orchestrator/clusterport.h"
#include "platform/orchestrator/log.h"
#include "platform/orchestrator/proto/dispatcher.grpc.pb.h"
#include "platform/orchestrator/status.h"

namespace qvorch {

using namespace std::chrono_literals;

namespace {

using Stream = grpc::ServerReaderWriter<v1::LinkResponse, v1::LinkRequest>;

base::Context Limited(base::Duration d) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  (void)cancel;  // ends at its deadline
  return ctx;
}

// What a node was last sent of a task. A task's record changes mostly by the states the node
// reports itself, which it need not hear back.
struct TaskMark {
  v1::TaskState desired = v1::NEW;
  int64_t notBefore = 0;
  bool operator==(const TaskMark&) const = default;
};

// The start time is folded into nanoseconds, so 2 seconds and 5 nanos give 2000000005 and two
// marks compare as plain integers.
TaskMark MarkOf(const v1::Task& t) {
  return {t.desired_state(), t.not_before().seconds() * 1000000000 + t.not_before().nanos()};
}

// Whether a reported state is news for the stored one: states only move forward.
bool Advances(const v1::TaskStatus& stored, const v1::TaskStatus& next) {
  if (next.state() != stored.state()) {
    return next.state() > stored.state();
  }
  // Within one state only new text counts: a second RUNNING report with the same message and error
  // is dropped and causes no write.
  return next.message() != stored.message() || next.err() != stored.err();
}

// One node's link.
struct Session {
  explicit Session(size_t queueBytes) : out(queueBytes) {}

  std::string node;
  // The dispatcher's term when the link was attached, compared in Detach.
  uint64_t term = 0;
  // Borrowed from the gRPC handler and valid only until Link returns, which is why Link detaches
  // the session and joins the writer before it does.
  grpc::ServerContext* sc = nullptr;
  bool leaving = false;  // the handler's thread only

  // What the dispatcher sent, under its mutex.
  std::map<std::string, TaskMark> tasks;
  // For configs and secrets the value is the record version last sent, so a changed record is sent
  // again under the same ID.
  std::map<std::string, int64_t> configs;
  std::map<std::string, int64_t> secrets;
  int64_t generation = 0;
  // The KeyOf string of the manager list last sent; Sync sends the list again only when it
  // differs.
  std::string managers;

  // The messages on their way, written by the session's writer thread.
  std::mutex mutex;
  std::condition_variable cv;
  LinkQueue out;
  bool closing = false;

  // A node that does not take its messages as fast as they come is let go: it links again
  // and is sent its whole set.
  void Send(v1::LinkResponse r) {
    std::lock_guard lock(mutex);
    // A closing link drops messages silently. Callers need not check, since the node gets a whole
    // set when it links again.
    if (closing) {
      return;
    }
    if (!out.Push(std::move(r))) {
      Logf(LogLevel::kWarning,
           "dispatcher: the link of node %s ends: %d bytes of messages wait to be sent", node,
           out.Bytes());
      closing = true;
      cv.notify_all();
      // Cancelling the call makes the handler's blocked Read return false, and the handler then
      // detaches the session itself.
      sc->TryCancel();
      return;
    }
    cv.notify_one();
  }
  // Wakes the writer to stop it. Messages still queued are not sent, because Write looks at
  // `closing` before it takes from the queue.
  void Close() {
    std::lock_guard lock(mutex);
    closing = true;
    cv.notify_all();
  }
  // Ends the link from outside: the handler's read returns. Only while the handler runs.
  void End() {
    Close();
    sc->TryCancel();
  }
  void Write(Stream* stream) {
    for (;;) {
      v1::LinkResponse r;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return closing || !out.Empty(); });
        if (closing) {
          return;
        }
        // The message is taken out under the lock but written after it is released, so Send never
        // waits for the network while the dispatcher's mutex is held.
        r = std::move(*out.Pop());
      }
      if (!stream->Write(r)) {
        sc->TryCancel();
        return;
      }
    }
  }
};

// Brings one kind of dependency up to date and records in `sent` what the node now holds. With c1
// last sent at version 5, known at 7 and still wanted, c1 is added again and marked 7; on a later
// call where nothing refers to it, c1 goes to `remove` and its mark is erased.
template <class T>
void SyncDependencies(const std::set<std::string>& want, const std::map<std::string, T>& known,
                      std::map<std::string, int64_t>& sent,
                      google::protobuf::RepeatedPtrField<T>* add,
                      google::protobuf::RepeatedPtrField<std::string>* remove, bool full) {
  if (full) {
    // With the marks gone, each wanted record that is known counts as unsent and is added again.
    sent.clear();
  }
  for (const auto& id : want) {
    auto k = known.find(id);
    if (k == known.end()) {
      continue;  // removed while still referenced: the node keeps what it has
    }
    const int64_t version = k->second.meta().version();
    auto s = sent.find(id);
    if (s == sent.end() || s->second != version) {
      *add->Add() = k->second;
      sent[id] = version;
    }
  }
  for (auto it = sent.begin(); it != sent.end();) {
    if (want.contains(it->first)) {
      ++it;
      continue;
    }
    *remove->Add() = it->first;
    it = sent.erase(it);
  }
}

}  // namespace

// State shared by Run, its threads and the link handlers. Where two locks are needed, `mutex` is
// taken before a session's own mutex; `statusMutex` is never held together with `mutex`. The
// liveness tracker is called with `mutex` held in Attach and Detach, so it must not call back into
// a method that takes it.
struct Dispatcher::Impl {
  DispatcherConfig cfg;

  mutable std::mutex mutex;  // guards everything down to `sessions`
  std::condition_variable activeCv;
  bool active = false;
  // Goes up by one each time Run starts serving.
  uint64_t term = 0;
  Fence fence;
  base::Context leading;
  // The store as the change feed shows it.
  std::map<std::string, v1::Node> nodes;
  std::map<std::string, v1::Task> tasks;
  // An index over `tasks` that leaves out tasks without a node. Put and Erase must keep the two in
  // step, because SyncSession looks up each indexed ID with at().
  std::map<std::string, std::set<std::string>> tasksByNode;
  std::map<std::string, v1::Config> configs;
  std::map<std::string, v1::Secret> secrets;
  std::set<std::string> removed;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  // Holds one wake at most: a burst of changes leads to a single Sync, which compares against the
  // current view and so misses none of them.
  base::Chan<base::Unit> dirty{1};

  struct Report {
    std::string node;
    v1::TaskStatus status;
  };
  std::mutex statusMutex;  // guards pending
  // Keyed by task ID, so a later report replaces one still waiting.
  std::map<std::string, Report> pending;
  base::Chan<base::Unit> statusWake{1};

  // The view. Under the lock.
  void Put(const v1::Object& o) {
    const v1::Meta* meta = MetaOf(o);
    if (meta == nullptr) {
      return;
    }
    const std::string& id = meta->id();
    switch (o.kind_case()) {
      case v1::Object::kNode:
        nodes[id] = o.node();
        break;
      case v1::Object::kTask: {
        const v1::Task& t = o.task();
        if (auto it = tasks.find(id); it != tasks.end() && it->second.node_id() != t.node_id()) {
          // The old node is known only from the stored record, so the index is corrected before
          // that record is overwritten. When a task moves from node a to b, a's next sync finds it
          // missing and sends a removal.
          tasksByNode[it->second.node_id()].erase(id);
        }
        tasks[id] = t;
        if (!t.node_id().empty()) {
          tasksByNode[t.node_id()].insert(id);
        }
        break;
      }
      case v1::Object::kConfig:
        configs[id] = o.config();
        break;
      case v1::Object::kSecret:
        secrets[id] = o.secret();
        break;
      case v1::Object::kCluster:
        // The cluster record carries the whole list, so it replaces the set; a node taken off the
        // list may link again.
        removed = std::set<std::string>(o.cluster().removed_nodes().begin(),
                                        o.cluster().removed_nodes().end());
        break;
      default:
        break;
    }
  }

  void Erase(v1::Table table, const std::string& id) {
    switch (table) {
      case v1::NODES:
        nodes.erase(id);
        break;
      case v1::TASKS:
        if (auto it = tasks.find(id); it != tasks.end()) {
          tasksByNode[it->second.node_id()].erase(id);
          tasks.erase(it);
        }
        break;
      case v1::CONFIGS:
        configs.erase(id);
        break;
      case v1::SECRETS:
        secrets.erase(id);
        break;
      default:
        break;
    }
  }

  void Take(const FeedItem& item) {
    if (item.snapshot) {
      // Only the view is reset. The sessions keep their marks, so the next Sync still finds what
      // vanished between the old view and the snapshot and tells the nodes.
      nodes.clear();
      tasks.clear();
      tasksByNode.clear();
      configs.clear();
      secrets.clear();
      removed.clear();
      for (const auto& o : item.snapshot->Objects) {
        Put(o);
      }
      return;
    }
    // A change with an `after` object is an insert or update; without one it is a deletion.
    if (item.change.after) {
      Put(*item.change.after);
    } else {
      Erase(item.change.table, item.change.id);
    }
  }

  std::vector<v1::Peer> ManagerList() const {
    std::vector<v1::Peer> out;
    for (const auto& [id, n] : nodes) {
      // A manager whose address is not known yet is left out, since a node could not link to it.
      if (n.role() == v1::MANAGER && !n.manager_status().addr().empty()) {
        v1::Peer p;
        p.set_node_id(id);
        p.set_addr(n.manager_status().addr());
        out.push_back(std::move(p));
      }
    }
    return out;
  }

  // Flattens the list for comparison: managers a at x and b at y give "a=x,b=y,". ManagerList
  // walks a map ordered by ID, so the same managers give the same string.
  static std::string KeyOf(const std::vector<v1::Peer>& peers) {
    std::string key;
    for (const auto& p : peers) {
      key += p.node_id() + "=" + p.addr() + ",";
    }
    return key;
  }

  // Sends a node what changed in its set since the last time, or the whole set. The set: the
  // tasks on the node that have not ended, and the configs and secrets referenced by those of
  // them meant to run. Under the lock.
  void SyncSession(Session& s, bool full) {
    v1::Assignments a;
    a.set_full(full);
    std::set<std::string> want;
    std::set<std::string> wantConfigs;
    std::set<std::string> wantSecrets;
    if (auto it = tasksByNode.find(s.node); it != tasksByNode.end()) {
      for (const auto& id : it->second) {
        const v1::Task& t = tasks.at(id);
        // A task that has ended is not put in `want`, so the removal loop below takes it off the
        // node.
        if (t.status().state() > v1::RUNNING) {
          continue;
        }
        want.insert(id);
        // A task told to stop is still sent, so that the node learns of it, but it no longer holds
        // on to its configs and secrets.
        if (t.desired_state() <= v1::RUNNING) {
          for (const auto& r : t.spec().resources()) {
            (r.type() == v1::ResourceReference::SECRET ? wantSecrets : wantConfigs).insert(r.id());
          }
        }
        const TaskMark mark = MarkOf(t);
        auto sent = s.tasks.find(id);
        // A status reported by the node leaves the mark as it was, so nothing is sent back; a new
        // desired state or start time changes the mark and sends the whole task.
        if (full || sent == s.tasks.end() || !(sent->second == mark)) {
          *a.add_tasks() = t;
          s.tasks[id] = mark;
        }
      }
    }
    for (auto it = s.tasks.begin(); it != s.tasks.end();) {
      if (want.contains(it->first)) {
        ++it;
        continue;
      }
      if (!full) {
        a.add_remove_tasks(it->first);
      }
      it = s.tasks.erase(it);
    }
    SyncDependencies(wantConfigs, configs, s.configs, a.mutable_configs(),
                     a.mutable_remove_configs(), full);
    SyncDependencies(wantSecrets, secrets, s.secrets, a.mutable_secrets(),
                     a.mutable_remove_secrets(), full);
    // An empty difference is not sent and uses up no generation number. A whole set is sent even
    // when empty, as that tells the node to drop what it still has.
    if (!full && a.tasks_size() == 0 && a.remove_tasks_size() == 0 && a.configs_size() == 0 &&
        a.secrets_size() == 0 && a.remove_configs_size() == 0 && a.remove_secrets_size() == 0) {
      return;
    }
    if (full) {
      // Nothing is removed in a whole set: what it leaves out is gone.
      a.clear_remove_configs();
      a.clear_remove_secrets();
    }
    a.set_generation(++s.generation);
    for (auto& part : SplitAssignments(std::move(a), cfg.tuning.AssignmentsMessageBytes)) {
      v1::LinkResponse r;
      *r.mutable_assignments() = std::move(part);
      s.Send(std::move(r));
    }
  }

  // Under the lock.
  void Sync() {
    const std::vector<v1::Peer> managers = ManagerList();
    const std::string key = KeyOf(managers);
    for (auto it = sessions.begin(); it != sessions.end();) {
      Session& s = *it->second;
      if (!nodes.contains(s.node) || removed.contains(s.node)) {
        Logf(LogLevel::kInfo, "dispatcher: the link of node %s ends: it left the cluster", s.node);
        // The session is erased here, so the handler's later Detach finds no entry and does not
        // report the link as gone to the liveness tracker.
        s.End();
        it = sessions.erase(it);
        continue;
      }
      SyncSession(s, false);
      if (s.managers != key) {
        v1::LinkResponse r;
        for (const auto& p : managers) {
          *r.mutable_managers()->add_managers() = p;
        }
        s.Send(std::move(r));
        s.managers = key;
      }
      ++it;
    }
  }

  // A new link while this dispatcher serves; null when it does not.
  base::Result<std::shared_ptr<Session>> Attach(const std::string& node, grpc::ServerContext* sc) {
    // Held to the end, so no change can slip in between registering the session and building its
    // first set: what Sync sees later is a difference from that set.
    std::lock_guard lock(mutex);
    if (!active) {
      return std::shared_ptr<Session>();
    }
    if (removed.contains(node)) {
      return StatusError(Code::kPermissionDenied, RemovedFromCluster(node));
    }
    auto n = nodes.find(node);
    if (n == nodes.end()) {
      return StatusError(Code::kNotFound, base::Sprintf("node %s is not in the cluster", node));
    }
    if (auto old = sessions.find(node); old != sessions.end()) {
      // The old handler still runs, because it must pass Detach, which needs this mutex, before it
      // returns. Its context can therefore still be cancelled here.
      old->second->End();  // the node came back before its old link was seen to break
    }
    auto s = std::make_shared<Session>(cfg.tuning.LinkQueueBytes);
    s->node = node;
    s->term = term;
    s->sc = sc;
    sessions[node] = s;
    cfg.liveness->HeartbeatSeen(node);
    const std::vector<v1::Peer> managers = ManagerList();
    v1::LinkResponse welcome;
    auto* w = welcome.mutable_welcome();
    w->set_heartbeat_period_ns(
        std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.tuning.HeartbeatPeriod).count());
    for (const auto& p : managers) {
      *w->add_managers() = p;
    }
    *w->mutable_node() = n->second;
    s->managers = KeyOf(managers);
    // Queued ahead of the assignments, so the node gets its heartbeat period first. The writer
    // thread starts only after Attach returns; until then the queue holds the messages.
    s->Send(std::move(welcome));
    SyncSession(*s, true);
    return s;
  }

  // Called by the handler before it returns. The pointers are compared, not just the node ID: if
  // the node has linked again, the entry belongs to the new session and must stay.
  void Detach(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mutex);
    auto it = sessions.find(s->node);
    if (it == sessions.end() || it->second != s) {
      return;  // replaced, or ended by the dispatcher
    }
    sessions.erase(it);
    if (active && s->term == term) {
      cfg.liveness->LinkGone(s->node);
    }
  }

  bool AwaitActive(base::Duration d) {
    std::unique_lock lock(mutex);
    return activeCv.wait_for(lock, d, [&] { return active; });
  }

  void Receive(Session& s, const v1::LinkRequest& req) {
    if (req.has_leaving()) {
      s.leaving = true;
      cfg.liveness->NodeLeaving(s.node);
      return;
    }
    // After a node has said it is leaving, its further messages no longer count as signs of life,
    // which would undo the notice.
    if (!s.leaving) {
      cfg.liveness->HeartbeatSeen(s.node);
    }
    if (req.has_heartbeat()) {
      v1::LinkResponse r;
      r.mutable_heartbeat();
      s.Send(std::move(r));
    } else if (req.has_status()) {
      std::lock_guard lock(statusMutex);
      for (const auto& rep : req.status().reports()) {
        pending[rep.task_id()] = Report{s.node, rep.status()};
      }
      // A full channel already holds a wake, so a failed send loses nothing.
      statusWake.TrySend(base::Unit{});
    }
  }

  // The node's own word for its description, kept when it changed.
  void Describe(const std::string& node, const v1::NodeDescription& d) {
    base::Context ctx;
    Fence f;
    {
      // The context and fence are copied out so that the store calls below run without the lock.
      std::lock_guard lock(mutex);
      ctx = leading;
      f = fence;
    }
    if (d.hostname().empty()) {
      return;
    }
    for (int attempt = 0; attempt < 3; attempt++) {
      auto n = cfg.store->Get<v1::Node>(ctx, node);
      if (!n || (n->description().hostname() == d.hostname() &&
                 n->description().platform().os() == d.platform().os())) {
        return;
      }
      *n->mutable_description() = d;
      v1::StoreBatch b;
      auto* op = b.add_ops();
      op->set_action(v1::StoreOp::UPDATE);
      *op->mutable_object() = Wrap(std::move(*n));
      auto r = cfg.store->Commit(ctx, std::move(b), nullptr, &f);
      // A failed precondition means the record changed after it was read, so it is read again,
      // three attempts in all. After any other error the description is left as stored.
      if (r || CodeOf(r.error()) != Code::kFailedPrecondition) {
        return;
      }
    }
  }

  // The task states reported since the last batch, written in one; those whose task changed
  // meanwhile are read again and tried once more.
  void WriteStatuses(const base::Context& ctx, const Fence& f) {
    for (;;) {
      base::Select()
          .Recv(statusWake, [](std::optional<base::Unit>) {})
          .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
          .Wait();
      // The first report opens the window, and those that arrive before it ends join the same
      // batch. The wait returns true when leadership ends, and the thread stops.
      if (ctx.WaitFor(cfg.tuning.StatusBatchWindow)) {
        return;
      }
      std::map<std::string, Report> batch;
      {
        std::lock_guard lock(statusMutex);
        batch.swap(pending);
        // A wake sent meanwhile is for reports taken now: the next window opens with the next
        // report.
        (void)statusWake.TryRecv();
      }
      Flush(ctx, f, std::move(batch));
    }
  }

  // Writes one batch in up to four attempts. An entry leaves `batch` once it is written, found
  // stale or put back into `pending`, so the next attempt deals only with chunks that met a
  // conflict.
  void Flush(const base::Context& ctx, const Fence& f, std::map<std::string, Report> batch) {
    for (int attempt = 0; attempt < 4 && !batch.empty(); attempt++) {
      std::vector<v1::Task> updates;
      for (auto it = batch.begin(); it != batch.end();) {
        std::optional<v1::Task> current;
        // The first attempt uses the view and spares a read per task. After a conflict the view
        // may lag behind the store, so the later attempts read the store itself.
        if (attempt == 0) {
          std::lock_guard lock(mutex);
          if (auto t = tasks.find(it->first); t != tasks.end()) {
            current = t->second;
          }
        } else if (auto t = cfg.store->Get<v1::Task>(ctx, it->first); t) {
          current = std::move(*t);
        }
        // A node reports only on its own tasks.
        if (!current || current->node_id() != it->second.node ||
            !Advances(current->status(), it->second.status)) {
          // Also drops a report that the stored state has already overtaken, such as RUNNING for a
          // task that has since ended.
          it = batch.erase(it);
          continue;
        }
        *current->mutable_status() = it->second.status;
        updates.push_back(std::move(*current));
        ++it;
      }
      bool again = false;
      // At least 1, so that the loop below always advances. With limits of 100 and 128, 250
      // updates go out as 100, 100 and 50.
      const size_t chunk = static_cast<size_t>(
          std::max(1, std::min(cfg.tuning.ReconcileBatchOps, cfg.store->MaxBatchOps())));
      for (size_t i = 0; i < updates.size(); i += chunk) {
        v1::StoreBatch b;
        for (size_t j = i; j < std::min(updates.size(), i + chunk); j++) {
          auto* op = b.add_ops();
          op->set_action(v1::StoreOp::UPDATE);
          *op->mutable_object() = Wrap(updates[j]);
        }
        auto r = cfg.store->Commit(ctx, std::move(b), nullptr, &f);
        if (!r && CodeOf(r.error()) == Code::kFailedPrecondition) {
          again = true;
          // Skips the erasing below, so the whole chunk stays in `batch` for the next attempt
          // while the other chunks go on.
          continue;
        }
        for (size_t j = i; j < std::min(updates.size(), i + chunk); j++) {
          auto it = batch.find(updates[j].meta().id());
          if (!r && !ctx.Ended() && r.error().Message() != kLeadershipLost) {
            // Not written now (the store could not be reached): with the next batch, unless
            // a newer report came meanwhile.
            std::lock_guard lock(statusMutex);
            // try_emplace leaves an existing entry alone, so an older report never replaces a
            // newer one.
            pending.try_emplace(it->first, it->second);
            statusWake.TrySend(base::Unit{});
          }
          batch.erase(it);
        }
        if (!r && !ctx.Ended()) {
          Logf(LogLevel::kWarning, "dispatcher: task states not written: %v", r.error());
        }
      }
      if (!again) {
        return;
      }
    }
  }
};

namespace {

// The gRPC side of a link. A call is authorized, must open with Hello, and is then attached,
// redirected to the leader or refused; an attached call stays in Link until the link ends.
class LinkService final : public v1::Dispatcher::Service {
 public:
  explicit LinkService(std::shared_ptr<Dispatcher::Impl> impl) : impl_(std::move(impl)) {}

  grpc::Status Link(grpc::ServerContext* sc, Stream* stream) override {
    auto peer = AuthorizeCall(*sc, Callers::kNodes);
    if (!peer) {
      return ToGRPCStatus(peer.error());
    }
    const std::string node = (*peer)->NodeID;
    v1::LinkRequest first;
    if (!stream->Read(&first)) {
      return grpc::Status::CANCELLED;
    }
    if (!first.has_hello()) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "a link begins with Hello"};
    }
    std::shared_ptr<Session> s;
    for (int attempt = 0; !s; attempt++) {
      auto attached = impl_->Attach(node, sc);
      if (!attached) {
        return ToGRPCStatus(attached.error());
      }
      s = *attached;
      if (s) {
        break;
      }
      // The second failure to attach, after waiting for the dispatcher to start, ends the call
      // instead of looping.
      if (attempt > 0) {
        return {grpc::StatusCode::UNAVAILABLE, std::string(kNoLeader)};
      }
      // Not serving: the leader is elsewhere, or this manager has just won and its
      // dispatcher is starting.
      auto leader = impl_->cfg.LeaderAddr(Limited(impl_->cfg.tuning.LeaderWait));
      if (!leader) {
        return ToGRPCStatus(leader.error());
      }
      if (*leader != impl_->cfg.SelfAddr) {
        v1::LinkResponse r;
        r.mutable_redirect()->set_leader_addr(*leader);
        // Written directly, which is possible because no writer thread exists yet.
        stream->Write(r);
        return grpc::Status::OK;
      }
      impl_->AwaitActive(impl_->cfg.tuning.LeaderWait);
    }
    // From here on only the writer thread writes and only this thread reads; gRPC allows one of
    // each at a time on a stream. Describe comes after it so that the welcome does not wait for
    // the store.
    std::thread writer([s, stream] { s->Write(stream); });
    impl_->Describe(node, first.hello().description());
    v1::LinkRequest req;
    while (stream->Read(&req)) {
      impl_->Receive(*s, req);
    }
    // The order matters: Detach takes the session out of the dispatcher's reach, Close wakes the
    // writer, and the join makes sure that nothing uses `stream` or `sc` once the handler has
    // returned.
    impl_->Detach(s);
    s->Close();
    writer.join();
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<Dispatcher::Impl> impl_;
};

}  // namespace

Dispatcher::Dispatcher(DispatcherConfig config) : impl_(std::make_shared<Impl>()) {
  impl_->cfg = std::move(config);
}

Dispatcher::~Dispatcher() = default;

std::unique_ptr<grpc::Service> Dispatcher::NewService() {
  // The service shares ownership of the state, so it may outlive the Dispatcher.
  return std::make_unique<LinkService>(impl_);
}

std::vector<std::string> Dispatcher::Linked() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [node, s] : impl_->sessions) {
    out.push_back(node);
  }
  return out;
}

// Serves until `leading` ends and returns Ok then; store errors on the feed are retried, not
// returned.
base::Status Dispatcher::Run(const base::Context& leading, const Fence& fence) {
  Impl& im = *impl_;
  std::unique_ptr<Feed> feed;
  for (;;) {
    if (leading.Ended()) {
      return base::Ok();
    }
    auto f = im.cfg.store->Subscribe(leading);
    if (f) {
      auto first = (*f)->Next(leading);
      // The feed must open with a snapshot. It is taken before `active` is set, so Attach never
      // judges a node against an empty view.
      if (first && first->snapshot) {
        std::lock_guard lock(im.mutex);
        im.Take(*first);
        feed = std::move(*f);
        break;
      }
      (*f)->Close();
    }
    leading.WaitFor(im.cfg.tuning.ReconcileInterval);
  }
  {
    std::lock_guard lock(im.mutex);
    im.active = true;
    im.term++;
    im.fence = fence;
    im.leading = leading;
    im.activeCv.notify_all();
  }
  Logf(LogLevel::kInfo, "dispatcher: serving node links");
  Feed* raw = feed.get();
  std::thread feeder([&im, raw, leading] {
    for (;;) {
      auto item = raw->Next(leading);
      // Checked ahead of the item, so nothing is applied to the view once leadership has ended.
      if (leading.Ended()) {
        return;
      }
      if (!item) {
        leading.WaitFor(im.cfg.tuning.ReconcileInterval);
        continue;
      }
      std::lock_guard lock(im.mutex);
      im.Take(*item);
      im.dirty.TrySend(base::Unit{});
    }
  });
  std::thread statuses([&im, leading, fence] { im.WriteStatuses(leading, fence); });
  for (;;) {
    base::Select()
        .Recv(im.dirty, [](std::optional<base::Unit>) {})
        .Recv(leading.Done(), [](std::optional<base::Unit>) {})
        .Wait();
    if (leading.Ended()) {
      break;
    }
    std::lock_guard lock(im.mutex);
    im.Sync();
  }
  {
    std::lock_guard lock(im.mutex);
    im.active = false;
    for (auto& [node, s] : im.sessions) {
      // The cancelled handlers find their sessions gone from the map, so the end of this manager's
      // term is not counted as nodes losing their links.
      s->End();
    }
    im.sessions.clear();
  }
  // Joined after the lock is released, since both threads may need it to finish. The feed is
  // closed only after that, because the feeder uses it through a raw pointer.
  feeder.join();
  statuses.join();
  feed->Close();
  {
    std::lock_guard lock(im.statusMutex);
    // Reports left over from this run must not be written under the fence of a later one.
    im.pending.clear();
  }
  Logf(LogLevel::kInfo, "dispatcher: stopped serving node links");
  return base::Ok();
}

}  // namespace qvorch
