/*
 * Builds a small network on one machine from Linux namespaces by running ip and nft as child
 * programs, and splits nodes off from it on demand. Make joins each node to one bridge and records
 * in made_ what the destructor has to delete. Wrapper, Cut and Heal look the node up in nodes_
 * with at(), which throws for a name that Make was not given.
 */
#include "test/orchestrator/netlab.h"

#include <unistd.h>

#include <chrono>

#include "platform/base/fmt.h"
#include "test/orchestrator/testnode.h"

namespace test::orchestrator {

namespace {

constexpr const char* kIP = "/usr/sbin/ip";
constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kCutTable = "qvcut";

}  // namespace

base::Status NetLab::Run(std::vector<std::string> cmd) const {
  // The text is put together first, because cmd is moved into RunProgram and the error still has
  // to show it.
  std::string shown;
  for (const auto& w : cmd) {
    shown += (shown.empty() ? "" : " ") + w;
  }
  CtlRun r = RunProgram(std::move(cmd), std::chrono::seconds(20));
  if (r.code != 0) {
    return base::Errorf("%s: exit %d: %s", shown, r.code, r.err);
  }
  return base::Ok();
}

base::Result<std::string> NetLab::Unavailable() {
  if (access(kIP, X_OK) != 0) {
    return base::Errorf("%s is missing: install the Debian package iproute2", kIP);
  }
  if (access(kNft, X_OK) != 0) {
    return base::Errorf("%s is missing: install the Debian package nftables", kNft);
  }
  if (geteuid() != 0) {
    return std::string("network namespaces need root");
  }
  // Root can still be refused, as in a container without the needed capability, so a throwaway
  // namespace is tried. The process ID keeps concurrent test runs apart.
  std::string probe = base::Sprintf("qvprobe%d", getpid());
  CtlRun r = RunProgram({kIP, "netns", "add", probe}, std::chrono::seconds(20));
  if (r.code != 0) {
    return "the machine refuses network namespaces: " + r.err;
  }
  RunProgram({kIP, "netns", "del", probe}, std::chrono::seconds(20));
  return std::string();
}

base::Result<std::unique_ptr<NetLab>> NetLab::Make(const std::vector<std::string>& names) {
  std::unique_ptr<NetLab> lab(new NetLab());
  const std::string prefix = base::Sprintf("qv%d", getpid());
  lab->bridge_ = prefix + "-br";
  // made_ gets the namespace before lo is brought up: if that or a later step fails, the early
  // return destroys the lab and the namespace goes with it.
  auto add = [&](const std::string& ns) -> base::Status {
    if (auto st = lab->Run({kIP, "netns", "add", ns}); !st) {
      return st;
    }
    lab->made_.push_back(ns);
    return lab->Run({kIP, "-n", ns, "link", "set", "lo", "up"});
  };
  if (auto st = add(lab->bridge_); !st) {
    return st.error();
  }
  for (auto st : {lab->Run({kIP, "-n", lab->bridge_, "link", "add", "br0", "type", "bridge"}),
                  lab->Run({kIP, "-n", lab->bridge_, "link", "set", "br0", "up"})}) {
    if (!st) {
      return st.error();
    }
  }
  int i = 0;
  for (const auto& name : names) {
    i++;
    Node n{prefix + "-" + name, base::Sprintf("10.231.0.%d", i)};
    const std::string veth = base::Sprintf("v%d", i);
    if (auto st = add(n.ns); !st) {
      return st.error();
    }
    for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
             {kIP, "-n", lab->bridge_, "link", "add", veth, "type", "veth", "peer", "name", "eth0",
              "netns", n.ns},
             {kIP, "-n", lab->bridge_, "link", "set", veth, "master", "br0"},
             {kIP, "-n", lab->bridge_, "link", "set", veth, "up"},
             {kIP, "-n", n.ns, "addr", "add", n.ip + "/24", "dev", "eth0"},
             {kIP, "-n", n.ns, "link", "set", "eth0", "up"}}) {
      if (auto st = lab->Run(std::move(cmd)); !st) {
        return st.error();
      }
    }
    lab->nodes_.emplace(name, std::move(n));
  }
  return lab;
}

NetLab::~NetLab() {
  // Removing a namespace removes its end of the veth pair, and with it the other end.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    (void)Run({kIP, "netns", "del", *it});
  }
}

std::vector<std::string> NetLab::Wrapper(const std::string& name) const {
  return {kIP, "netns", "exec", nodes_.at(name).ns};
}

base::Status NetLab::Cut(const std::string& name) {
  const std::string& ns = nodes_.at(name).ns;
  // The inet family covers IPv4 and IPv6. Only eth0 is matched, so programs inside the namespace
  // still reach each other over lo.
  const std::string rules = base::Sprintf(
      "table inet %s {\n"
      "  chain in { type filter hook input priority 0; iifname \"eth0\" drop; }\n"
      "  chain out { type filter hook output priority 0; oifname \"eth0\" drop; }\n"
      "}\n",
      kCutTable);
  // nft reads the rules from a file of the test's own making.
  char path[] = "/tmp/qv-nft-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    return base::ErrnoError(errno, "mkstemp");
  }
  bool wrote = write(fd, rules.data(), rules.size()) == static_cast<ssize_t>(rules.size());
  close(fd);
  if (!wrote) {
    unlink(path);
    return base::Errorf("write %s", path);
  }
  auto st = Run({kIP, "netns", "exec", ns, kNft, "-f", path});
  unlink(path);
  return st;
}

base::Status NetLab::Heal(const std::string& name) {
  // Deleting the table takes both chains along. Without an earlier Cut there is no table, and
  // nft's failure is returned.
  return Run(
      {kIP, "netns", "exec", nodes_.at(name).ns, kNft, "delete", "table", "inet", kCutTable});
}

}  // namespace test::orchestrator
