/*
 * Runs etcd members as child processes on loopback, so that tests talk to a live cluster. Start
 * makes the folder and certificates, builds a command line for each member and keeps it there, so
 * that Spawn can launch the same member again for Restart, on the same ports and data. WaitReady
 * then polls through the etcd client until the member answers. The methods share the member's
 * process pointer: Spawn sets it, Kill empties it, as does WaitReady when it finds the process
 * gone, and Pause, Resume and Restart go by it.
 */
#include "test/etcd/etcd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/base/file.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "test/peerprocess/peer_process.h"
#include "test/tlsfixture/tls_fixture.h"

namespace test::etcd {

namespace {

using Clock = std::chrono::steady_clock;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// Steps back from the end one newline at a time: "a\nb\nc" with n = 2 finds the newlines at 3 and
// then 1, and returns "b\nc". Text with fewer than n newlines comes back whole. The loop stops at
// pos 0, where pos - 1 would wrap round to npos and search from the end again.
std::string LastLines(const std::string& text, size_t n) {
  size_t pos = text.size();
  while (n > 0 && pos > 0) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) {
      return text;
    }
    n--;
  }
  return text.substr(pos + 1);
}

}  // namespace

Cluster::Cluster() = default;

std::vector<int> FreePorts(size_t n) { return peerprocess::FreePorts(n); }

base::Result<std::unique_ptr<Cluster>> Cluster::Start(Options options) {
  if (access(kEtcdBinary, X_OK) != 0) {
    return base::Errorf("%s is missing: install the Debian package etcd-server", kEtcdBinary);
  }
  // From here on an early return destroys the object, whose destructor ends the members and
  // removes the folder. Plain new, because std::make_unique cannot reach the private constructor.
  std::unique_ptr<Cluster> c(new Cluster());
  c->options_ = std::move(options);
  char tmpl[] = "/tmp/qv-etcd-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    return base::ErrnoError(errno, "mkdtemp");
  }
  c->dir_ = tmpl;
  const int n = std::max(1, c->options_.Members);

  std::string scheme = c->options_.TLS ? "https" : "http";
  std::vector<std::string> certArgs;
  if (c->options_.TLS) {
    using test::tlsfixture::CertSpec;
    using test::tlsfixture::MakeCertificate;
    test::tlsfixture::PEM ca = MakeCertificate(CertSpec{"qv-test-etcd-ca", {}, {}, nullptr, true});
    test::tlsfixture::PEM member =
        MakeCertificate(CertSpec{"qv-test-etcd", {"localhost"}, {"127.0.0.1"}, &ca});
    test::tlsfixture::PEM client = MakeCertificate(CertSpec{"qv-test-client", {}, {}, &ca});
    WriteFile(c->dir_ + "/ca.pem", ca.Cert);
    WriteFile(c->dir_ + "/member.pem", member.Cert);
    WriteFile(c->dir_ + "/member-key.pem", member.Key);
    WriteFile(c->dir_ + "/client.pem", client.Cert);
    WriteFile(c->dir_ + "/client-key.pem", client.Key);
    c->clientTLS_ = {c->dir_ + "/ca.pem", c->dir_ + "/client.pem", c->dir_ + "/client-key.pem"};
    certArgs = {"--cert-file=" + c->dir_ + "/member.pem",
                "--key-file=" + c->dir_ + "/member-key.pem",
                "--trusted-ca-file=" + c->dir_ + "/ca.pem",
                "--client-cert-auth",
                "--peer-cert-file=" + c->dir_ + "/member.pem",
                "--peer-key-file=" + c->dir_ + "/member-key.pem",
                "--peer-trusted-ca-file=" + c->dir_ + "/ca.pem",
                "--peer-client-cert-auth"};
  }

  // Another test may take a released port before etcd binds it: then start over on new ones.
  for (int attempt = 0;; attempt++) {
    std::vector<int> ports = FreePorts(2 * n);
    if (ports.size() != size_t(2 * n)) {
      return base::NewError("no free loopback ports");
    }
    c->members_.clear();
    c->members_.resize(n);
    std::string initial;
    for (int i = 0; i < n; i++) {
      Member& m = c->members_[i];
      m.name = base::Sprintf("m%d", i);
      m.clientPort = ports[2 * i];
      m.peerPort = ports[2 * i + 1];
      initial +=
          base::Sprintf("%s%s=%s://127.0.0.1:%d", i == 0 ? "" : ",", m.name, scheme, m.peerPort);
    }
    std::random_device rd;
    std::string token = base::Sprintf("qv-test-%x", rd());
    for (int i = 0; i < n; i++) {
      Member& m = c->members_[i];
      std::error_code ec;
      // A failed attempt may have left data here. etcd ignores the initial cluster flags when its
      // data folder already holds a member, and would keep the peer URLs of the old ports.
      std::filesystem::remove_all(c->DataDir(i), ec);
      std::filesystem::create_directories(c->DataDir(i));
      chmod(c->DataDir(i).c_str(), 0700);
      std::string client = base::Sprintf("%s://127.0.0.1:%d", scheme, m.clientPort);
      std::string peer = base::Sprintf("%s://127.0.0.1:%d", scheme, m.peerPort);
      m.args = {kEtcdBinary,
                "--name=" + m.name,
                "--data-dir=" + c->DataDir(i),
                "--listen-client-urls=" + client,
                "--advertise-client-urls=" + client,
                "--listen-peer-urls=" + peer,
                "--initial-advertise-peer-urls=" + peer,
                "--initial-cluster=" + initial,
                "--initial-cluster-state=new",
                "--initial-cluster-token=" + token,
                base::Sprintf("--heartbeat-interval=%d", c->options_.HeartbeatMs),
                base::Sprintf("--election-timeout=%d", c->options_.ElectionMs),
                "--logger=zap",
                "--log-level=warn"};
      if (c->options_.EnableV2) {
        m.args.push_back("--enable-v2=true");
      }
      m.args.insert(m.args.end(), certArgs.begin(), certArgs.end());
      m.args.insert(m.args.end(), c->options_.ExtraFlags.begin(), c->options_.ExtraFlags.end());
    }
    base::Status started = base::Ok();
    // All members are launched before the first wait: a linearizable read needs a majority, so
    // waiting for m0 of three alone would run into the timeout.
    for (int i = 0; i < n && started; i++) {
      started = c->Spawn(i);
    }
    for (int i = 0; i < n && started; i++) {
      started = c->WaitReady(i, true, c->options_.StartTimeout);
    }
    if (started) {
      return c;
    }
    bool portTaken = false;
    // Every log is searched, since the member whose wait failed need not be the one that lost its
    // port: m0 also times out when its peers could not bind.
    for (int i = 0; i < n; i++) {
      portTaken = portTaken || base::strings::Contains(c->Log(i), "address already in use");
      c->Kill(i);
    }
    // Only a taken port is worth another try, and attempts 0 to 3 make four starts at most.
    if (!portTaken || attempt >= 3) {
      return started.error();
    }
  }
}

// Members end before the folder goes, as their data and logs are in it.
Cluster::~Cluster() {
  for (size_t i = 0; i < members_.size(); i++) {
    Kill(i);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Cluster::ClientURL(size_t i) const {
  return base::Sprintf("%s://127.0.0.1:%d", options_.TLS ? "https" : "http",
                       members_[i].clientPort);
}

std::string Cluster::PeerURL(size_t i) const {
  return base::Sprintf("%s://127.0.0.1:%d", options_.TLS ? "https" : "http", members_[i].peerPort);
}

std::vector<std::string> Cluster::Endpoints() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < members_.size(); i++) {
    out.push_back(ClientURL(i));
  }
  return out;
}

clients::etcd::Config Cluster::ClientConfig(size_t i) const {
  clients::etcd::Config cfg;
  cfg.Endpoints = i == std::string::npos ? Endpoints() : std::vector<std::string>{ClientURL(i)};
  if (options_.TLS) {
    auto tls =
        clients::etcd::LoadTLSFiles(clientTLS_.CAFile, clientTLS_.CertFile, clientTLS_.KeyFile);
    if (tls) {
      cfg.TLS = *tls;
    }
  }
  return cfg;
}

std::string Cluster::DataDir(size_t i) const { return dir_ + "/" + members_[i].name + ".etcd"; }

std::string Cluster::Log(size_t i) const {
  return base::ReadFile(dir_ + "/" + members_[i].name + ".log").value_or("");
}

base::Status Cluster::Spawn(size_t i) {
  Member& m = members_[i];
  m.process = std::make_unique<peerprocess::Process>();
  return m.process->Start(m.args, {}, dir_ + "/" + m.name + ".log");
}

// The client is given this member's URL alone, so no other member can answer for it. The
// linearizable Get needs a quorum, while Status is answered by the member itself. The key is never
// written: an answer without it counts as ready.
base::Status Cluster::WaitReady(size_t i, bool linearizable, base::Duration timeout) {
  auto client = clients::etcd::Client::New(ClientConfig(i));
  if (!client) {
    return client.error();
  }
  auto deadline = Clock::now() + timeout;
  std::string last = "no answer";
  while (Clock::now() < deadline) {
    // An exited member ends the wait at once instead of using up the timeout. Its log file stays,
    // and Start still searches it for a taken port.
    if (members_[i].process && !members_[i].process->Running()) {
      members_[i].process.reset();
      return base::Errorf("etcd member %s exited at start:\n%s", members_[i].name,
                          LastLines(Log(i), 20));
    }
    // Each try gets a second, so one hanging call cannot take the whole timeout. The deadline is
    // checked between tries only, so the wait can overrun it by about that much.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(1));
    bool ok;
    if (linearizable) {
      auto r = (*client)->Get(ctx, "qv-test-ready");
      ok = r.has_value();
      if (!ok) {
        last = r.error().Message();
      }
    } else {
      auto r = (*client)->Status(ctx);
      ok = r.has_value();
      if (!ok) {
        last = r.error().Message();
      }
    }
    cancel();
    if (ok) {
      return base::Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Errorf("etcd member %s not ready after %v (%s):\n%s", members_[i].name, timeout,
                      last, LastLines(Log(i), 20));
}

void Cluster::Kill(size_t i, int sig) {
  Member& m = members_[i];
  if (!m.process) {
    return;
  }
  m.process->Signal(sig, true);
  m.process->Signal(SIGCONT, true);  // a paused member must see the signal
  // A signal the member does not act on, such as a SIGTERM it is slow to obey, holds the caller
  // for ten seconds before the process is killed outright.
  if (!m.process->WaitStatus(std::chrono::seconds(10))) {
    m.process->Kill();
  }
  m.process.reset();
}

// The process pointer stays set, so a paused member still counts as running and Restart refuses
// it; Resume brings it back.
void Cluster::Pause(size_t i) {
  if (members_[i].process) {
    members_[i].process->Signal(SIGSTOP, true);
  }
}

void Cluster::Resume(size_t i) {
  if (members_[i].process) {
    members_[i].process->Signal(SIGCONT, true);
  }
}

// After a loss of all three members, the first one restarted must pass waitForQuorum = false:
// alone it has no majority, and the linearizable read would fail until StartTimeout.
base::Status Cluster::Restart(size_t i, bool waitForQuorum) {
  if (Running(i)) {
    return base::Errorf("etcd member %s is running", members_[i].name);
  }
  if (auto st = Spawn(i); !st) {
    return st;
  }
  return WaitReady(i, waitForQuorum, options_.StartTimeout);
}

// The static is initialised once, even with several threads calling. A failed start is kept too:
// later calls return the same error without trying again. The static owns the cluster, so callers
// must not delete the pointer, and a member killed through it is gone for the tests that follow.
base::Result<Cluster*> SharedMember() {
  static base::Result<std::unique_ptr<Cluster>> started = Cluster::Start();
  if (!started) {
    return started.error();
  }
  return started->get();
}

}  // namespace test::etcd
