// The one executable: bootstrap node, control node, data node or client of a running cluster,
// chosen by the first word of the command line.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/base/fmt.h"
#include "pkg/version/version.h"

namespace {

std::string VersionText() {
  std::string os = "linux";
#if defined(__x86_64__)
  std::string arch = "amd64";
#elif defined(__aarch64__)
  std::string arch = "arm64";
#else
  std::string arch = "unknown";
#endif
  return base::Sprintf("%-14s%s\n%-14s%s\n%-14s%s\n%-14s%s\n%-14s%s/%s", "Version:",
                       quorvessa::version::Version, "Codename:", quorvessa::version::Codename,
                       "C++ version:", std::string("g++ ") + __VERSION__, "Built:",
                       quorvessa::version::BuildDate, "OS/Arch:", os, arch);
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "version") {
    std::printf("%s\n", VersionText().c_str());
    return 0;
  }
  std::fprintf(stderr, "quorvessa encountered an error: unknown command %s\n",
               base::Quote(command).c_str());
  return 1;
}
