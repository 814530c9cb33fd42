#include "pkg/exec/configmessage.h"

#include <chrono>
#include <utility>

#include "korvane/anonymize/anonymize.h"
#include "korvane/configuration/configuration.h"
#include "korvane/log/log.h"
#include "platform/base/strconv.h"
#include "platform/reflect/json.h"

namespace quorvessa::exec {

namespace log = korvane::log;

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string_view payloadOf(const v1::Task& task) { return task.spec().runtime().payload().value(); }

// The provider names the cleaner knows, and whether the configuration enables each.
using Section = bool (*)(const korvane::configuration::GlobalConfiguration&);
const std::pair<std::string_view, Section> kProviders[] = {
    {"docker", [](const auto& c) { return c.Docker.has_value(); }},
    {"marathon", [](const auto& c) { return c.Marathon.has_value(); }},
    {"file", [](const auto& c) { return c.File.has_value(); }},
    {"web", [](const auto& c) { return c.Rest.has_value(); }},
    {"consul", [](const auto& c) { return c.Consul.has_value(); }},
    {"consul_catalog", [](const auto& c) { return c.ConsulCatalog.has_value(); }},
    {"etcd", [](const auto& c) { return c.Etcd.has_value(); }},
    {"zookeeper", [](const auto& c) { return c.Zookeeper.has_value(); }},
    {"boltdb", [](const auto& c) { return c.Boltdb.has_value(); }},
    {"kubernetes", [](const auto& c) { return c.Kubernetes.has_value(); }},
    {"mesos", [](const auto& c) { return c.Mesos.has_value(); }},
    {"eureka", [](const auto& c) { return c.Eureka.has_value(); }},
    {"ecs", [](const auto& c) { return c.ECS.has_value(); }},
    {"rancher", [](const auto& c) { return c.Rancher.has_value(); }},
    {"dynamodb", [](const auto& c) { return c.DynamoDB.has_value(); }},
    {"servicefabric", [](const auto& c) { return c.ServiceFabric.has_value(); }},
    {"ACME", [](const auto& c) { return c.ACME.has_value(); }},
};

}  // namespace

bool HandOver(const PartChan& parts, std::shared_ptr<const ChunkedElementsPart> part,
              const base::Context& ctx) {
  bool sent = false;
  base::Select()
      .Send(parts, std::move(part), [&](bool ok) { sent = ok; })
      .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
      .Wait();
  return sent;
}

ChunkedElementsPart ConfigurationMessageController::initConfigMessage() const {
  ChunkedElementsPart part;
  part.CreatedAt = nowNanos();
  part.NbParts = 1;
  const auto& labels = task_.annotations().labels();
  if (auto it = labels.find("created-at"); it != labels.end()) {
    if (auto v = base::ParseInt(it->second, 10, 64)) {
      part.CreatedAt = *v;
    } else {
      log::Warnf("Unable to parse creation date %q, value will be initialized to Now(): %v",
                 it->second, v.error());
    }
  }
  if (auto it = labels.find("number-of-parts"); it != labels.end()) {
    if (auto v = base::Atoi(it->second)) {
      part.NbParts = *v;
    } else {
      log::Warnf("Unable to parse number of parts %q, value will be initialized to 1: %v",
                 it->second, v.error());
    }
  }
  return part;
}

base::Status ConfigurationMessageController::Start(const base::Context& ctx) {
  init_ = true;
  log::Debugf("Cluster Configuration Received");
  auto part = std::make_shared<ChunkedElementsPart>(initConfigMessage());
  const auto& refs = task_.spec().resources();
  for (const auto& ref : refs) {
    std::string data;
    if (ref.type() == v1::ResourceReference::SECRET) {
      auto s = secrets_.Get(ref.id());
      if (!s || *s == nullptr) {
        log::Errorf("Unable to process TLS certificates from the received configuration: %v",
                    s ? base::Errorf("secret %s not found", ref.id()) : s.error());
        return base::Ok();
      }
      data = (*s)->spec().data();
    } else if (ref.type() == v1::ResourceReference::CONFIG) {
      auto c = configs_.Get(ref.id());
      if (!c || *c == nullptr) {
        log::Errorf("Unable to process backends and frontends from the received configuration: %v",
                    c ? base::Errorf("config %s not found", ref.id()) : c.error());
        return base::Ok();
      }
      data = (*c)->spec().data();
    }
    auto element = core::UnmarshalChunkedElement(data);
    if (!element) {
      log::Errorf("Unable to unmarshal chunked element: %v", element.error());
      return base::Ok();
    }
    part->Chunks.push_back(std::move(*element));
  }
  if (refs.empty()) {
    // An empty configuration: the provider's name is the end of the service's name.
    const std::string& service = task_.service_annotations().name();
    core::ChunkedElement e;
    e.ProviderName = service.substr(service.rfind('-') + 1);
    part->Chunks.push_back(std::move(e));
  }
  (void)HandOver(parts_, std::move(part), ctx);
  return base::Ok();
}

base::Status ConfigurationMessageController::Wait(const base::Context& ctx) {
  if (!init_) {
    return base::NewError("controller is not initialized");
  }
  ctx.Done().Recv();
  return base::Ok();
}

std::vector<std::string> DisabledProviders(std::string_view payload) {
  korvane::configuration::GlobalConfiguration config;
  if (auto st = reflect::UnmarshalJSON(payload, config); !st) {
    log::Errorf("Unable to unmarshal configuration: %v", st.error());
  }
  if (auto text = korvane::anonymize::Do(config, false)) {
    log::Debugf("Received configuration: %s", *text);
  }
  std::vector<std::string> out;
  for (const auto& [name, enabled] : kProviders) {
    if (!enabled(config)) {
      out.emplace_back(name);
    }
  }
  return out;
}

base::Status ConfigurationMessageCleanerController::Start(const base::Context& ctx) {
  init_ = true;
  for (const auto& name : DisabledProviders(payloadOf(task_))) {
    auto part = std::make_shared<ChunkedElementsPart>();
    part->CreatedAt = nowNanos();
    part->NbParts = 1;
    core::ChunkedElement e;
    e.ChunkNumber = 1;
    e.ProviderName = name;
    part->Chunks.push_back(std::move(e));
    log::Debugf("Clean configuration for provider %q", name);
    if (!HandOver(parts_, std::move(part), ctx)) {
      break;
    }
  }
  return base::Ok();
}

base::Status ConfigurationMessageCleanerController::Wait(const base::Context&) {
  if (!init_) {
    return base::NewError("controller is not initialized");
  }
  return base::Ok();
}

}  // namespace quorvessa::exec
