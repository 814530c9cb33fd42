#include "korvane/server/uuid/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The 8-4-4-4-12 lower-case text of a version-4 UUID with the standard variant.
bool IsV4(const std::string& id) {
  if (id.size() != 36) {
    return false;
  }
  for (size_t i = 0; i < id.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (dash != (c == '-') || (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))) {
      return false;
    }
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// The identifier a new process of this test program gets.
std::string IdOfAChild() {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // A fresh image: the identifier is made again at its start.
    dup2(fds[1], STDOUT_FILENO);
    setenv("QV_UUID_PRINT_ONLY", "1", 1);
    execl("/proc/self/exe", "uuid_test", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  size_t at = out.find("node-id=");
  return at == std::string::npos ? "" : out.substr(at + 8, 36);
}

}  // namespace

TEST(NodeIdentifier, RandomVersion4TextStableInAProcess) {
  const std::string& id = korvane::server::uuid::Get();
  EXPECT_TRUE(IsV4(id)) << id;
  EXPECT_EQ(&korvane::server::uuid::Get(), &id);
  EXPECT_EQ(korvane::server::uuid::Get(), id);

  std::string first = IdOfAChild();
  std::string second = IdOfAChild();
  EXPECT_TRUE(IsV4(first)) << first;
  EXPECT_TRUE(IsV4(second)) << second;
  EXPECT_NE(first, second);
  EXPECT_NE(first, id);
}

// A child started by the test above prints its identifier and ends before any test runs.
const bool printOnly = [] {
  if (std::getenv("QV_UUID_PRINT_ONLY") != nullptr) {
    std::printf("node-id=%s\n", korvane::server::uuid::Get().c_str());
    std::fflush(stdout);
    _exit(0);
  }
  return false;
}();
