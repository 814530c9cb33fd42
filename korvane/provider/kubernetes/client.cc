/*
 * Builds a Kubernetes API client from pod credentials or explicit settings, serves cluster reads
 * from informer caches and writes Ingress status back. newK8sClient parses the selector and picks
 * one of two constructors, which both end in createClientFromConfig. WatchAll must come before the
 * reads: it fills the factories and the watched-namespace state by which getters and status writes
 * find a cache. Events from all factories pass through one shared handler into a single-slot
 * channel, so a receiver learns that something changed and reads the caches for the current state.
 */
#include "korvane/provider/kubernetes/client.h"

#include <algorithm>
#include <cstdlib>

#include "korvane/log/log.h"
#include "korvane/provider/api_client.h"
#include "platform/base/file.h"
#include "platform/base/fmt.h"

namespace korvane::provider::kubernetes {
namespace {

// Gives an empty string for an unset variable, since building a std::string from a null pointer is
// undefined. Callers therefore treat unset and empty alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Hands every change to the channel's one slot without waiting; Ingresses only when they match
// the label selector.
class resourceEventHandler final : public k8s::EventHandler {
 public:
  resourceEventHandler(base::Chan<k8s::Object> ev, k8s::Selector selector)
      : ev_(std::move(ev)), selector_(std::move(selector)) {}
  void OnAdd(const k8s::Object& obj) override { eventHandlerFunc(obj); }
  void OnUpdate(const k8s::Object&, const k8s::Object& obj) override { eventHandlerFunc(obj); }
  void OnDelete(const k8s::Object& obj) override { eventHandlerFunc(obj); }

 private:
  void eventHandlerFunc(const k8s::Object& obj) {
    if (const auto* in = std::get_if<std::shared_ptr<const k8s::Ingress>>(&obj);
        in != nullptr && !selector_.Matches((*in)->Meta.Labels)) {
      return;
    }
    // With the slot taken, the object is dropped and the informer is not held up. The object
    // received may thus be older than the latest change, so the caches hold the truth.
    ev_.TrySend(obj);
  }

  base::Chan<k8s::Object> ev_;
  k8s::Selector selector_;
};

struct clientConfig {
  std::string Host;
  std::string BearerToken;
  std::string CAData;
  bool Trace = false;
};

base::Result<std::unique_ptr<clientImpl>> createClientFromConfig(const clientConfig& c) {
  apiclient::Options opts;
  opts.Endpoints = {c.Host};
  opts.Auth.BearerToken = c.BearerToken;
  // Data that yields no certificate stops the build here; an empty pool would match no server
  // certificate. With no data at all, opts.TLS is left untouched.
  if (!c.CAData.empty()) {
    http::TLSClientConfig tls;
    auto pool = std::make_shared<http::CertPool>();
    if (!pool->AppendCertsFromPEM(c.CAData)) {
      return base::NewError("unable to load root certificates: no certificate in the CA data");
    }
    tls.RootCAs = std::move(pool);
    opts.TLS = std::move(tls);
  }
  auto api = NewAPIClient(std::move(opts), std::nullopt, c.Trace);
  if (!api) {
    return api.error();
  }
  auto rest = std::make_shared<k8s::RESTClient>(*api, [](const base::Error& err) {
    log::Errorf("Skipping an object that does not decode: %s", err.Message());
  });
  return std::make_unique<clientImpl>(std::move(rest));
}

}  // namespace

// Needs both service variables even when `endpoint` replaces the address they form, because they
// are checked first. The token and the CA file are both required too.
base::Result<std::unique_ptr<clientImpl>> newInClusterClient(const std::string& endpoint,
                                                             bool trace) {
  const std::string host = Env("KUBERNETES_SERVICE_HOST");
  const std::string port = Env("KUBERNETES_SERVICE_PORT");
  std::string dir = Env("KORVANE_K8S_SERVICE_ACCOUNT_DIR");
  if (dir.empty()) {
    dir = std::string(kServiceAccountDir);
  }
  auto fail = [](const base::Error& cause) {
    return base::Errorf("failed to create in-cluster configuration: %s", cause.Message());
  };
  if (host.empty() || port.empty()) {
    return fail(
        base::NewError("unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
                       "KUBERNETES_SERVICE_PORT must be defined"));
  }
  auto token = base::ReadFile(dir + "/token");
  if (!token) {
    return fail(token.error());
  }
  auto ca = base::ReadFile(dir + "/ca.crt");
  if (!ca) {
    return fail(ca.error());
  }
  clientConfig c;
  c.Host = host.find(':') != std::string::npos ? "https://[" + host + "]:" + port
                                               : "https://" + host + ":" + port;
  // Replaces the address alone; the pod's token and CA still apply to it.
  if (!endpoint.empty()) {
    c.Host = endpoint;
  }
  c.BearerToken = std::move(*token);
  c.CAData = std::move(*ca);
  c.Trace = trace;
  return createClientFromConfig(c);
}

base::Result<std::unique_ptr<clientImpl>> newExternalClusterClient(const std::string& endpoint,
                                                                   const std::string& token,
                                                                   const std::string& caFilePath,
                                                                   bool trace) {
  if (endpoint.empty()) {
    return base::NewError("endpoint missing for external cluster client");
  }
  clientConfig c;
  c.Host = endpoint;
  c.BearerToken = token;
  c.Trace = trace;
  if (!caFilePath.empty()) {
    auto ca = base::ReadFile(caFilePath);
    if (!ca) {
      return base::Errorf("failed to read CA file %s: %s", caFilePath, ca.error().Message());
    }
    c.CAData = std::move(*ca);
  }
  return createClientFromConfig(c);
}

// Parses the selector first, so a malformed one is reported ahead of a missing file or endpoint.
// The selector must be on the client before WatchAll, which copies it into the event handler.
base::Result<std::unique_ptr<Client>> newK8sClient(const Provider& p,
                                                   std::string_view labelSelector) {
  auto selector = k8s::Selector::Parse(labelSelector);
  if (!selector) {
    return base::Errorf("invalid ingress label selector: %q", labelSelector);
  }
  log::Infof("ingress label selector is: %q", selector->String());
  std::string withEndpoint =
      p.Endpoint.empty() ? "" : base::Sprintf(" with endpoint %v", p.Endpoint);
  base::Result<std::unique_ptr<clientImpl>> client;
  // Both variables must be non-empty for the in-cluster path, where p.Token and p.CertAuthFilePath
  // go unused. With just one set, the external path is taken and needs p.Endpoint.
  if (!Env("KUBERNETES_SERVICE_HOST").empty() && !Env("KUBERNETES_SERVICE_PORT").empty()) {
    log::Infof("Creating in-cluster Provider client%s", withEndpoint);
    client = newInClusterClient(p.Endpoint, p.Trace);
  } else {
    log::Infof("Creating cluster-external Provider client%s", withEndpoint);
    client = newExternalClusterClient(p.Endpoint, p.Token, p.CertAuthFilePath, p.Trace);
  }
  if (!client) {
    return client.error();
  }
  (*client)->setIngressLabelSelector(std::move(*selector));
  return std::unique_ptr<Client>(std::move(*client));
}

base::Result<base::Chan<k8s::Object>> clientImpl::WatchAll(const Namespaces& namespaces,
                                                           const base::Context& stop) {
  base::Chan<k8s::Object> ev(1);
  Namespaces watched = namespaces;
  // An empty list becomes a single entry, the empty string, so the loops below build one factory
  // under the key "". lookupNamespace relies on that key.
  isNamespaceAll_ = watched.empty();
  if (isNamespaceAll_) {
    watched = Namespaces{std::string()};
  }
  watchedNamespaces_ = watched;
  // The handler keeps its own copy of the selector. Setting another one later would change what
  // GetIngresses returns but not which events are sent.
  auto handler = std::make_shared<resourceEventHandler>(ev, ingressLabelSelector_);
  for (const auto& ns : watched) {
    auto factory = std::make_unique<k8s::InformerFactory>(rest_, ns, resync_, backoff_);
    // Handlers are attached before Start, so no event can come ahead of them.
    for (k8s::Kind kind : {k8s::Kind::Ingress, k8s::Kind::Service, k8s::Kind::Endpoints}) {
      factory->For(kind).AddEventHandler(handler);
    }
    factories_[ns] = std::move(factory);
  }
  // Starting is a loop of its own so that the caches of all namespaces fill side by side; waiting
  // in the same loop would make each namespace wait for the one before.
  for (const auto& ns : watched) {
    factories_[ns]->Start(stop);
  }
  for (const auto& ns : watched) {
    // The result holds the kinds that did not synchronise. An empty one lets the loop pass, and
    // the first entry is enough to end the call.
    for (k8s::Kind kind : factories_[ns]->WaitForCacheSync(stop)) {
      return base::Errorf("timed out waiting for controller caches to sync %s in namespace %q",
                          k8s::KindName(kind), ns);
    }
  }
  // Secrets join after the wait, so a slow or refused Secret listing cannot hold up WatchAll.
  // Until that cache has filled, GetSecret can miss a Secret that exists; waitForSecrets closes
  // the gap.
  for (const auto& ns : watched) {
    factories_[ns]->For(k8s::Kind::Secret).AddEventHandler(handler);
    factories_[ns]->Start(stop);
  }
  return ev;
}

// Names are compared exactly. Before WatchAll the flag is false and the list empty, so the answer
// is false.
bool clientImpl::isWatchedNamespace(std::string_view ns) const {
  return isNamespaceAll_ || std::find(watchedNamespaces_.begin(), watchedNamespaces_.end(), ns) !=
                                watchedNamespaces_.end();
}

// Turns a namespace into its key in factories_: "c" gives "" when all are watched, otherwise "c".
// It does not check that the namespace is watched, so callers pair it with isWatchedNamespace.
std::string clientImpl::lookupNamespace(std::string_view ns) const {
  return isNamespaceAll_ ? std::string() : std::string(ns);
}

// Takes the factories one after another under the same `stop`. Before WatchAll there are none, and
// it returns true at once.
bool clientImpl::waitForSecrets(const base::Context& stop) {
  for (auto& [ns, factory] : factories_) {
    if (!factory->For(k8s::Kind::Secret).WaitForSync(stop)) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> clientImpl::factoryKeys() const {
  std::vector<std::string> keys;
  for (const auto& [k, f] : factories_) {
    keys.push_back(k);
  }
  return keys;
}

// Filters again here because the caches also hold Ingresses the selector leaves out; the handler's
// test only holds back events.
std::vector<std::shared_ptr<const k8s::Ingress>> clientImpl::GetIngresses() {
  std::vector<std::shared_ptr<const k8s::Ingress>> out;
  for (auto& [ns, factory] : factories_) {
    for (const auto& obj : factory->For(k8s::Kind::Ingress).List()) {
      const auto& in = std::get<std::shared_ptr<const k8s::Ingress>>(obj);
      if (ingressLabelSelector_.Matches(in->Meta.Labels)) {
        out.push_back(in);
      }
    }
  }
  return out;
}

// Shared path of the three single-object getters: `kind` picks the cache, `what` only words the
// error. Get receives the real namespace, since the cache under "" spans many. An unwatched
// namespace is an error, a missing object in a watched one a null pointer.
template <class T>
base::Result<std::shared_ptr<const T>> clientImpl::get(k8s::Kind kind, const char* what,
                                                       std::string_view ns, std::string_view name) {
  auto it = factories_.find(lookupNamespace(ns));
  if (!isWatchedNamespace(ns) || it == factories_.end()) {
    return base::Errorf("failed to get %s %s/%s: namespace is not within watched namespaces", what,
                        ns, name);
  }
  return translateNotFoundError<T>(it->second->For(kind).Get(ns, name));
}

base::Result<std::shared_ptr<const k8s::Service>> clientImpl::GetService(std::string_view ns,
                                                                         std::string_view name) {
  return get<k8s::Service>(k8s::Kind::Service, "service", ns, name);
}

base::Result<std::shared_ptr<const k8s::Endpoints>> clientImpl::GetEndpoints(
    std::string_view ns, std::string_view name) {
  return get<k8s::Endpoints>(k8s::Kind::Endpoints, "endpoints", ns, name);
}

base::Result<std::shared_ptr<const k8s::Secret>> clientImpl::GetSecret(std::string_view ns,
                                                                       std::string_view name) {
  return get<k8s::Secret>(k8s::Kind::Secret, "secret", ns, name);
}

// Unlike the getters, treats a missing Ingress as an error, and does not consult the label
// selector.
base::Status clientImpl::UpdateIngressStatus(std::string_view ns, std::string_view name,
                                             std::string_view ip, std::string_view hostname) {
  auto it = factories_.find(lookupNamespace(ns));
  if (!isWatchedNamespace(ns) || it == factories_.end()) {
    return base::Errorf("failed to get ingress %s/%s: namespace is not within watched namespaces",
                        ns, name);
  }
  auto got = it->second->For(k8s::Kind::Ingress).Get(ns, name);
  if (!got) {
    return base::Errorf("failed to get ingress %s/%s: %v", ns, name, got.error().Message());
  }
  const auto& in = std::get<std::shared_ptr<const k8s::Ingress>>(*got);
  const auto& lb = in->Status.Ingress;
  // Compares the first entry alone. When it already holds the address, no write is sent, which
  // also spares the change event a write would bring.
  if (!lb.empty() && lb[0].Hostname == hostname && lb[0].IP == ip) {
    log::Debugf("Skipping status update on ingress %s/%s", in->Meta.Namespace, in->Meta.Name);
    return base::Ok();
  }
  // The cached object is shared and const, so a copy is changed. Its address list is replaced, not
  // extended.
  k8s::Ingress copy = *in;
  copy.Status.Ingress = {{std::string(ip), std::string(hostname)}};
  if (auto st = rest_->UpdateIngressStatus(base::Background(), copy); !st) {
    return base::Errorf("failed to update ingress status %s/%s: %v", ns, name,
                        st.error().Message());
  }
  log::Infof("Updated status on ingress %s/%s", ns, name);
  return base::Ok();
}

// Works out the address and leaves the write to the client. PublishedService wins over IP and
// Hostname when both are given; without IngressEndpoint the call succeeds and does nothing.
base::Status updateIngressStatus(const Provider& p, const k8s::Ingress& ingress, Client& client) {
  if (!p.IngressEndpoint) {
    return base::Ok();
  }
  const auto& ep = *p.IngressEndpoint;
  const auto& ns = ingress.Meta.Namespace;
  const auto& name = ingress.Meta.Name;
  if (!ep.PublishedService.empty()) {
    // Exactly one slash is accepted. "a/pub" splits at 1 into "a" and "pub"; "a/b/c" is refused
    // because the search from 2 finds another slash at 3. The npos test comes first, so slash + 1
    // is computed from a real position.
    size_t slash = ep.PublishedService.find('/');
    if (slash == std::string::npos ||
        ep.PublishedService.find('/', slash + 1) != std::string::npos) {
      return base::Errorf(
          "invalid publishedService format (expected 'namespace/service' format): %s",
          ep.PublishedService);
    }
    auto svc = client.GetService(std::string_view(ep.PublishedService).substr(0, slash),
                                 std::string_view(ep.PublishedService).substr(slash + 1));
    if (!svc) {
      return base::Errorf("cannot get service %s, received error: %s", ep.PublishedService,
                          svc.error().Message());
    }
    // A Service that does not exist arrives as a null pointer in a successful result, so it needs
    // this test besides the one above.
    if (!*svc) {
      return base::Errorf("missing service: %s", ep.PublishedService);
    }
    // A Service without an address yet is no failure: the Ingress keeps its present status. Of
    // several addresses the first is used.
    const auto& lb = (*svc)->Status.Ingress;
    if (lb.empty()) {
      log::Debugf("Skipping updating Ingress %s/%s due to service %s having no status set", ns,
                  name, ep.PublishedService);
      return base::Ok();
    }
    return client.UpdateIngressStatus(ns, name, lb[0].IP, lb[0].Hostname);
  }
  if (!ep.IP.empty() || !ep.Hostname.empty()) {
    return client.UpdateIngressStatus(ns, name, ep.IP, ep.Hostname);
  }
  return base::NewError("publishedService or ip or hostname must be defined");
}

}  // namespace korvane::provider::kubernetes
