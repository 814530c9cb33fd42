/*
 * Reads a service registry, renders its applications through a template and sends the resulting
 * configuration on a channel. The first read, render and send run under a retry loop; once that
 * send succeeds, a pool routine repeats the three steps at each tick with the same client.
 * buildConfiguration hands the template view objects, and the template functions unwrap them to
 * reach the instance itself. A failed fetch in the first read goes back to the retry, whereas one
 * in the routine is logged and left until the next tick.
 */
#include "korvane/provider/eureka/provider.h"

#include <memory>

#include "korvane/log/log.h"
#include "korvane/provider/api_client.h"
#include "korvane/provider/eureka/register.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/label/label.h"
#include "korvane/provider/loop.h"
#include "korvane/provider/provider.h"
#include "korvane/provider/section_provider.h"
#include "korvane/safe/pool.h"
#include "platform/base/clock.h"
#include "platform/base/fmt.h"
#include "platform/tmpl/value.h"

namespace korvane::provider::eureka {

namespace {

using ::eureka::Application;
using ::eureka::InstanceInfo;

constexpr std::string_view kProviderName = "eureka";

tmpl::Value portView(const ::eureka::Port& p) {
  return tmpl::NewRecord("eureka.Port", {{"Number", p.Number}, {"Enabled", p.Enabled}});
}

// An instance as the template sees it; the functions read the instance behind it.
class InstanceView final : public tmpl::Object {
 public:
  explicit InstanceView(const InstanceInfo& in) : in_(in) {}
  const InstanceInfo& instance() const { return in_; }
  std::string TypeName() const override { return "*eureka.InstanceInfo"; }
  std::optional<tmpl::Value> Field(std::string_view name) const override {
    if (name == "IpAddr") {
      return tmpl::Value(in_.IpAddr);
    }
    if (name == "Port") {
      return portView(in_.Port);
    }
    if (name == "SecurePort") {
      return portView(in_.SecurePort);
    }
    if (name == "Metadata") {
      return tmpl::NewStringMap({in_.Metadata.begin(), in_.Metadata.end()});
    }
    return std::nullopt;
  }
  // Must list the same names that Field answers; a field added to one belongs in the other too.
  std::vector<std::string> FieldNames() const override {
    return {"IpAddr", "Port", "SecurePort", "Metadata"};
  }

 private:
  // A reference, not a copy: the instance has to outlive the view. In buildConfiguration the views
  // point into the caller's vector, which stays in place through the render.
  const InstanceInfo& in_;
};

// Adapts a function of an instance to the template's calling form, where arguments arrive as
// generic objects. The cast yields null for a nil argument as well as for another object type, so
// both become a template error instead of a bad dereference.
template <class R>
tmpl::Function instanceFunc(R (*f)(const InstanceInfo&)) {
  return tmpl::Func([f](tmpl::ObjectPtr o) -> base::Result<R> {
    const auto* view = dynamic_cast<const InstanceView*>(o.get());
    if (view == nullptr) {
      return base::Errorf("not a registry instance: %s", o ? o->TypeName() : "nil");
    }
    return f(view->instance());
  });
}

}  // namespace

// The secure port wins whenever it is enabled, even if the plain one is too: 8080 and 8443 both
// enabled give "8443".
std::string getPort(const InstanceInfo& instance) {
  return base::Sprintf(
      "%d", instance.SecurePort.Enabled ? instance.SecurePort.Number : instance.Port.Number);
}

// Tests the same flag as getPort; the two must agree, or a URL would pair https with the plain
// port.
std::string getProtocol(const InstanceInfo& instance) {
  return instance.SecurePort.Enabled ? "https" : "http";
}

int32_t getWeight(const InstanceInfo& instance) {
  return label::GetIntValue(instance.Metadata, label::kWeight, 1);
}

std::string getInstanceID(const InstanceInfo& instance) {
  if (auto it = instance.Metadata.find(label::kBackendID);
      it != instance.Metadata.end() && !it->second.empty()) {
    return it->second;
  }
  return Normalize(instance.IpAddr + "-" + getPort(instance));
}

base::Result<std::optional<types::Configuration>> LiveProvider::buildConfiguration(
    const std::vector<Application>& applications) const {
  const tmpl::FuncMap funcs = {
      {"getPort", instanceFunc(&getPort)},
      {"getProtocol", instanceFunc(&getProtocol)},
      {"getWeight", instanceFunc(&getWeight)},
      {"getInstanceID", instanceFunc(&getInstanceID)},
  };
  tmpl::List apps;
  apps.reserve(applications.size());
  for (const auto& a : applications) {
    tmpl::List instances;
    instances.reserve(a.Instances.size());
    for (const auto& i : a.Instances) {
      instances.emplace_back(std::make_shared<InstanceView>(i));
    }
    apps.emplace_back(tmpl::NewRecord("*eureka.Application",
                                      {{"Name", a.Name}, {"Instances", std::move(instances)}}));
  }
  tmpl::Value data = tmpl::NewRecord("eureka.data", {{"Applications", std::move(apps)}});
  auto configuration = GetConfiguration(*this, "templates/eureka.tmpl", funcs, data);
  if (!configuration) {
    log::Error(configuration.error());
    // Success with an empty optional: the caller still sends a message, and a first read that ends
    // here counts as done, so it is not retried.
    return std::optional<types::Configuration>();
  }
  return std::optional<types::Configuration>(std::move(*configuration));
}

void LiveProvider::notify(const base::Error& err, base::Duration wait) {
  log::Errorf("Provider connection error %+v, retrying in %s", err, wait);
}

base::Status LiveProvider::Provide(base::Chan<types::ConfigMessage> configurationChan,
                                   safe::Pool& pool) const {
  return provide(std::move(configurationChan), pool, SystemLoopClock());
}

namespace {

// With no configuration the pointer keeps its default, and the receiver gets a message that
// carries just the provider's name.
types::ConfigMessage message(std::optional<types::Configuration> configuration) {
  types::ConfigMessage m{.ProviderName = std::string(kProviderName)};
  if (configuration) {
    m.Configuration = std::make_shared<types::Configuration>(std::move(*configuration));
  }
  return m;
}

}  // namespace

base::Status LiveProvider::provide(base::Chan<types::ConfigMessage> configurationChan,
                                   safe::Pool& pool, LoopClock& clock) const {
  const base::Context ctx = pool.Ctx();
  // One attempt at the first read, making its own client each time. It captures locals by
  // reference, which holds because provide waits for RunWithRetry before it returns.
  auto operation = [&]() -> base::Status {
    auto api = NewAPIClient(apiclient::Options{.Endpoints = {Endpoint}}, std::nullopt, Trace);
    if (!api) {
      return api.error();
    }
    // Shared because the refresh routine goes on using the client after this attempt has returned.
    auto client = std::make_shared<::eureka::Client>(std::move(*api));
    auto applications = client->GetApplications(ctx);
    if (!applications) {
      log::Errorf("Failed to retrieve applications, error: %s", applications.error());
      return applications.error();
    }
    auto configuration = buildConfiguration(*applications);
    if (!configuration) {
      log::Errorf("Failed to build configuration for Provider, error: %s", configuration.error());
      return configuration.error();
    }
    if (!SendConfiguration(ctx, configurationChan, message(std::move(*configuration)))) {
      return base::ErrCanceled;
    }
    const base::Duration period = RefreshSeconds.Std();
    // Started as the last step, after the send, so that a failed attempt leaves no routine behind
    // for the next one to double. The routine outlives this call, hence the copies of the
    // settings, client and channel; the clock is taken by reference and must outlive the routine.
    pool.GoCtx([self = *this, client, configurationChan, period, &clock](base::Context rctx) {
      auto ticker = Ticker::New(rctx, period, clock);
      if (!ticker) {
        log::Errorf("Cannot refresh Provider configuration: %s", ticker.error());
        return;
      }
      while ((*ticker)->Wait(rctx)) {
        log::Debugf("Refreshing Provider %s", base::RealClock()->Now());
        auto applications = client->GetApplications(rctx);
        if (!applications) {
          log::Errorf("Failed to retrieve applications, error: %s", applications.error());
          // Nothing is sent for this tick; the loop waits for the next one and tries again.
          continue;
        }
        auto configuration = self.buildConfiguration(*applications);
        if (!configuration) {
          log::Errorf("Failed to refresh Provider configuration, error: %s", configuration.error());
          continue;
        }
        if (!SendConfiguration(rctx, configurationChan, message(std::move(*configuration)))) {
          return;
        }
      }
    });
    return base::Ok();
  };
  if (auto st = RunWithRetry(ctx, operation, &LiveProvider::notify, clock); !st) {
    log::Errorf("Cannot connect to Provider server %+v", st.error());
    return st;
  }
  return base::Ok();
}

// Registers the settings struct; its LiveOf specialization names LiveProvider as the type that
// does the work.
void Register(Registry& registry) { AddSection<Provider>(registry, "Eureka"); }

}  // namespace korvane::provider::eureka
