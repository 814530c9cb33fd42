// korvane-probe: see probe.h.
#include <iostream>
#include <string>
#include <vector>

#include "test/providerprobe/probe.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return test::providerprobe::Main(args, std::cout, std::cerr);
}
