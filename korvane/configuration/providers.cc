/*
 * Builds the table that links each provider section of the static configuration to the code that
 * makes its provider. It is filled on the first call of Providers() and stays unchanged
 * afterwards. The aggregator walks it from front to back, so the order of the registration calls
 * is the order in which providers are initialised and started.
 */
#include "korvane/configuration/providers.h"

#include <memory>

#include "korvane-extra-service-fabric/provider.h"
#include "korvane/provider/boltdb/provider.h"
#include "korvane/provider/consul/provider.h"
#include "korvane/provider/consulcatalog/provider.h"
#include "korvane/provider/docker/register.h"
#include "korvane/provider/dynamodb/register.h"
#include "korvane/provider/ecs/register.h"
#include "korvane/provider/etcd/provider.h"
#include "korvane/provider/eureka/register.h"
#include "korvane/provider/file/provider.h"
#include "korvane/provider/kubernetes/provider.h"
#include "korvane/provider/kv/store_provider.h"
#include "korvane/provider/marathon/provider.h"
#include "korvane/provider/mesos/provider.h"
#include "korvane/provider/rancher/provider.h"
#include "korvane/provider/rest/register.h"
#include "korvane/provider/section_provider.h"
#include "korvane/provider/zk/provider.h"

namespace korvane::configuration {

namespace {

// Registers a section whose provider wraps its settings in a StoreProvider, the form used for the
// key-value stores.
template <class Settings>
void addStore(provider::Registry& registry, std::string section) {
  registry.Add<Settings>(std::move(section), [](const Settings& settings) {
    return std::make_shared<provider::kv::StoreProvider<Settings>>(settings);
  });
}

// Each name must match an optional field of GlobalConfiguration that holds the registered settings
// type; the aggregator skips other entries without a message.
provider::Registry registered() {
  provider::Registry r;
  provider::docker::Register(r);
  provider::AddSection<provider::marathon::Provider>(r, "Marathon");
  provider::AddSection<provider::file::Provider>(r, "File");
  provider::rest::Register(r);
  addStore<provider::consul::Provider>(r, "Consul");
  provider::AddSection<provider::consulcatalog::Provider>(r, "ConsulCatalog");
  addStore<provider::etcd::Provider>(r, "Etcd");
  addStore<provider::zk::Provider>(r, "Zookeeper");
  addStore<provider::boltdb::Provider>(r, "Boltdb");
  provider::AddSection<provider::kubernetes::Provider>(r, "Kubernetes");
  provider::AddSection<provider::mesos::Provider>(r, "Mesos");
  provider::eureka::Register(r);
  provider::ecs::Register(r);
  provider::AddSection<provider::rancher::Provider>(r, "Rancher");
  provider::dynamodb::Register(r);
  provider::AddSection<korvane_extra_service_fabric::Provider>(r, "ServiceFabric");
  return r;
}

}  // namespace

const provider::Registry& Providers() {
  // A local static is initialised once, even under concurrent first calls, so callers may keep the
  // reference.
  static const provider::Registry registry = registered();
  return registry;
}

}  // namespace korvane::configuration
