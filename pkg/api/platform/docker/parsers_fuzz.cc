// Engine answers, env.sh files of client bundles and /proc/self/cgroup are outside input: any
// bytes must give a value or an error. The first byte chooses the parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/api/platform/dockeree/dockeree.h"
#include "pkg/api/platform/swarm/swarm.h"
#include "platform/clients/docker/docker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace d = docker::decode;
  switch (data[0] % 13) {
    case 0:
      (void)d::InfoBody(in);
      break;
    case 1:
      (void)d::VersionBody(in);
      break;
    case 2:
      (void)d::ContainersBody(in);
      break;
    case 3:
      (void)d::ContainerBody(in);
      break;
    case 4:
      (void)d::ConfigsBody(in);
      break;
    case 5:
      // What decodes must encode again for an update.
      if (auto s = d::ServicesBody(in)) {
        for (const auto& svc : *s) {
          (void)docker::EncodeServiceSpec(svc.Spec);
        }
      }
      break;
    case 6:
      (void)d::TasksBody(in);
      break;
    case 7:
      (void)d::NetworksBody(in);
      break;
    case 8:
      (void)d::NodesBody(in);
      break;
    case 9:
      (void)d::EventBody(in);
      break;
    case 10:
      (void)d::ErrorMessage(in);
      break;
    case 11:
      (void)quorvessa::platform::dockeree::ParseDockerHost(in);
      break;
    default:
      (void)quorvessa::platform::swarm::ContainerIDFromCgroup(in);
      break;
  }
  return 0;
}
