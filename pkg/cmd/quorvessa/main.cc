// The one executable: bootstrap node, control node, data node or client of a running cluster,
// chosen by the first word of the command line.
#include <string>
#include <vector>

#include "pkg/cmd/quorvessa/commands.h"
#include "platform/base/signal.h"

int main(int argc, char** argv) {
  base::SetupSignals();
  namespace cmd = quorvessa::cmd::quorvessa;
  cmd::Exit(cmd::Main(std::vector<std::string>(argv + 1, argv + argc)));
}
