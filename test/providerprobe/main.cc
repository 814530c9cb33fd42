// korvane-probe: see probe.h.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "korvane-extra-service-fabric/provider.h"
#include "korvane/configuration/provider_aggregator.h"
#include "korvane/provider/consulcatalog/provider.h"
#include "korvane/provider/docker/provider.h"
#include "korvane/provider/ecs/provider.h"
#include "korvane/provider/marathon/provider.h"
#include "korvane/provider/mesos/provider.h"
#include "korvane/provider/rancher/provider.h"
#include "test/providerprobe/probe.h"

int main(int argc, char** argv) {
  using Docker = korvane::configuration::SectionProvider<korvane::provider::docker::Provider>;
  test::providerprobe::RegisterProvider(
      "Docker",
      [](const test::providerprobe::GlobalConfiguration& c)
          -> base::Result<std::unique_ptr<korvane::provider::Provider>> {
        return std::make_unique<Docker>(*c.Docker);
      });
  using Rancher = korvane::configuration::SectionProvider<korvane::provider::rancher::Provider>;
  test::providerprobe::RegisterProvider(
      "Rancher",
      [](const test::providerprobe::GlobalConfiguration& c)
          -> base::Result<std::unique_ptr<korvane::provider::Provider>> {
        return std::make_unique<Rancher>(*c.Rancher);
      });
  using ECS = korvane::configuration::SectionProvider<korvane::provider::ecs::Provider>;
  test::providerprobe::RegisterProvider(
      "ECS",
      [](const test::providerprobe::GlobalConfiguration& c)
          -> base::Result<std::unique_ptr<korvane::provider::Provider>> {
        return std::make_unique<ECS>(*c.ECS);
      });
  using Mesos = korvane::configuration::SectionProvider<korvane::provider::mesos::Provider>;
  test::providerprobe::RegisterProvider(
      "Mesos",
      [](const test::providerprobe::GlobalConfiguration& c)
          -> base::Result<std::unique_ptr<korvane::provider::Provider>> {
        return std::make_unique<Mesos>(*c.Mesos);
      });
  using Marathon = korvane::configuration::SectionProvider<korvane::provider::marathon::Provider>;
  test::providerprobe::RegisterProvider(
      "Marathon",
      [](const test::providerprobe::GlobalConfiguration& c)
          -> base::Result<std::unique_ptr<korvane::provider::Provider>> {
        return std::make_unique<Marathon>(*c.Marathon);
      });
  using ServiceFabric =
      korvane::configuration::SectionProvider<korvane_extra_service_fabric::Provider>;
  test::providerprobe::RegisterProvider(
      "ServiceFabric",
      [](const test::providerprobe::GlobalConfiguration& c)
          -> base::Result<std::unique_ptr<korvane::provider::Provider>> {
        return std::make_unique<ServiceFabric>(*c.ServiceFabric);
      });
  using ConsulCatalog =
      korvane::configuration::SectionProvider<korvane::provider::consulcatalog::Provider>;
  test::providerprobe::RegisterProvider(
      "ConsulCatalog",
      [](const test::providerprobe::GlobalConfiguration& c)
          -> base::Result<std::unique_ptr<korvane::provider::Provider>> {
        return std::make_unique<ConsulCatalog>(*c.ConsulCatalog);
      });
  std::vector<std::string> args(argv + 1, argv + argc);
  return test::providerprobe::Main(args, std::cout, std::cerr);
}
