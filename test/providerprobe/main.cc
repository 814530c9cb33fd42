// korvane-probe: see probe.h.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane-extra-service-fabric/provider.h"
#include "korvane/configuration/provider_aggregator.h"
#include "korvane/provider/consulcatalog/provider.h"
#include "korvane/provider/docker/provider.h"
#include "korvane/provider/dynamodb/provider.h"
#include "korvane/provider/ecs/provider.h"
#include "korvane/provider/eureka/provider.h"
#include "korvane/provider/kubernetes/provider.h"
#include "korvane/provider/marathon/provider.h"
#include "korvane/provider/mesos/provider.h"
#include "korvane/provider/rancher/provider.h"
#include "test/providerprobe/probe.h"

namespace {

using test::providerprobe::GlobalConfiguration;

// The section's provider as the engine starts it (korvane/configuration's section adapter).
template <class Settings>
void Register(const char* section, std::optional<Settings> GlobalConfiguration::*member) {
  // `Settings` is deduced from the member pointer, so one template serves sections of different
  // types. The lambda captures the pointer by value, because it runs long after this call has
  // returned.
  test::providerprobe::RegisterProvider(
      section,
      [member](const GlobalConfiguration& c)
          -> base::Result<std::unique_ptr<korvane::provider::Provider>> {
        // Dereferences the optional without a check: the factory may be called only for a section
        // that is present, which Run ensures by skipping empty ones.
        return std::make_unique<korvane::configuration::SectionProvider<Settings>>(*(c.*member));
      });
}

}  // namespace

int main(int argc, char** argv) {
  // These strings are the lookup keys Run uses, so each must match the name ForEachSection passes
  // in probe.cc. A mismatch makes Run report the provider as not built. Registration has to finish
  // before Main starts.
  Register("Docker", &GlobalConfiguration::Docker);
  Register("Rancher", &GlobalConfiguration::Rancher);
  Register("ECS", &GlobalConfiguration::ECS);
  Register("DynamoDB", &GlobalConfiguration::DynamoDB);
  Register("Eureka", &GlobalConfiguration::Eureka);
  Register("Kubernetes", &GlobalConfiguration::Kubernetes);
  Register("Marathon", &GlobalConfiguration::Marathon);
  Register("Mesos", &GlobalConfiguration::Mesos);
  Register("ConsulCatalog", &GlobalConfiguration::ConsulCatalog);
  Register("ServiceFabric", &GlobalConfiguration::ServiceFabric);
  std::vector<std::string> args(argv + 1, argv + argc);
  return test::providerprobe::Main(args, std::cout, std::cerr);
}
