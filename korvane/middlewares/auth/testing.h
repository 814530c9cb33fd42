// Test support of this room: users files made by Debian's htpasswd and htdigest (package
// apache2-utils), run as the operator would run them.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/strings.h"

namespace korvane::middlewares::auth::testing {

// Runs the program with its arguments (no shell), `input` on its standard input; its standard
// output when it exits with 0.
inline base::Result<std::string> RunTool(const std::vector<std::string>& argv,
                                         std::string_view input = {}) {
  const std::string path = "/usr/bin/" + argv[0];
  if (::access(path.c_str(), X_OK) != 0) {
    return base::NewError(path + " is missing: install the Debian package apache2-utils");
  }
  // Built before the fork: the child of a threaded process may only make system calls.
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    return base::ErrnoError(errno, "pipe");
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::execv(path.c_str(), args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::NewError(argv[0] + " failed");
  }
  return output;
}

// "user:hash" as `htpasswd -nb<flag>` prints it: B bcrypt, m MD5-crypt, s SHA, d DES crypt, p
// plain.
inline base::Result<std::string> Htpasswd(std::string_view flag, const std::string& user,
                                          const std::string& password) {
  auto out = RunTool({"htpasswd", "-nb" + std::string(flag), user, password});
  if (!out) {
    return out;
  }
  return std::string(base::strings::TrimSpace(*out));
}

// Writes the line of `user` in `realm` into the htdigest file `path` (created when missing).
inline base::Status Htdigest(const std::string& path, const std::string& realm,
                             const std::string& user, const std::string& password) {
  std::vector<std::string> argv = {"htdigest"};
  if (::access(path.c_str(), F_OK) != 0) {
    argv.push_back("-c");
  }
  argv.insert(argv.end(), {path, realm, user});
  auto out = RunTool(argv, password + "\n" + password + "\n");
  if (!out) {
    return out.error();
  }
  return base::Ok();
}

}  // namespace korvane::middlewares::auth::testing
