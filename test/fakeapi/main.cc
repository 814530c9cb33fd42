// fakeapi --fixture F.json [--listen 127.0.0.1:PORT | --unix PATH] [--log FILE]
// Serves the fixture until SIGINT or SIGTERM; the first line it prints is its address.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "test/fakeapi/fake_api.h"

// Exit status 2 means bad arguments or a fixture that can't be opened, 1 a server that didn't
// start, and 0 a stop by signal.
int main(int argc, char** argv) {
  std::string fixture;
  test::fakeapi::Listen listen;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves the loop's own i forward, so the value isn't then parsed as a flag; a flag in last
    // place exits with 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "fakeapi: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--fixture") {
      fixture = next();
    } else if (a == "--listen") {
      listen.TCP = next();
    } else if (a == "--unix") {
      listen.Unix = next();
    } else if (a == "--log") {
      listen.LogFile = next();
    } else {
      std::cerr << "usage: fakeapi --fixture F.json [--listen 127.0.0.1:PORT | --unix PATH] "
                   "[--log FILE]\n";
      return 2;
    }
  }
  if (fixture.empty()) {
    std::cerr << "fakeapi: --fixture is required\n";
    return 2;
  }
  std::ifstream in(fixture);
  if (!in) {
    std::cerr << "fakeapi: cannot read " << fixture << "\n";
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  sigset_t set;
  // The set is blocked first and waited on at the end: sigwait needs blocked signals, or their
  // default action would kill the process before Stop runs.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start
  auto api = test::fakeapi::FakeAPI::Start(text.str(), listen);
  if (!api) {
    std::cerr << "fakeapi: " << api.error().Message() << "\n";
    return 1;
  }
  // endl flushes, so a parent reading through a pipe gets the address before sigwait blocks.
  std::cout << (*api)->Addr() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  (*api)->Stop();
  return 0;
}
