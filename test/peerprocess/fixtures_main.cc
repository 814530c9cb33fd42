// qv-peer-fixtures: starts the fixtures named on its command line the way a test does, prints
// what they hold, and keeps them until its standard input closes. The launcher's tests kill it
// to see that nothing it started outlives it.
//
//   qv-peer-fixtures [etcd] [node] [nginx] [script]...
//
// Prints "dir <path>" for each temporary folder and "port <n>" for each loopback port the
// fixtures hold, then "ready"; "error <text>" and exit status 1 when one does not start.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "test/cluster/testnode.h"
#include "test/etcd/etcd.h"
#include "test/httptest/httptest.h"
#include "test/peerprocess/peer_process.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void Fail(const std::string& what) {
  std::string line = "error " + what;
  for (char& c : line) {
    c = c == '\n' ? ' ' : c;
  }
  Say(line);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<test::etcd::Cluster> etcd;
  std::vector<std::unique_ptr<test::peerprocess::TempDir>> dirs;
  std::unique_ptr<test::cluster::LoopbackCluster> cluster;
  std::unique_ptr<httptest::Nginx> nginx;
  std::unique_ptr<test::peerprocess::Process> script;
  auto newDir = [&] {
    dirs.push_back(std::make_unique<test::peerprocess::TempDir>());
    if (auto st = dirs.back()->Make("/tmp/qv-peer-fixtures-"); !st) {
      Fail(st.error().Message());
    }
    Say("dir " + dirs.back()->Path());
    return dirs.back()->Path();
  };
  for (int i = 1; i < argc; i++) {
    const std::string name = argv[i];
    if (name == "etcd") {
      auto started = test::etcd::Cluster::Start();
      if (!started) {
        Fail(started.error().Message());
      }
      etcd = std::move(*started);
      Say("dir " + etcd->Dir());
      Say("port " + std::to_string(etcd->ClientPort(0)));
      Say("port " + std::to_string(etcd->PeerPort(0)));
    } else if (name == "node") {
      // A control node, whose etcd member is its own child.
      const std::string dir = newDir();
      cluster = std::make_unique<test::cluster::LoopbackCluster>();
      if (auto st = cluster->StartManager(dir); !st) {
        Fail(st.error().Message());
      }
      const auto& ports = cluster->Ports();
      for (int port : {ports.Port, ports.ClientPort, ports.PeerPort}) {
        Say("port " + std::to_string(port));
      }
    } else if (name == "nginx") {
      nginx = std::make_unique<httptest::Nginx>(
          "server { listen 127.0.0.1:{PORT}; location / { return 200 \"ok\\n\"; } }");
      if (!nginx->Ok()) {
        Fail(nginx->Error());
      }
      Say("dir " + nginx->Dir());
      Say("port " + std::to_string(nginx->Port()));
    } else if (name == "script") {
      // Background jobs in the script's group, in a session of their own, and orphaned at once
      // (a daemon's double fork); the script runs in its folder.
      const std::string dir = newDir();
      script = std::make_unique<test::peerprocess::Process>();
      auto started = script->Start(test::peerprocess::Command{
          .Args = {"/bin/sh", "-c",
                   "sleep 300 & setsid sleep 300 & (sleep 300 &); echo started; wait"},
          .Dir = dir,
          .Log = dir + "/log"});
      if (!started) {
        Fail(started.error().Message());
      }
      for (int k = 0; k < 100 && script->LogTail().find("started") == std::string::npos; k++) {
        usleep(50'000);
      }
    } else {
      Fail("unknown fixture " + name);
    }
  }
  Say("ready");
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
