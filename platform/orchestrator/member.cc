#include "platform/orchestrator/member.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/base/backoff.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/orchestrator/log.h"
#include "platform/orchestrator/netaddr.h"
#include "platform/orchestrator/state.h"

namespace qvorch {

namespace etcd = clients::etcd;

namespace {

using Clock = std::chrono::steady_clock;

std::string DescribeExit(int status) {
  if (WIFSIGNALED(status)) {
    return base::Sprintf("killed by signal %d", WTERMSIG(status));
  }
  return base::Sprintf("exited with code %d", WEXITSTATUS(status));
}

}  // namespace

std::string TailOfFile(const std::string& path, size_t n) {
  std::string text = ReadFile(path).value_or("");
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  size_t pos = text.size();
  for (size_t i = 0; i < n && pos != std::string::npos && pos > 0; i++) {
    pos = text.rfind('\n', pos - 1);
  }
  return pos == std::string::npos || pos == 0 ? text : text.substr(pos + 1);
}

struct Member::Impl {
  MemberConfig cfg;
  std::string dataDir;
  std::string logPath;
  std::shared_ptr<etcd::Client> client;
  uint64_t id = 0;

  std::mutex mutex;  // guards everything below
  std::condition_variable cv;
  pid_t pid = -1;
  int starts = 0;         // processes started so far
  int exits = 0;          // and ended
  bool stopping = false;  // no more restarts
  bool healthy = false;   // it came up once: from then on a dead member is restarted
  bool monitorDone = false;
  std::string spawnError;
  std::thread monitor;

  std::vector<std::string> Args(bool first) const {
    const Tuning& t = cfg.tuning;
    std::string client = "https://" + JoinHostPort("127.0.0.1", cfg.ClientPort);
    std::string peer = "https://" + JoinHostPort(cfg.AdvertiseIP, cfg.PeerPort);
    std::vector<std::string> a = {
        cfg.Binary,
        "--name=" + cfg.Name,
        "--data-dir=" + dataDir,
        "--listen-client-urls=" + client,
        "--advertise-client-urls=" + client,
        "--listen-peer-urls=https://" +
            JoinHostPort(cfg.ListenIP.empty() ? cfg.AdvertiseIP : cfg.ListenIP, cfg.PeerPort),
        "--initial-advertise-peer-urls=" + peer,
        "--initial-cluster=" +
            (cfg.InitialCluster.empty() ? cfg.Name + "=" + peer : cfg.InitialCluster),
        std::string("--initial-cluster-state=") + (cfg.InitialCluster.empty() ? "new" : "existing"),
        "--client-cert-auth",
        "--trusted-ca-file=" + cfg.CAFile,
        "--cert-file=" + cfg.CertFile,
        "--key-file=" + cfg.KeyFile,
        "--peer-client-cert-auth",
        "--peer-trusted-ca-file=" + cfg.CAFile,
        "--peer-cert-file=" + cfg.CertFile,
        "--peer-key-file=" + cfg.KeyFile,
        base::Sprintf("--max-txn-ops=%d", t.EtcdMaxTxnOps),
        base::Sprintf("--max-request-bytes=%d", t.EtcdMaxRequestBytes),
        "--auto-compaction-mode=periodic",
        "--auto-compaction-retention=" + t.EtcdAutoCompactionRetention,
        base::Sprintf("--snapshot-count=%d", t.EtcdSnapshotCount),
        base::Sprintf("--heartbeat-interval=%d", t.EtcdHeartbeatMs),
        base::Sprintf("--election-timeout=%d", t.EtcdElectionMs),
        // A member that was cut off asks before it campaigns, so that coming back with the
        // higher term of its lonely elections does not unseat the leader of the others.
        "--pre-vote=true",
        "--enable-grpc-gateway=false",
        base::Sprintf("--quota-backend-bytes=%d", t.EtcdQuotaBytes),
        "--logger=zap",
        "--log-outputs=stderr",
        "--log-level=" + t.EtcdLogLevel,
    };
    if (!cfg.AllowedHostname.empty()) {
      a.push_back("--client-cert-allowed-hostname=" + cfg.AllowedHostname);
      a.push_back("--peer-cert-allowed-hostname=" + cfg.AllowedHostname);
      // A peer's connection may come from another of its addresses than the advertised one
      // (on loopback it always comes from 127.0.0.1).
      a.push_back("--experimental-peer-skip-client-san-verification");
    }
    if (!cfg.PeerCRLFile.empty()) {
      a.push_back("--peer-crl-file=" + cfg.PeerCRLFile);
    }
    if (!cfg.ClusterToken.empty()) {
      a.push_back("--initial-cluster-token=" + cfg.ClusterToken);
    }
    if (first && cfg.ForceNewCluster) {
      a.push_back("--force-new-cluster");
    }
    return a;
  }

  // On the monitor thread: the child dies with this thread (PR_SET_PDEATHSIG), so the member
  // never outlives the node, and the thread lives as long as the member is supervised.
  pid_t Spawn(bool first) {
    std::vector<std::string> args = Args(first);
    std::vector<char*> argv;
    for (auto& s : args) {
      argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) {
      std::lock_guard lock(mutex);
      spawnError = base::Sprintf("unable to open %s: %s", logPath, strerror(errno));
      return -1;
    }
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) {
        _exit(1);
      }
      dup2(logFd, 1);
      dup2(logFd, 2);
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) {
        dup2(null, 0);
      }
      // Nothing of the node's (sockets, keys) leaks into etcd.
      syscall(SYS_close_range, 3, ~0U, 0);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(logFd);
    if (child > 0) {
      setpgid(child, child);
    } else {
      std::lock_guard lock(mutex);
      spawnError = base::Sprintf("fork: %s", strerror(errno));
    }
    return child;
  }

  void Monitor() {
    base::ExponentialBackOff backoff = base::NewExponentialBackOff();
    backoff.InitialInterval = cfg.tuning.MemberRestartInitial;
    backoff.MaxInterval = cfg.tuning.MemberRestartMax;
    backoff.MaxElapsedTime = base::Duration(0);
    backoff.Reset();
    bool first = true;
    for (;;) {
      pid_t child = Spawn(first);
      Clock::time_point startedAt = Clock::now();
      {
        std::lock_guard lock(mutex);
        pid = child;
        starts++;
        if (child < 0) {
          monitorDone = true;
        }
      }
      cv.notify_all();
      if (child < 0) {
        return;
      }
      first = false;
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      bool stop;
      {
        std::lock_guard lock(mutex);
        pid = -1;
        exits++;
        stop = stopping || !healthy;
        if (stop) {
          monitorDone = true;
        }
      }
      cv.notify_all();
      if (stop) {
        return;
      }
      if (Clock::now() - startedAt > std::chrono::seconds(30)) {
        backoff.Reset();
      }
      base::Duration wait = backoff.NextBackOff();
      Logf(LogLevel::kWarning, "etcd member %s %s; restarting in %v", cfg.Name,
           DescribeExit(status), wait);
      std::unique_lock lock(mutex);
      if (cv.wait_for(lock, wait, [&] { return stopping; })) {
        monitorDone = true;
        cv.notify_all();
        return;
      }
    }
  }

  std::string ClientAddr() const { return JoinHostPort("127.0.0.1", cfg.ClientPort); }
  std::string PeerAddr() const { return JoinHostPort(cfg.AdvertiseIP, cfg.PeerPort); }

  // Why the process ended before it answered, naming the port it could not take when its log
  // says so.
  std::string StartFailure(const std::string& why) const {
    std::string tail = TailOfFile(logPath, 20);
    const size_t inUse = tail.find("address already in use");
    if (inUse != std::string::npos) {
      const size_t listen = tail.rfind("listen tcp ", inUse);
      const size_t bind = tail.rfind(": bind", inUse);
      if (listen != std::string::npos && bind != std::string::npos && bind > listen) {
        std::string addr = tail.substr(listen + 11, bind - listen - 11);
        return base::Sprintf(
            "etcd member %s %s while starting: port %s is in use by another process; the end "
            "of %s:\n%s",
            cfg.Name, why, addr, logPath, tail);
      }
    }
    return base::Sprintf(
        "etcd member %s %s while starting (client port %s, peer port %s); the end of %s:\n%s",
        cfg.Name, why, ClientAddr(), PeerAddr(), logPath, tail);
  }

  // Whether the member that answered with `memberID` is this one: an error when it is another
  // member (another etcd on this client port), false while that cannot be told yet.
  base::Result<bool> IsOwnMember(const base::Context& ctx, uint64_t memberID) {
    if (cfg.ExpectedID != 0 && memberID == cfg.ExpectedID) {
      return true;
    }
    std::string name;
    if (cfg.ExpectedID == 0) {
      auto [c, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(300));
      auto list = client->MemberList(c);
      cancel();
      if (!list) {
        return false;
      }
      for (const auto& m : list->Members) {
        if (m.ID == memberID) {
          name = m.Name;
        }
      }
      if (name == cfg.Name) {
        return true;
      }
      if (name.empty()) {
        return false;  // not published yet
      }
    }
    return base::Errorf(
        "etcd member %s: its client port %s is answered by another etcd member (%x%s); another "
        "node or program uses the same ports",
        cfg.Name, ClientAddr(), memberID, name.empty() ? "" : ", named " + name);
  }

  // Waits until the member answers as itself, knows a leader and reports no error.
  base::Status WaitHealthy(const base::Context& ctx, base::Duration timeout) {
    auto deadline = Clock::now() + timeout;
    std::string last = "no answer";
    int exitsSeen;
    {
      std::lock_guard lock(mutex);
      exitsSeen = exits;
    }
    while (Clock::now() < deadline && !ctx.Ended()) {
      {
        std::lock_guard lock(mutex);
        if (exits > exitsSeen || (monitorDone && pid < 0)) {
          return base::NewError(StartFailure(spawnError.empty() ? "exited" : spawnError));
        }
      }
      auto [c, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(300));
      auto st = client->Status(c);
      cancel();
      if (st && st->Leader != 0 && st->Errors.empty()) {
        auto own = IsOwnMember(ctx, st->Header.MemberID);
        if (!own) {
          return own.error();
        }
        if (*own) {
          std::lock_guard lock(mutex);
          id = st->Header.MemberID;
          healthy = true;
          return base::Ok();
        }
        last = "its name is not published yet";
      } else if (!st) {
        last = st.error().Message();
      } else if (st->Leader == 0) {
        last = "no leader";
      } else {
        last = base::strings::Join(st->Errors, "; ");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return base::Errorf("etcd member %s not healthy on %s after %v (%s); the end of %s:\n%s",
                        cfg.Name, ClientAddr(), timeout, last, logPath, TailOfFile(logPath, 20));
  }

  // Stops the process and the monitor: SIGTERM, then SIGKILL at `deadline`.
  void Terminate(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    stopping = true;
    cv.notify_all();
    if (pid > 0) {
      kill(-pid, SIGTERM);
    }
    if (!cv.wait_until(lock, deadline, [&] { return monitorDone; })) {
      if (pid > 0) {
        Logf(LogLevel::kWarning, "etcd member %s did not stop in time; killing it", cfg.Name);
        kill(-pid, SIGKILL);
      }
      cv.wait(lock, [&] { return monitorDone; });
    }
    lock.unlock();
    if (monitor.joinable()) {
      monitor.join();
    }
  }
};

Member::Member(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Member::~Member() { impl_->Terminate(Clock::now() + impl_->cfg.tuning.MemberStopTimeout); }

base::Result<std::unique_ptr<Member>> Member::Start(const base::Context& ctx, MemberConfig cfg) {
  if (access(cfg.Binary.c_str(), X_OK) != 0) {
    return base::Errorf("%s is missing: install the Debian package etcd-server", cfg.Binary);
  }
  if (cfg.Name.empty() || cfg.StateDir.empty() || cfg.AdvertiseIP.empty() || cfg.ClientPort <= 0 ||
      cfg.PeerPort <= 0) {
    return base::NewError(
        "etcd member: name, state directory, advertise address and ports are required");
  }
  auto impl = std::make_unique<Impl>();
  impl->dataDir = cfg.StateDir + "/etcd";
  impl->logPath = cfg.StateDir + "/etcd.log";
  if (auto st = MakePrivateDir(cfg.StateDir); !st) {
    return st.error();
  }
  if (auto st = MakePrivateDir(impl->dataDir); !st) {
    return st.error();
  }
  auto tls = etcd::LoadTLSFiles(cfg.CAFile, cfg.CertFile, cfg.KeyFile);
  if (!tls) {
    return tls.error();
  }
  tls->ServerName = cfg.ServerName;
  etcd::Config cc;
  cc.Endpoints = {"https://" + JoinHostPort("127.0.0.1", cfg.ClientPort)};
  cc.TLS = *tls;
  cc.RequestTimeout = cfg.tuning.StoreTimeout;
  auto client = etcd::Client::New(cc);
  if (!client) {
    return client.error();
  }
  impl->client = *client;
  impl->cfg = std::move(cfg);
  Impl* raw = impl.get();
  raw->monitor = std::thread([raw] { raw->Monitor(); });
  std::unique_ptr<Member> m(new Member(std::move(impl)));
  if (auto st = raw->WaitHealthy(ctx, raw->cfg.tuning.MemberStartTimeout); !st) {
    raw->Terminate(Clock::now() + raw->cfg.tuning.MemberStopTimeout);
    return st.error();
  }
  Logf(LogLevel::kInfo, "etcd member %s (%x) is up", raw->cfg.Name, raw->id);
  return m;
}

base::Status Member::Stop(const base::Context& ctx) {
  auto deadline = ctx.Deadline().value_or(Clock::now() + impl_->cfg.tuning.MemberStopTimeout);
  impl_->Terminate(deadline);
  return base::Ok();
}

std::shared_ptr<etcd::Client> Member::Client() const { return impl_->client; }
uint64_t Member::ID() const { return impl_->id; }

std::string Member::ClientURL() const {
  return "https://" + JoinHostPort("127.0.0.1", impl_->cfg.ClientPort);
}

std::string Member::PeerURL() const {
  return "https://" + JoinHostPort(impl_->cfg.AdvertiseIP, impl_->cfg.PeerPort);
}

pid_t Member::Pid() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pid;
}

int Member::Restarts() const {
  std::lock_guard lock(impl_->mutex);
  return std::max(0, impl_->starts - 1);
}

const std::string& Member::LogPath() const { return impl_->logPath; }

namespace {

// Runs a membership change again while etcd refuses it for a passing reason: voters that have
// not been connected long enough, a learner still catching up, another learner in the way.
// Gives up when the context ends.
template <class F>
auto RetryReconfiguration(const base::Context& ctx, F&& change) -> decltype(change()) {
  auto wait = std::chrono::milliseconds(100);
  for (;;) {
    auto r = change();
    if (r || ctx.Ended()) {
      return r;
    }
    const base::Error& err = r.error();
    // etcd takes one learner at a time: a join through another manager holds the place.
    const bool learnerBusy = err.Message().find("too many learner members") != std::string::npos;
    if (!err.Is(&etcd::kUnhealthy) && !err.Is(&etcd::kNotEnoughStartedMembers) &&
        !err.Is(&etcd::kLearnerNotReady) && !learnerBusy) {
      return r;
    }
    if (ctx.WaitFor(wait)) {
      return r;
    }
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(1));
  }
}

}  // namespace

namespace {

// What a learner added as `added` needs to start, from the members as the addition left them.
JoinInfo InfoFor(uint64_t added, const std::string& name,
                 const std::vector<etcd::Member>& members) {
  JoinInfo info;
  info.ID = added;
  for (const auto& m : members) {
    // Members added but not started yet have no name; only the new one is named here.
    std::string n = m.ID == added ? name : m.Name;
    if (n.empty()) {
      continue;
    }
    for (const auto& u : m.PeerURLs) {
      info.InitialCluster += (info.InitialCluster.empty() ? "" : ",") + n + "=" + u;
    }
  }
  return info;
}

}  // namespace

base::Result<JoinInfo> Member::AddLearner(const base::Context& ctx, const std::string& name,
                                          const std::string& peerURL) {
  // A configuration change that meets another one in flight (a join through another manager)
  // may never be applied: each attempt has its own time, and after one that timed out the
  // member list says whether the learner was added after all.
  auto r = RetryReconfiguration(ctx, [&]() -> base::Result<etcd::MemberAddResponse> {
    auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
    auto added = impl_->client->MemberAdd(c, {peerURL}, true);
    cancel();
    if (added || ctx.Ended()) {
      return added;
    }
    const base::Error& err = added.error();
    // The removal of a stale voter just before may still be settling in as well.
    if (!err.Timeout() && !err.Is(&etcd::kRequestTimedOut) && !err.Is(base::ErrDeadlineExceeded) &&
        !err.Is(&etcd::kMemberNotFound)) {
      return added;
    }
    auto list = impl_->client->MemberList(ctx);
    if (list) {
      for (const auto& m : list->Members) {
        if (m.IsLearner &&
            std::find(m.PeerURLs.begin(), m.PeerURLs.end(), peerURL) != m.PeerURLs.end()) {
          etcd::MemberAddResponse found;
          found.Added = m;
          found.Members = list->Members;
          return found;
        }
      }
    }
    base::Error retry("the addition of the learner did not happen", &etcd::kUnhealthy);
    return retry.WithCause(err);
  });
  if (!r) {
    return base::Errorf("unable to add %s as a learner: %v", name, r.error());
  }
  return InfoFor(r->Added.ID, name, r->Members);
}

base::Status Member::Promote(const base::Context& ctx, uint64_t id) {
  auto r = RetryReconfiguration(ctx, [&] { return impl_->client->MemberPromote(ctx, id); });
  if (!r) {
    // etcd forwards a promotion to its raft leader and sends it again when an answer is lost, so
    // one that it applied may come back as an error ("can only promote a learner member"): a
    // voter already is what was asked for.
    if (auto list = impl_->client->MemberList(ctx)) {
      for (const auto& m : list->Members) {
        if (m.ID == id && !m.IsLearner) {
          return base::Ok();
        }
      }
    }
    return base::Errorf("unable to promote etcd member %x: %v", id, r.error());
  }
  return base::Ok();
}

base::Status Member::Remove(const base::Context& ctx, uint64_t id) {
  auto r = RetryReconfiguration(ctx, [&] { return impl_->client->MemberRemove(ctx, id); });
  if (!r) {
    return base::Errorf("unable to remove etcd member %x: %v", id, r.error());
  }
  return base::Ok();
}

base::Status Member::MoveLeaderAway(const base::Context& ctx) {
  auto st = impl_->client->Status(ctx);
  if (!st) {
    return st.error();
  }
  if (st->Leader != st->Header.MemberID) {
    return base::Ok();
  }
  auto list = impl_->client->MemberList(ctx);
  if (!list) {
    return list.error();
  }
  for (const auto& m : list->Members) {
    if (m.ID != st->Header.MemberID && !m.IsLearner && !m.Name.empty()) {
      if (auto moved = impl_->client->MoveLeader(ctx, m.ID); !moved) {
        return base::Errorf("unable to move etcd leadership to %x: %v", m.ID, moved.error());
      }
      return base::Ok();
    }
  }
  return base::Ok();  // no other voter: nobody to hand over to
}

}  // namespace qvorch
