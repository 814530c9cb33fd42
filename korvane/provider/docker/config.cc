// The version-2 configuration of the Docker records: the filter, segments, frontend and backend
// grouping, server addresses and names, and the template's function map.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/docker/provider.h"
#include "korvane/provider/docker/view.h"
#include "korvane/provider/label/builders.h"
#include "korvane/provider/label/label.h"
#include "korvane/provider/label/segment.h"
#include "platform/base/fmt.h"
#include "platform/base/hash.h"
#include "platform/base/strconv.h"
#include "platform/base/strings.h"
#include "platform/tmpl/value.h"
#include "platform/tmplreflect/tmplreflect.h"

namespace korvane::provider::docker {

namespace {

using Labels = label::Labels;

// Read by both checkSegmentPort and getPort, so the filter and the server address look at the same
// label.
constexpr std::string_view kPortLabel = "korvane.port";

std::string getBackendName(const dockerData& d) {
  if (d.SegmentName.empty()) {
    return Normalize(label::GetStringValue(d.SegmentLabels, "korvane.backend", getServiceName(d)));
  }
  return Normalize(getServiceName(d) + "-" +
                   label::GetStringValue(d.SegmentLabels, "korvane.backend", d.SegmentName));
}

// The first match wins: an explicit rule label, then the compose names, then the service name
// under the domain. The labels come separately from the record because keepContainer tests each
// segment before a record for it exists. Service "/web" with domain "docker.localhost" gives
// "Host:web.docker.localhost". An empty result means no rule can be formed, and keepContainer
// drops the container on it.
std::string getFrontendRule(const Provider& p, const dockerData& d, const Labels& segmentLabels) {
  if (auto rule = label::GetStringValue(segmentLabels, "korvane.frontend.rule", "");
      !rule.empty()) {
    return rule;
  }
  std::string domain = label::GetStringValue(segmentLabels, "korvane.domain", p.Domain);
  // The dot is added only to a real domain. Otherwise the compose rule would end in a stray dot,
  // "Host:api.shop.", and the emptiness test further down would no longer hold.
  if (!domain.empty()) {
    domain = "." + domain;
  }
  if (hasCompose(d)) {
    return "Host:" +
           getSubDomain(composeLabel(d, kComposeService) + "." + composeLabel(d, kComposeProject)) +
           domain;
  }
  if (!domain.empty()) {
    return "Host:" + getSubDomain(d.ServiceName) + domain;
  }
  return "";
}

// A segment's name is built from the segment and its backend, as in "admin-app-admin", and ignores
// the index. Without a segment the rule is used, and the index keeps two services with the same
// rule apart: "Host:web.d" at index 0 becomes "Host-web-d-0".
std::string getFrontendName(const Provider& p, const dockerData& d, size_t index) {
  if (!d.SegmentName.empty()) {
    return Normalize(d.SegmentName + "-" + getBackendName(d));
  }
  return Normalize(getFrontendRule(p, d, d.SegmentLabels) + "-" + std::to_string(index));
}

// Returns an error when the label is missing or is not an integer, and nullopt when it is usable.
// The error alone does not reject a container; keepContainer weighs it against the exposed ports.
std::optional<base::Error> checkSegmentPort(const Labels& labels, std::string_view segmentName) {
  auto it = labels.find(kPortLabel);
  if (it == labels.end()) {
    return base::Errorf(
        "port label is missing, please use %s as default value or define port label for all "
        "segments ('korvane.<segment_name>.port')",
        kPortLabel);
  }
  if (auto n = base::Atoi(it->second); !n) {
    return base::Errorf("invalid port value %q for the segment %q: %v", it->second, segmentName,
                        n.error());
  }
  return std::nullopt;
}

// Port keys look like "443/tcp". Without a slash, find gives npos and substr takes the whole key.
// A key that does not parse counts as 0 and therefore sorts before the real ports.
int64_t portNumber(const std::string& key) {
  auto n = base::ParseInt(key.substr(0, key.find('/')), 10, 64);
  return n ? *n : 0;
}

struct Binding {
  std::string HostIP;
  std::string HostPort;
};

// Compares the whole key without regard to case, so port "80" matches "80/tcp" but not "8080/tcp".
// A port that is exposed but has no binding is passed over, and of several bindings the first is
// used.
base::Result<Binding> getPortBinding(const dockerData& d) {
  auto port = getPort(d);
  for (const auto& [key, bindings] : d.NetworkSettings.Ports) {
    if ((base::strings::EqualFold(key, port + "/TCP") ||
         base::strings::EqualFold(key, port + "/UDP")) &&
        !bindings.empty()) {
      return Binding{bindings[0].HostIP, bindings[0].HostPort};
    }
  }
  return base::Errorf("unable to find the external IP:Port for the container %q", d.Name);
}

struct IPPort {
  std::string IP;
  std::string Port;
};

base::Result<IPPort> getIPPort(const Provider& p, const dockerData& d, const base::Context& ctx) {
  if (p.UseBindPortIP) {
    auto binding = getPortBinding(d);
    if (!binding) {
      log::Infof("Unable to find a binding for container %q, falling back on its internal IP/Port.",
                 d.Name);
    } else if (binding->HostIP == "0.0.0.0" || binding->HostIP.empty()) {
      log::Infof(
          "Cannot determine the IP address (got %q) for %q's binding, falling back on its "
          "internal IP/Port.",
          binding->HostIP, d.Name);
    } else {
      return IPPort{binding->HostIP, binding->HostPort};
    }
  }
  IPPort ipPort{getIPAddress(p, d, ctx), getPort(d)};
  if (ipPort.IP.empty()) {
    return base::Errorf("unable to find the IP address for the container %q: the server is ignored",
                        d.Name);
  }
  return ipPort;
}

using ServerMap = std::map<std::string, types::Server, std::less<>>;

// Returns nullopt when no record has a usable address, and a map that is returned holds at least
// one server. A record without an address is logged and skipped, so one bad container does not
// cost the others their backend.
std::optional<ServerMap> getServers(const Provider& p, const std::vector<const dockerData*>& list,
                                    const base::Context& ctx) {
  std::optional<ServerMap> servers;
  for (const dockerData* d : list) {
    auto ipPort = getIPPort(p, *d, ctx);
    if (!ipPort) {
      log::Warnf("%s", ipPort.error());
      continue;
    }
    // A colon in the address marks IPv6, which needs brackets to keep its colons apart from the
    // port: "fd00::2" with port 80 becomes "[fd00::2]:80".
    std::string ip =
        ipPort->IP.find(':') != std::string::npos ? "[" + ipPort->IP + "]" : ipPort->IP;
    std::string url = label::GetStringValue(d->SegmentLabels, "korvane.protocol", "http") + "://" +
                      ip + ":" + ipPort->Port;
    // The name depends on the container and the URL. Two segments of one container with the same
    // URL therefore collide, and the first keeps its weight, while two containers with one URL
    // still get separate servers.
    std::string name = Normalize("server-" + d->Name + "-" + base::Md5Hex(url));
    if (!servers) {
      servers.emplace();
    }
    if (servers->contains(name)) {
      log::Debugf("Skipping server %q with the same URL.", name);
      continue;
    }
    (*servers)[name] = types::Server{
        .URL = url, .Weight = label::GetIntValue(d->SegmentLabels, "korvane.weight", 1)};
  }
  return servers;
}

// The labels maps the template gets from the records of one build, by identity: a function
// handed one of them reads the record's own labels instead of a copy.
using LabelIndex = std::unordered_map<const tmpl::Map*, const Labels*>;

// A record as the template sees it.
class DataObject final : public tmpl::Object {
 public:
  // The initializers read d_, not the parameter, because d has already been moved from. This also
  // needs d_ to stay declared before the two label values, as members are initialized in
  // declaration order.
  explicit DataObject(std::shared_ptr<const dockerData> d)
      : d_(std::move(d)), labels_(labels(d_->Labels)), segmentLabels_(labels(d_->SegmentLabels)) {}
  const dockerData& data() const { return *d_; }
  // Registers the addresses of the two stored maps, so Field must hand out these same values; a
  // map rebuilt there would have another address and miss the index. The index owns nothing, so
  // this object has to stay alive while the index is in use.
  void AddTo(LabelIndex& index) const {
    index[&labels_.AsMap()] = &d_->Labels;
    index[&segmentLabels_.AsMap()] = &d_->SegmentLabels;
  }
  std::string TypeName() const override { return "docker.dockerData"; }
  std::vector<std::string> FieldNames() const override {
    return {"ServiceName", "Name", "Labels",        "NetworkSettings",
            "Health",      "Node", "SegmentLabels", "SegmentName"};
  }
  std::optional<tmpl::Value> Field(std::string_view name) const override {
    if (name == "ServiceName") {
      return tmpl::Value(d_->ServiceName);
    }
    if (name == "Name") {
      return tmpl::Value(d_->Name);
    }
    if (name == "Labels") {
      return labels_;
    }
    if (name == "SegmentLabels") {
      return segmentLabels_;
    }
    if (name == "SegmentName") {
      return tmpl::Value(d_->SegmentName);
    }
    if (name == "Health") {
      return tmpl::Value(d_->Health);
    }
    // A missing node is a known field with an empty value. The nullopt at the end of the method is
    // kept for names that are no field at all.
    if (name == "Node") {
      if (!d_->Node) {
        return tmpl::Value();
      }
      return tmpl::Value(tmpl::NewRecord("docker.ContainerNode", {{"ID", d_->Node->ID},
                                                                  {"IP", d_->Node->IP},
                                                                  {"Addr", d_->Node->Addr},
                                                                  {"Name", d_->Node->Name}}));
    }
    if (name == "NetworkSettings") {
      std::map<std::string, tmpl::Value, std::less<>> networks;
      for (const auto& [n, net] : d_->NetworkSettings.Networks) {
        networks[n] =
            tmpl::Value(tmpl::NewRecord("*docker.networkData", {{"Name", net.Name},
                                                                {"Addr", net.Addr},
                                                                {"Port", net.Port},
                                                                {"Protocol", net.Protocol},
                                                                {"ID", net.ID}}));
      }
      return tmpl::Value(tmpl::NewRecord("docker.networkSettings",
                                         {{"NetworkMode", d_->NetworkSettings.NetworkMode},
                                          {"Networks", tmpl::NewMap(std::move(networks))}}));
    }
    return std::nullopt;
  }

 private:
  static tmpl::Value labels(const std::map<std::string, std::string, std::less<>>& m) {
    return tmpl::NewStringMap(std::map<std::string, std::string>(m.begin(), m.end()));
  }
  std::shared_ptr<const dockerData> d_;
  // Built once: the template reads them for every section of a frontend or backend.
  tmpl::Value labels_;
  tmpl::Value segmentLabels_;
};

}  // namespace

// DataObject is local to this file, so this function and recordOf are the way for code outside it
// to wrap a record and get it back.
tmpl::Value recordValue(std::shared_ptr<const dockerData> d) {
  return tmpl::Value(std::make_shared<DataObject>(std::move(d)));
}

// The pointer leads into the record held by the DataObject, so it is good only as long as some
// value keeps that object alive.
base::Result<const dockerData*> recordOf(const tmpl::Value& v) {
  if (v.IsObject()) {
    if (const auto* o = dynamic_cast<const DataObject*>(&v.AsObject())) {
      return &o->data();
    }
  }
  return tmpl::convert::WrongType(v, "docker.dockerData");
}

namespace {

// Either borrows a record's labels through ref or holds its own copy. The choice is made in get()
// on each call: a stored pointer to owned would dangle once the view is moved or copied.
struct LabelsView {
  const Labels* ref = nullptr;
  Labels owned;
  const Labels& get() const { return ref ? *ref : owned; }
};

// A map built inside the template is not in the index and is copied, keeping only its string
// items. The end hint makes each insertion cheap when the items come in ascending key order; in
// another order the result is the same, only slower.
base::Result<LabelsView> viewOf(const LabelIndex& index, const tmpl::Value& v) {
  if (!v.IsMap()) {
    return tmpl::convert::WrongType(v, "map[string]string");
  }
  LabelsView view;
  if (auto it = index.find(&v.AsMap()); it != index.end()) {
    view.ref = it->second;
    return view;
  }
  for (const auto& [k, item] : v.AsMap().items) {
    if (item.IsString()) {
      view.owned.emplace_hint(view.owned.end(), k, item.Str());
    }
  }
  return view;
}

using IndexPtr = std::shared_ptr<const LabelIndex>;

// A template function of one labels map.
template <class F>
tmpl::Function labelFunc(IndexPtr index, F f) {
  return tmpl::Func([index, f](tmpl::Value v) -> base::Result<tmpl::Value> {
    auto view = viewOf(*index, v);
    if (!view) {
      return view.error();
    }
    return tmpl::Value(f(view->get()));
  });
}

// Turns an absent section into an empty Value, so that a template can test for it, and hands a
// present one over to the value that owns it.
template <class T>
tmpl::Value optionalValue(std::optional<T> v) {
  if (!v) {
    return tmpl::Value();
  }
  return tmplreflect::Own(std::move(*v));
}

// A label builder as a template function over a labels map.
template <class F>
tmpl::Function onLabels(IndexPtr index, F f) {
  return labelFunc(std::move(index), [f](const Labels& l) { return optionalValue(f(l)); });
}

// The functions share the index by pointer, so buildConfiguration can create them first and fill
// the index afterwards, as long as that happens before rendering. The provider is captured by
// reference and must outlive the returned map; the context is captured by value.
tmpl::FuncMap funcMap(const Provider& p, const base::Context& ctx, const IndexPtr& index) {
  using tmpl::Func;
  using tmpl::Value;
  tmpl::FuncMap m;
  m["getLabelValue"] =
      Func([index](Value labels, std::string key, std::string defaultValue) -> base::Result<Value> {
        auto view = viewOf(*index, labels);
        if (!view) {
          return view.error();
        }
        return Value(label::GetStringValue(view->get(), key, defaultValue));
      });
  m["getSubDomain"] = Func([](std::string name) { return getSubDomain(name); });
  // Reads the container's own labels and not the segment's, so all segments of a container get the
  // same answer.
  m["isBackendLBSwarm"] = Func([](Value v) -> base::Result<Value> {
    auto d = recordOf(v);
    if (!d) {
      return d.error();
    }
    return Value(label::GetBoolValue((*d)->Labels, "korvane.backend.loadbalancer.swarm", false));
  });
  auto domain = label::GetFuncString("korvane.domain", p.Domain);
  m["getDomain"] = labelFunc(index, domain);
  // Goes through getIPPort, so a usable port binding counts here too. A missing address is logged
  // and becomes an empty string, because an error would abort the whole rendering.
  m["getIPAddress"] = Func([&p, ctx](Value v) -> base::Result<Value> {
    auto d = recordOf(v);
    if (!d) {
      return d.error();
    }
    auto ipPort = getIPPort(p, **d, ctx);
    if (!ipPort) {
      log::Warnf("%s", ipPort.error());
      return Value("");
    }
    return Value(ipPort->IP);
  });
  // One item that is not a record fails the call, whereas a record without an address is merely
  // left out by getServers. If none is left, the template gets an empty Value.
  m["getServers"] = Func([&p, ctx](Value v) -> base::Result<Value> {
    if (!v.IsList()) {
      return tmpl::convert::WrongType(v, "[]docker.dockerData");
    }
    std::vector<const dockerData*> list;
    for (const auto& item : v.AsList()) {
      auto d = recordOf(item);
      if (!d) {
        return d.error();
      }
      list.push_back(*d);
    }
    auto servers = getServers(p, list, ctx);
    if (!servers) {
      return Value();
    }
    reflect::Map<types::Server> out;
    for (auto& [name, server] : *servers) {
      out[name] = server;
    }
    return tmplreflect::Own(std::move(out));
  });
  m["getMaxConn"] = onLabels(index, label::GetMaxConn);
  m["getHealthCheck"] = onLabels(index, label::GetHealthCheck);
  m["getBuffering"] = onLabels(index, label::GetBuffering);
  m["getResponseForwarding"] = onLabels(index, label::GetResponseForwarding);
  m["getCircuitBreaker"] = onLabels(index, label::GetCircuitBreaker);
  m["getLoadBalancer"] = onLabels(index, label::GetLoadBalancer);
  m["getBackendName"] = Func([](Value v) -> base::Result<Value> {
    auto d = recordOf(v);
    if (!d) {
      return d.error();
    }
    return Value(getBackendName(**d));
  });
  auto priority = label::GetFuncInt("korvane.frontend.priority", 0);
  m["getPriority"] = labelFunc(index, priority);
  auto passHost = label::GetFuncBool("korvane.frontend.passHostHeader", true);
  m["getPassHostHeader"] = labelFunc(index, passHost);
  auto passTLS = label::GetFuncBool("korvane.frontend.passTLSCert", false);
  m["getPassTLSCert"] = labelFunc(index, passTLS);
  m["getPassTLSClientCert"] = onLabels(index, label::GetTLSClientCert);
  auto entryPoints = label::GetFuncSliceString("korvane.frontend.entryPoints");
  m["getEntryPoints"] = labelFunc(index, [entryPoints](const Labels& l) {
    auto list = entryPoints(l);
    return std::vector<std::string>(list.begin(), list.end());
  });
  auto basicAuth = label::GetFuncSliceString("korvane.frontend.auth.basic");
  m["getBasicAuth"] = labelFunc(index, [basicAuth](const Labels& l) {
    auto list = basicAuth(l);
    return std::vector<std::string>(list.begin(), list.end());
  });
  m["getAuth"] = onLabels(index, label::GetAuth);
  // Takes the record and the labels as two arguments, like getFrontendRule itself, so the rule
  // label and the domain are looked up in the map the template passes.
  m["getFrontendRule"] = Func([&p, index](Value v, Value l) -> base::Result<Value> {
    auto d = recordOf(v);
    if (!d) {
      return d.error();
    }
    auto view = viewOf(*index, l);
    if (!view) {
      return view.error();
    }
    return Value(getFrontendRule(p, **d, view->get()));
  });
  m["getRedirect"] = onLabels(index, label::GetRedirect);
  // The builder returns a plain map rather than an optional, so emptiness is tested here to give
  // the template the same empty Value as the other sections.
  m["getErrorPages"] = labelFunc(index, [](const Labels& l) -> Value {
    auto pages = label::GetErrorPages(l);
    if (pages.empty()) {
      return Value();
    }
    return tmplreflect::Own(std::move(pages));
  });
  m["getRateLimit"] = onLabels(index, label::GetRateLimit);
  m["getHeaders"] = onLabels(index, label::GetHeaders);
  m["getWhiteList"] = onLabels(index, label::GetWhiteList);
  return m;
}

}  // namespace

// Drops one leading slash, then turns the remaining slashes and underscores into dashes:
// "/my_app/web" becomes "my-app-web". Dots are kept, so a compose name such as "api.shop" still
// has two labels.
std::string getSubDomain(std::string_view name) {
  if (name.starts_with('/')) {
    name.remove_prefix(1);
  }
  std::string out(name);
  std::replace(out.begin(), out.end(), '/', '-');
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The port label wins and is returned as written. Otherwise the lowest port by number is taken:
// from "8080/tcp", "443/tcp" and "9000/udp" the result is "443". On equal numbers the first one
// visited stays, and with no ports at all the result is empty.
std::string getPort(const dockerData& d) {
  if (auto port = label::GetStringValue(d.SegmentLabels, kPortLabel, ""); !port.empty()) {
    return port;
  }
  const std::string* lowest = nullptr;
  for (const auto& [key, bindings] : d.NetworkSettings.Ports) {
    if (!lowest || portNumber(key) < portNumber(*lowest)) {
      lowest = &key;
    }
  }
  return lowest ? lowest->substr(0, lowest->find('/')) : std::string();
}

// A missing label and an empty one both give an empty string, which hasCompose relies on.
std::string composeLabel(const dockerData& d, std::string_view key) {
  auto it = d.Labels.find(key);
  return it == d.Labels.end() ? std::string() : it->second;
}

bool hasCompose(const dockerData& d) {
  return !composeLabel(d, kComposeService).empty() && !composeLabel(d, kComposeProject).empty();
}

// Replicas of one compose service get the same name, "api_shop" for service "api" in project
// "shop", and this is what gathers them into one backend.
std::string getServiceName(const dockerData& d) {
  if (hasCompose(d)) {
    return composeLabel(d, kComposeService) + "_" + composeLabel(d, kComposeProject);
  }
  return d.ServiceName;
}

// Has three outcomes that the caller must keep apart: an address, an empty string when the lookup
// of another container failed, and nullopt when neither the chosen network nor the mode decides.
// Only nullopt lets getIPAddress fall back to the first network.
std::optional<std::string> networkModeAddress(const Provider& p, const dockerData& d,
                                              const base::Context& ctx) {
  // The container's label overrides the provider's network. If the named network is not found, the
  // code goes on to the network mode, so a host-mode container still gets its host address.
  std::string network = label::GetStringValue(d.Labels, "korvane.docker.network", p.Network);
  if (!network.empty() && !d.NetworkSettings.Networks.empty()) {
    if (auto it = d.NetworkSettings.Networks.find(network);
        it != d.NetworkSettings.Networks.end()) {
      return it->second.Addr;
    }
    log::Warnf(
        "Could not find network named '%s' for container '%s'! Maybe you're missing the project's "
        "prefix in the label? Defaulting to first available network.",
        network, d.Name);
  }
  const auto& mode = d.NetworkSettings.NetworkMode;
  if (mode == "host") {
    if (d.Node && !d.Node->IP.empty()) {
      return d.Node->IP;
    }
    return "127.0.0.1";
  }
  if (mode.starts_with("container:")) {
    // This container uses another one's network, so the address must come from the engine:
    // "container:abc" leads to an inspection of "abc".
    std::string other = mode.substr(std::string_view("container:").size());
    auto client = createClient(p);
    if (!client) {
      log::Warnf("Unable to get IP address for container %s, error: %s", d.Name, client.error());
      return "";
    }
    // Bounded, unlike the listing: a stalled engine must not stall the whole build.
    auto [inspectCtx, cancel] = base::WithTimeout(ctx, kInspectTimeout);
    auto container = (*client)->ContainerInspect(inspectCtx, other);
    // Releases the timeout as soon as the call has returned, ahead of both ways out below.
    cancel();
    if (!container) {
      log::Warnf(
          "Unable to get IP address for container %s : Failed to inspect container ID %s, "
          "error: %s",
          d.Name, other, container.error());
      return "";
    }
    // Resolves the other container by the same rules, including a further "container:" mode. It
    // passes ctx because inspectCtx has been cancelled by now.
    return getIPAddress(p, parseContainer(*container), ctx);
  }
  return std::nullopt;
}

std::string getIPAddress(const Provider& p, const dockerData& d, const base::Context& ctx) {
  if (auto address = networkModeAddress(p, d, ctx)) {
    return *address;
  }
  if (!d.NetworkSettings.Networks.empty()) {
    return d.NetworkSettings.Networks.begin()->second.Addr;
  }
  log::Warnf("Unable to find the IP address for the container %q.", d.Name);
  return "";
}

namespace {

// Takes the segments as an argument so that buildConfiguration can split the labels once and use
// them for both the filter and the records. One segment without a rule drops the whole container,
// not just that segment.
bool keepContainer(const Provider& p, const dockerData& d,
                   const label::SegmentProperties& segments) {
  if (!label::GetBoolValue(d.Labels, "korvane.enable", p.ExposedByDefault)) {
    log::Debugf("Filtering disabled container %s", d.Name);
    return false;
  }
  std::optional<base::Error> portErr;
  for (const auto& [segmentName, labels] : segments) {
    portErr = checkSegmentPort(labels, segmentName);
    if (getFrontendRule(p, d, labels).empty()) {
      log::Debugf("Filtering container with empty frontend rule %s %s", d.Name, segmentName);
      return false;
    }
  }
  // An exposed port makes the label optional, since getPort can pick the lowest one. With no
  // ports, a container labelled "8080" passes, while one without the label or with "http" is
  // dropped.
  if (d.NetworkSettings.Ports.empty() && portErr) {
    log::Debugf("Filtering container without port, %s: %v", d.Name, *portErr);
    return false;
  }
  auto tags = label::SplitAndTrimString(label::GetStringValue(d.Labels, "korvane.tags", ""), ",");
  // The decision rests on ok alone; failing may be null and serves only the log line.
  if (auto [ok, failing] = p.MatchConstraints(tags); !ok) {
    if (failing) {
      log::Debugf("Container %s pruned by %q constraint", d.Name,
                  failing->Key + (failing->MustMatch ? "==" : "!=") + failing->Regex);
    }
    return false;
  }
  // An empty Health passes, as the container reports no state. Any state other than "healthy",
  // such as "starting", keeps it out.
  if (!d.Health.empty() && d.Health != "healthy") {
    log::Debugf("Filtering unhealthy or starting container %s", d.Name);
    return false;
  }
  return true;
}

}  // namespace

bool containerFilter(const Provider& p, const dockerData& d) {
  return keepContainer(p, d, label::ExtractKorvaneLabels(d.Labels));
}

// Each kept container becomes one record per segment. A record always joins its backend's server
// list, but only the first record of a service key opens a frontend. The result is null when
// rendering fails, which callers must tell apart from a configuration with no entries.
std::shared_ptr<types::Configuration> buildConfiguration(const Provider& p,
                                                         const std::vector<dockerData>& containers,
                                                         const base::Context& ctx) {
  if (p.TemplateVersion == 1) {
    return buildConfigurationV1(p, containers, ctx);
  }
  auto labelIndex = std::make_shared<LabelIndex>();
  auto funcs = funcMap(p, ctx, labelIndex);
  tmpl::List kept;
  std::map<std::string, tmpl::List, std::less<>> frontends;
  std::map<std::string, tmpl::List, std::less<>> servers;
  std::set<std::string, std::less<>> serviceKeys;
  size_t index = 0;
  for (const auto& container : containers) {
    auto segments = label::ExtractKorvaneLabels(container.Labels);
    if (!keepContainer(p, container, segments)) {
      continue;
    }
    // The container is copied to the heap because the index and the template values point into the
    // record until rendering is over.
    auto record = std::make_shared<DataObject>(std::make_shared<dockerData>(container));
    // Has to come before the move on the next line, which leaves record empty.
    record->AddTo(*labelIndex);
    kept.push_back(tmpl::Value(std::move(record)));
    for (auto& [segmentName, labels] : segments) {
      auto segment = std::make_shared<dockerData>(container);
      segment->SegmentName = segmentName;
      segment->SegmentLabels = std::move(labels);
      // Two containers of compose service "api" in project "shop" share the key "api_shop", so
      // they give one frontend and two servers. The segment name is part of the key, so each
      // segment can have its own frontend.
      std::string serviceKey =
          (p.SwarmMode ? container.ServiceName : getServiceName(container)) + segmentName;
      auto object = std::make_shared<DataObject>(segment);
      object->AddTo(*labelIndex);
      tmpl::Value value(std::move(object));
      if (!serviceKeys.contains(serviceKey)) {
        frontends[getFrontendName(p, *segment, index)].push_back(value);
        // An empty key is not remembered; otherwise the first record without a service name would
        // suppress the frontends of all later ones.
        if (!serviceKey.empty()) {
          serviceKeys.insert(serviceKey);
        }
      }
      // Runs for every segment, also when the frontend exists already. The value is moved here, so
      // the copy for the frontend has to be made earlier.
      servers[getBackendName(*segment)].push_back(std::move(value));
    }
    // Reached only for kept containers, so filtered ones leave no gaps in the frontend names. All
    // segments of one container see the same index.
    ++index;
  }
  auto data = tmpl::NewRecord("docker.dockerData", {{"Containers", tmpl::Value(std::move(kept))},
                                                    {"Frontends", listsValue(std::move(frontends))},
                                                    {"Servers", listsValue(std::move(servers))},
                                                    {"Domain", p.Domain}});
  return render(p, "templates/docker.tmpl", funcs, tmpl::Value(data));
}

tmpl::Value listsValue(std::map<std::string, tmpl::List, std::less<>> lists) {
  std::map<std::string, tmpl::Value, std::less<>> values;
  for (auto& [name, list] : lists) {
    values[name] = tmpl::Value(std::move(list));
  }
  return tmpl::NewMap(std::move(values));
}

// A template or parse error is logged and turned into null, so a broken document yields no
// configuration rather than a partial one.
std::shared_ptr<types::Configuration> render(const Provider& p, std::string_view defaultTemplate,
                                             const tmpl::FuncMap& funcs, const tmpl::Value& data) {
  auto configuration = GetConfiguration(p, defaultTemplate, funcs, data);
  if (!configuration) {
    log::Errorf("%s", configuration.error());
    return nullptr;
  }
  return std::make_shared<types::Configuration>(std::move(*configuration));
}

}  // namespace korvane::provider::docker
