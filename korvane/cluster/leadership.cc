/*
 * Runs one node's part in a leader election on a store lock and switches a routine pool with the
 * result. Participate puts the retry loop on another pool; the loop calls run for each campaign
 * and spaces out failed ones. run waits for the candidate's results and hands them to onElection,
 * which sets the leader flag, starts or stops the pool and calls the listeners. IsLeader and the
 * HTTP route read the same flag.
 */
#include "korvane/cluster/leadership.h"

#include "korvane/log/log.h"
#include "korvane/safe/routine.h"
#include "korvane/types/kv_client.h"
#include "mux/mux.h"
#include "platform/base/backoff.h"
#include "platform/clients/kv/candidate.h"
#include "platform/clients/kv/store.h"
#include "platform/http/core/handler.h"
#include "platform/http/core/off_worker.h"
#include "platform/http/core/status.h"
#include "platform/reflect/json.h"

namespace korvane::cluster {

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<clients::kv::Store> storeOf(const types::Cluster& cluster) {
  if (!cluster.Store || !cluster.Store->Client) {
    return nullptr;
  }
  return cluster.Store->Client->Store;
}

std::string prefixOf(const types::Cluster& cluster) {
  // Without a store the prefix is empty, which makes the key plain "/leader"; prefix "demo" gives
  // "demo/leader".
  return cluster.Store ? cluster.Store->Prefix : std::string();
}

}  // namespace

Leadership::Leadership(const base::Context& ctx, types::Cluster cluster, LeadershipTimings timings)
    : safe::Pool(ctx),
      Cluster(std::move(cluster)),
      timings_(timings),
      store_(storeOf(Cluster)),
      key_(prefixOf(Cluster) + "/leader"),
      candidate_(
          std::make_unique<clients::kv::Candidate>(store_, key_, Cluster.Node, timings.LockTTL)) {}

Leadership::~Leadership() {
  candidate_->Stop();
  Cleanup();
}

std::shared_ptr<Leadership> NewLeadership(const base::Context& ctx, types::Cluster cluster,
                                          LeadershipTimings timings) {
  return std::make_shared<Leadership>(ctx, std::move(cluster), timings);
}

void Leadership::Participate(safe::Pool& pool) {
  // Captures this without owning it: the Leadership must live until the routine in pool has
  // returned.
  pool.GoCtx([this](base::Context ctx) { participate(ctx); });
}

void Leadership::AddListener(LeaderListener listener) { listeners_.push_back(std::move(listener)); }

void Leadership::Resign() {
  candidate_->Resign();
  log::Infof("Node %s resigned", Cluster.Node);
}

bool Leadership::IsLeader() const { return *leader_->Get(); }

void Leadership::participate(const base::Context& ctx) {
  log::Debugf("Node %s running for election", Cluster.Node);
  base::ExponentialBackOff backOff = base::NewExponentialBackOff();
  backOff.MaxElapsedTime = base::Duration::zero();
  std::optional<Clock::time_point> failingSince;
  while (!ctx.Ended()) {
    Clock::time_point began = Clock::now();
    auto st = safe::OperationWithRecover([&] { return run(ctx); })();
    if (st || ctx.Ended()) {
      break;
    }
    Clock::time_point now = Clock::now();
    if (now - began >= timings_.StableRun) {
      // A campaign that held for a while: the failures count from here.
      failingSince = now;
      backOff.Reset();
    } else if (!failingSince) {
      // The count starts where the first failed attempt began, so that attempt's own running time
      // is included.
      failingSince = began;
    }
    // With the defaults, attempts that each fail within 30 s from 10:00 on are given up at the
    // first failure at or after 10:15. One that held for 40 s sets failingSince to now, so the
    // difference is zero and the election goes on.
    if (now - *failingSince >= timings_.RetryLimit) {
      log::Errorf("Cannot elect leadership %+v", st.error());
      break;
    }
    base::Duration wait = backOff.NextBackOff();
    log::Errorf("Leadership election error %+v, retrying in %s", st.error(),
                base::FormatDuration(wait));
    if (ctx.WaitFor(wait)) {
      break;
    }
  }
  log::Debugf("Node %s no more running for election", Cluster.Node);
}

base::Status Leadership::run(const base::Context& ctx) {
  auto campaign = candidate_->RunForElection();
  while (true) {
    std::optional<bool> elected;
    std::optional<base::Error> failed;
    bool ended = false;
    bool closed = false;
    base::Select()
        .Recv(campaign.Elected,
              [&](std::optional<bool> v) {
                elected = v;
                closed = !v;
              })
        .Recv(campaign.Errors,
              [&](std::optional<base::Error> e) {
                failed = e;
                closed = !e;
              })
        .Recv(ctx.Done(), [&](std::optional<base::Unit>) { ended = true; })
        .Wait();
    if (ended) {
      // Resigns for good: the node no longer leads, so its routines stop.
      candidate_->Stop();
      // Only a leader has something to undo. The steps are those of a lost election without the
      // listeners, which are not called here.
      if (*leader_->Get()) {
        leader_->Set(false);
        Stop();
      }
      return base::Ok();
    }
    if (failed) {
      return *failed;
    }
    if (closed) {
      // Either channel can be the one seen closing, so an error still queued is fetched first: it
      // tells more than the general message.
      if (auto e = campaign.Errors.TryRecv()) {
        return *e;
      }
      return base::NewError("the election campaign ended");
    }
    onElection(*elected);
  }
}

void Leadership::onElection(bool elected) {
  // The flag and the pool change before the listeners run, so a listener that asks IsLeader gets
  // the new answer. All of it happens on the election routine: a slow listener delays the reading
  // of the next result.
  if (elected) {
    log::Infof("Node %s elected leader \u265A", Cluster.Node);
    leader_->Set(true);
    Start();
  } else {
    log::Infof("Node %s elected worker \u265D", Cluster.Node);
    leader_->Set(false);
    Stop();
  }
  for (const auto& listener : listeners_) {
    if (auto st = listener(elected); !st) {
      log::Errorf("Error calling Leadership listener: %s", st.error());
    }
  }
}

void Leadership::AddRoutes(mux::Router& router) {
  // The handler holds what it reads: a router may outlive the leadership.
  struct view {
    std::shared_ptr<clients::kv::Store> store;
    std::string key;
    std::shared_ptr<safe::Safe<bool>> leader;
  };
  auto v = std::make_shared<view>(view{store_, key_, leader_});
  router.Methods({"GET"})
      ->Path("/api/cluster/leader")
      ->HandlerFunc([v](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        // The store read blocks (up to the store's time-out when the store is gone): it runs off
        // the worker.
        auto answer = std::make_shared<leaderResponse>();
        // Leader comes from this node's flag and LeaderNode from the store, so the two may
        // disagree briefly around a change. A failed read leaves LeaderNode empty, and the answer
        // is still sent.
        answer->Leader = *v->leader->Get();
        std::function<void()> read = [v, answer] {
          if (auto pair = v->store->Get(v->key); pair) {
            answer->LeaderNode = pair->Value;
          } else {
            log::Error(pair.error().Message());
          }
        };
        co_await http::RunOffWorker(std::move(read));
        auto body = reflect::MarshalJSON(*answer);
        w.Header().Set(http::KnownHeader::kContentType, "application/json; charset=UTF-8");
        // The status alone tells the role: the leader answers 200, a worker 429 with a body such
        // as {"leader":false,"leader_node":"node-2"}.
        w.WriteHeader(answer->Leader ? http::StatusOK : http::StatusTooManyRequests);
        if (body) {
          if (auto n = co_await w.Write(*body); !n) {
            log::Errorf("Unable to write the leader answer: %v", n.error());
          }
        } else {
          log::Errorf("Unable to write the leader answer: %v", body.error());
        }
      });
}

}  // namespace korvane::cluster
