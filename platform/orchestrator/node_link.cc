#include "platform/orchestrator/node_link.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/timer.h"
#include "platform/orchestrator/assignments.h"
#include "platform/orchestrator/log.h"
#include "platform/orchestrator/proto/dispatcher.grpc.pb.h"
#include "platform/orchestrator/status.h"

namespace qvorch {

using namespace std::chrono_literals;

namespace {

using Stream = grpc::ClientReaderWriter<v1::LinkRequest, v1::LinkResponse>;
using Steady = std::chrono::steady_clock;

// How an attempt to link went.
struct Outcome {
  enum Kind {
    kFailed,    // nobody answered (or not in time)
    kAnswered,  // a manager answered, but nobody leads now
    kRedirect,  // go to `leader`
    kLinked,    // linked; the link has ended
  } kind = kFailed;
  std::string leader;
  base::Duration lasted{};
};

}  // namespace

struct NodeLink::Impl {
  NodeLinkConfig cfg;
  base::Context ctx;  // ends on Close
  base::CancelFunc cancel;
  std::thread thread;

  mutable std::mutex mutex;  // guards what follows
  std::condition_variable cv;
  std::map<std::string, v1::TaskStatus> pending;
  size_t inFlight = 0;  // states taken from pending and being written
  std::vector<v1::Peer> managers;
  std::string linkedTo;
  bool leaveAsked = false;
  bool leaveSent = false;
  base::Chan<base::Unit> ready;
  base::Chan<base::Unit> wake{1};

  std::vector<std::string> Candidates(const std::string& first) const {
    std::vector<std::string> out;
    std::set<std::string> seen;
    auto add = [&](const std::string& a) {
      if (!a.empty() && seen.insert(a).second) {
        out.push_back(a);
      }
    };
    add(first);
    std::lock_guard lock(mutex);
    for (const auto& p : managers) {
      add(p.addr());
    }
    add(cfg.JoinAddr);
    return out;
  }

  void SetManagers(const google::protobuf::RepeatedPtrField<v1::Peer>& list) {
    std::vector<v1::Peer> next(list.begin(), list.end());
    {
      std::lock_guard lock(mutex);
      if (next.empty()) {
        return;  // a cluster has a manager: an empty list says nothing
      }
      managers = next;
    }
    if (cfg.OnManagers) {
      cfg.OnManagers(next);
    }
  }

  void Loop() {
    base::Duration backoff = cfg.tuning.LinkBackOffInitial;
    std::string redirect;
    while (!ctx.Ended()) {
      bool linked = false;
      bool answered = false;
      std::vector<std::string> candidates = Candidates(redirect);
      redirect.clear();
      // Redirects are followed a few hops; a cluster between leaders may point at one that is
      // gone.
      for (int hop = 0; hop < 3 && !candidates.empty() && !ctx.Ended(); hop++) {
        Raced r = Race(candidates);
        candidates.clear();
        answered = answered || r.answered;
        if (r.winner) {
          Outcome o = Serve(*r.winner);
          // A link that broke at once is no better than none: the back-off goes on.
          linked = o.lasted >= cfg.tuning.LinkSilence;
          redirect = o.leader;
          break;
        }
        if (!r.redirect.empty()) {
          candidates.push_back(r.redirect);
        }
      }
      if (linked || !redirect.empty()) {
        backoff = cfg.tuning.LinkBackOffInitial;
        continue;
      }
      // While managers answer, a leader is being chosen: no need to wait longer each round.
      base::Duration wait = answered ? cfg.tuning.LinkBackOffInitial : backoff;
      if (!answered) {
        backoff = std::min<base::Duration>(backoff * 2, cfg.tuning.LinkBackOffMax);
      }
      ctx.WaitFor(wait);
    }
  }

  // A link opened as far as the first answer.
  struct Opened {
    std::string addr;
    std::unique_ptr<v1::Dispatcher::Stub> stub;
    std::shared_ptr<grpc::ClientContext> cc;
    std::unique_ptr<Stream> stream;
    v1::LinkResponse first;
  };
  struct Raced {
    std::unique_ptr<Opened> winner;  // the leader's welcome
    std::string redirect;            // where a manager that does not lead points
    bool answered = false;           // a manager answered
  };

  // Dials every candidate at once: a host that does not answer costs the connect time-out,
  // not the answer time-out of each one before it. The leader's welcome ends the race.
  Raced Race(const std::vector<std::string>& candidates) {
    auto [race, endRace] = base::WithCancel(ctx);
    std::mutex m;
    Raced out;
    std::vector<std::thread> dialers;
    for (const std::string& addr : candidates) {
      dialers.emplace_back([&, addr, race = race, endRace = endRace] {
        Outcome o;
        std::unique_ptr<Opened> opened = Open(addr, race, &o);
        std::lock_guard lock(m);
        out.answered = out.answered || o.kind != Outcome::kFailed;
        if (o.kind == Outcome::kRedirect && out.redirect.empty()) {
          out.redirect = o.leader;
        }
        if (opened && !out.winner) {
          out.winner = std::move(opened);
          endRace();
        } else if (opened) {
          opened->cc->TryCancel();
          (void)opened->stream->Finish();
        }
      });
    }
    for (auto& t : dialers) {
      t.join();
    }
    endRace();
    return out;
  }

  // Opens a link to `addr` within the connect and answer time-outs: the link when the leader
  // welcomed it, with `o` saying how it went otherwise.
  std::unique_ptr<Opened> Open(const std::string& addr, const base::Context& race, Outcome* o) {
    NodeCredentials creds = cfg.Credentials();
    auto channel = DialManager(addr, creds.CAPEM, &creds);
    const auto connectBy = std::chrono::system_clock::now() +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               cfg.tuning.LinkConnectTimeout);
    while (!channel->WaitForConnected(
        std::min(connectBy, std::chrono::system_clock::now() + std::chrono::milliseconds(100)))) {
      if (race.Ended() || std::chrono::system_clock::now() >= connectBy) {
        if (!race.Ended()) {
          Logf(LogLevel::kDebug, "node link: no connection to %s", addr);
        }
        return nullptr;
      }
    }
    auto l = std::make_unique<Opened>();
    l->addr = addr;
    l->stub = v1::Dispatcher::NewStub(channel);
    l->cc = std::make_shared<grpc::ClientContext>();
    // Closing the link, the race won elsewhere, or a manager that does not answer in time
    // cancels the call.
    auto cc = l->cc;
    auto closing = race.OnDone([cc] { cc->TryCancel(); });
    base::TimerHandle answerTimer =
        base::AfterFunc(cfg.tuning.LinkAnswerTimeout, [cc] { cc->TryCancel(); });
    l->stream = l->stub->Link(cc.get());
    bool read = l->stream->Write(Hello()) && l->stream->Read(&l->first);
    answerTimer.Stop();
    if (!read) {
      l->stream->WritesDone();
      grpc::Status st = l->stream->Finish();
      if (st.error_code() == grpc::StatusCode::UNAVAILABLE && st.error_message() == kNoLeader) {
        *o = {Outcome::kAnswered, ""};
      } else if (st.error_code() == grpc::StatusCode::PERMISSION_DENIED &&
                 st.error_message() == RemovedFromCluster(creds.NodeID) && cfg.OnRemoved) {
        // A manager of the cluster (its certificate is the cluster CA's) says so: the node is
        // on the removed list, which nothing takes it off again.
        cfg.OnRemoved(addr);
      } else if (!race.Ended()) {
        Logf(LogLevel::kDebug, "node link to %s: %s", addr, st.error_message());
      }
      return nullptr;
    }
    if (l->first.has_welcome()) {
      *o = {Outcome::kLinked, ""};
      return l;
    }
    cc->TryCancel();
    (void)l->stream->Finish();
    if (l->first.has_redirect()) {
      *o = {Outcome::kRedirect, l->first.redirect().leader_addr()};
    }
    return nullptr;
  }

  // Serves an opened link until it ends.
  Outcome Serve(Opened& l) {
    auto cc = l.cc;
    auto closing = ctx.OnDone([cc] { cc->TryCancel(); });
    auto linkedAt = Steady::now();
    std::string next = Linked(l.addr, l.first.welcome(), *l.stream, l.cc);
    cc->TryCancel();
    (void)l.stream->Finish();
    std::lock_guard lock(mutex);
    linkedTo.clear();
    return {Outcome::kLinked, next, Steady::now() - linkedAt};
  }

  v1::LinkRequest Hello() {
    v1::LinkRequest req;
    auto* d = req.mutable_hello()->mutable_description();
    if (auto described = cfg.executor->Describe(ctx); described) {
      *d = std::move(*described);
    } else {
      Logf(LogLevel::kWarning, "node link: %v", described.error());
    }
    if (d->hostname().empty()) {
      d->set_hostname(cfg.Hostname);
    }
    return req;
  }

  // Serves a link until it ends; where to go next, when the leader said.
  std::string Linked(const std::string& addr, const v1::Welcome& welcome, Stream& stream,
                     const std::shared_ptr<grpc::ClientContext>& cc) {
    Logf(LogLevel::kInfo, "node link: linked to the leader at %s", addr);
    SetManagers(welcome.managers());
    if (auto st = cfg.executor->Configure(ctx, welcome.node()); !st) {
      Logf(LogLevel::kWarning, "node link: %v", st.error());
    }
    if (auto st = cfg.executor->SetNetworkBootstrapKeys({}); !st) {
      Logf(LogLevel::kWarning, "node link: %v", st.error());
    }
    {
      std::lock_guard lock(mutex);
      linkedTo = addr;
      leaveSent = false;
    }
    base::Duration period(welcome.heartbeat_period_ns());
    if (period <= base::Duration::zero()) {
      period = cfg.tuning.HeartbeatPeriod;
    }
    std::atomic<int64_t> heard{Steady::now().time_since_epoch().count()};
    base::Chan<base::Unit> ended;
    std::thread sender([&] { Send(stream, *cc, period, heard, ended); });
    std::string next;
    v1::LinkResponse msg;
    AssignmentsJoiner parts;
    while (stream.Read(&msg)) {
      heard = Steady::now().time_since_epoch().count();
      if (msg.has_assignments()) {
        auto whole = parts.Take(msg.assignments());
        if (!whole) {
          continue;
        }
        cfg.Apply(*whole);
        if (whole->full()) {
          ready.Close();
        }
      } else if (msg.has_managers()) {
        SetManagers(msg.managers().managers());
      } else if (msg.has_redirect()) {
        next = msg.redirect().leader_addr();
        break;
      }
    }
    ended.Close();
    sender.join();
    Logf(LogLevel::kInfo, "node link: the link to %s ended", addr);
    return next;
  }

  // The writes of a link: heartbeats, the task states, and Leaving. A link on which nothing
  // was heard for too long is given up.
  void Send(Stream& stream, grpc::ClientContext& cc, base::Duration period,
            const std::atomic<int64_t>& heard, const base::Chan<base::Unit>& ended) {
    base::Ticker ticker(period);
    bool beat = false;
    for (;;) {
      bool stop = false;
      base::Select()
          .Recv(ended, [&](std::optional<base::Unit>) { stop = true; })
          .Recv(wake, [](std::optional<base::Unit>) {})
          .Recv(ticker.C(), [&](std::optional<base::SteadyTime>) { beat = true; })
          .Wait();
      if (stop) {
        return;
      }
      auto silent = Steady::now() - Steady::time_point(Steady::duration(heard.load()));
      if (silent > cfg.tuning.LinkSilence) {
        Logf(LogLevel::kWarning, "node link: nothing heard from the leader for %v", silent);
        cc.TryCancel();
        return;
      }
      v1::LinkRequest req;
      std::map<std::string, v1::TaskStatus> batch;
      bool leave = false;
      {
        std::lock_guard lock(mutex);
        batch.swap(pending);
        inFlight = batch.size();
        leave = leaveAsked && !leaveSent;
      }
      bool ok = true;
      if (!batch.empty()) {
        auto* sb = req.mutable_status();
        for (const auto& [id, st] : batch) {
          auto* r = sb->add_reports();
          r->set_task_id(id);
          *r->mutable_status() = st;
        }
        ok = stream.Write(req);
      }
      if (ok && beat) {
        v1::LinkRequest hb;
        hb.mutable_heartbeat();
        ok = stream.Write(hb);
        beat = false;
      }
      if (ok && leave) {
        v1::LinkRequest lv;
        lv.mutable_leaving();
        ok = stream.Write(lv);
      }
      {
        std::lock_guard lock(mutex);
        inFlight = 0;
        if (!ok) {
          for (auto& [id, st] : batch) {
            pending.try_emplace(id, std::move(st));  // unless a newer one came
          }
        } else if (leave) {
          leaveSent = true;
        }
        cv.notify_all();
      }
      if (!ok) {
        cc.TryCancel();
        return;
      }
    }
  }
};

NodeLink::NodeLink(NodeLinkConfig config) : impl_(std::make_shared<Impl>()) {
  impl_->cfg = std::move(config);
  impl_->managers = impl_->cfg.Managers;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  impl_->ctx = ctx;
  impl_->cancel = cancel;
}

NodeLink::~NodeLink() { Close(); }

void NodeLink::Start() {
  impl_->thread = std::thread([im = impl_] { im->Loop(); });
}

void NodeLink::Report(const std::string& taskID, const v1::TaskStatus& status) {
  std::lock_guard lock(impl_->mutex);
  impl_->pending[taskID] = status;
  impl_->wake.TrySend(base::Unit{});
}

base::Chan<base::Unit> NodeLink::Ready() const { return impl_->ready; }

base::Status NodeLink::Leave(const base::Context& ctx) {
  Impl& im = *impl_;
  std::unique_lock lock(im.mutex);
  im.leaveAsked = true;
  im.wake.TrySend(base::Unit{});
  while (!im.leaveSent) {
    if (ctx.Ended()) {
      return *ctx.Err();
    }
    im.cv.wait_for(lock, 20ms);
  }
  return base::Ok();
}

base::Status NodeLink::Flush(const base::Context& ctx) {
  Impl& im = *impl_;
  std::unique_lock lock(im.mutex);
  im.wake.TrySend(base::Unit{});
  while (!im.pending.empty() || im.inFlight > 0) {
    if (ctx.Ended()) {
      return *ctx.Err();
    }
    im.cv.wait_for(lock, 20ms);
  }
  return base::Ok();
}

void NodeLink::Close() {
  impl_->cancel();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

std::vector<v1::Peer> NodeLink::Managers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->managers;
}

std::string NodeLink::Leader() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->linkedTo;
}

}  // namespace qvorch
