// The version-1 label readers over a task's label list, and the version-1 build of that task,
// over any list: one "key=value" label per line. Each gives a value or no configuration, never
// more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvane/log/log.h"
#include "korvane/provider/mesos/provider.h"
#include "platform/base/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvane::log::SetLevel(korvane::log::Level::kPanic);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace korvane::provider::mesos;
  Task task;
  task.ID = "t.1";
  task.Name = task.Discovery.Name = "t";
  task.State = "TASK_RUNNING";
  task.SlaveAddress = "10.0.0.1";
  task.Discovery.Ports = {{"tcp", 80, ""}, {"tcp", 81, ""}};
  for (const auto& line : base::strings::Split(in, "\n")) {
    auto eq = line.find('=');
    task.Labels.push_back({line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1)});
  }
  for (std::string_view key :
       {"korvane.weight", "korvane.portIndex", "korvane.enable", "korvane.frontend.entryPoints"}) {
    (void)getStringValueV1(task.Labels, key, "d");
    (void)getBoolValueV1(task.Labels, key, true);
    (void)getIntValueV1(task.Labels, key, 1, 2147483647);
    (void)getSliceStringValueV1(task.Labels, key);
  }
  Provider p;
  p.ExposedByDefault = true;
  p.IPSources = "host";
  p.TemplateVersion = 1;
  (void)p.buildConfiguration({task});
  return 0;
}
