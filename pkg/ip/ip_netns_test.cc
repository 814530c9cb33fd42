// Address cases that need interfaces and names of their own: each runs in a child process with
// its own network and mount namespaces (made with the child, gone with it), where the test
// adds interfaces with iproute2 and puts its own hosts and resolver files in place. No name
// lookup leaves the namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "pkg/ip/ip.h"
#include "pkg/ip/ip_test_util.h"

namespace quorvessa::ip {
namespace {

using test::ip::ClosedPort;
using test::ip::Listener;

std::string IPProgram() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0) {
      return p;
    }
  }
  return "";
}

bool Run(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return rc == 0;
}

// An interface of the namespace, as a dummy device where the kernel has them, else one end of
// a veth pair.
bool AddInterface(const std::string& ip, const std::string& name) {
  return Run(ip + " link add " + name + " type dummy") ||
         Run(ip + " link add " + name + " type veth peer name " + name + "p");
}

bool BindFile(const std::string& target, const std::string& contents) {
  char tmpl[] = "/tmp/qv-ip-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) {
    return false;
  }
  bool ok = write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  close(fd);
  ok = ok && mount(tmpl, target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  unlink(tmpl);
  return ok;
}

// Runs `body` in a child with new network and mount namespaces. In there: lo is up; "qv0" has
// the single address 10.0.0.5; "qv1" has 10.0.1.5, fd00::1 and fd00::2; the name "qvpeer"
// stands for 127.0.0.1 and 127.0.0.2; the resolver asks 127.0.0.1, where nothing answers.
void InNamespaces(const std::function<void()>& body) {
  const std::string ip = IPProgram();
  ASSERT_FALSE(ip.empty()) << "the ip program is missing: install the Debian package iproute2";
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      ADD_FAILURE() << "unshare of the network and mount namespaces: " << strerror(errno)
                    << " (the test needs CAP_SYS_ADMIN)";
      _exit(2);
    }
    bool ok = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              Run(ip + " link set lo up") && AddInterface(ip, "qv0") &&
              Run(ip + " addr add 10.0.0.5/24 dev qv0") && AddInterface(ip, "qv1") &&
              Run(ip + " addr add 10.0.1.5/24 dev qv1") &&
              Run(ip + " -6 addr add fd00::1/64 dev qv1 nodad") &&
              Run(ip + " -6 addr add fd00::2/64 dev qv1 nodad") &&
              BindFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 qvpeer\n127.0.0.2 qvpeer\n") &&
              BindFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    if (!ok) {
      ADD_FAILURE() << "setting up the namespace with " << ip << " failed";
      _exit(2);
    }
    body();
    fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
}

TEST(ResolveAddress, Interfaces) {
  InNamespaces([] {
    auto single = ResolveAddress("qv0:4242");
    ASSERT_TRUE(single) << single.error().Message();
    EXPECT_EQ(*single, "10.0.0.5:4242");

    auto two = internal::resolveInterfaceAddr("qv1");
    ASSERT_FALSE(two);
    EXPECT_EQ(
        two.error().Message().rfind("interface qv1 has more than one IPv6 address (fd00::", 0), 0u)
        << two.error().Message();
    auto notAnInterface = internal::resolveInterfaceAddr("10.0.0.5");
    ASSERT_FALSE(notAnInterface);
    EXPECT_EQ(notAnInterface.error().Message(), "address \"10.0.0.5\" is not a network interface");

    // qv1 is refused, is no literal, and no resolver knows it: the lookups give up after 5 s.
    auto start = std::chrono::steady_clock::now();
    auto fallsThrough = ResolveAddress("qv1:4242");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(fallsThrough);
    EXPECT_EQ(fallsThrough.error().Message().rfind(
                  "unable to resolve address in the allowed time: unable to lookup the address "
                  "qv1:4242: lookup qv1",
                  0),
              0u)
        << fallsThrough.error().Message();
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    EXPECT_LT(took, std::chrono::seconds(30));
  });
}

TEST(GetValidPeer, TriesTheSecondAddressOfAName) {
  InNamespaces([] {
    // qvpeer's first address (127.0.0.1) refuses the port, its second accepts it.
    Listener second("127.0.0.2");
    std::string closed = "127.0.0.1:" + std::to_string(ClosedPort("127.0.0.1"));
    std::string peer = "qvpeer:" + std::to_string(second.port);
    auto got = GetValidPeer({closed, peer});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "127.0.0.2:" + std::to_string(second.port));

    Listener first("127.0.0.1");
    auto direct = GetValidPeer({"qvpeer:" + std::to_string(first.port)});
    ASSERT_TRUE(direct) << direct.error().Message();
    EXPECT_EQ(*direct, "qvpeer:" + std::to_string(first.port)) << "a reachable name stays a name";
  });
}

}  // namespace
}  // namespace quorvessa::ip
