// korvane-probe k8s: the Kubernetes provider's cluster side alone, on the settings of its
// section: one cache read, the wake-ups of the watch, or one Ingress status update.
#include <nlohmann/json.hpp>
#include <ostream>

#include "korvane/provider/kubernetes/client.h"
#include "test/providerprobe/probe.h"

namespace test::providerprobe {
namespace {

namespace kp = korvane::provider::kubernetes;
namespace k8s = ::kubernetes;

// One object as a line; a Secret shows its data keys only, never the values.
std::string ObjectLine(const k8s::Object& obj) {
  // The JSON type used here sorts its keys, so the printed order is alphabetical and not the order
  // written below.
  const auto& meta = k8s::MetaOf(obj);
  nlohmann::json j = {{"kind", k8s::KindOf(obj)},
                      {"namespace", meta.Namespace},
                      {"name", meta.Name},
                      {"resourceVersion", meta.ResourceVersion}};
  // get_if yields null for the other object kinds, which are therefore printed without "dataKeys".
  if (const auto* s = std::get_if<std::shared_ptr<const k8s::Secret>>(&obj)) {
    j["dataKeys"] = nlohmann::json::array();
    for (const auto& [k, v] : (*s)->Data) {
      j["dataKeys"].push_back(k);
    }
  }
  return j.dump();
}

// Accepts exactly one slash: "a/web" gives "a" and "web", while "web" and "a/b/c" are refused and
// leave both outputs untouched.
bool SplitName(const std::string& text, std::string& ns, std::string& name) {
  size_t slash = text.find('/');
  if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) {
    return false;
  }
  ns = text.substr(0, slash);
  name = text.substr(slash + 1);
  return true;
}

}  // namespace

// Parses the options, opens a client from the Kubernetes section, starts its watch and then
// carries out the one chosen mode. Returns 2 for a usage error, 1 for a failure and 0 otherwise.
// Parsing starts at index 1 because args[0] is the command word.
int K8sMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto usage = [&] {
    err << "usage: korvane-probe k8s --settings S.toml [--set flag=value]... "
           "(--get KIND NS/NAME | --watch [--events N] [--timeout S] | "
           "--update-status NS/NAME --ip IP [--hostname H])\n";
    return 2;
  };
  std::string settings, mode, kind, target, ip, hostname;
  std::vector<std::string> sets;
  int events = 1;
  double timeout = 30;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasValue = i + 1 < args.size();
    if (a == "--settings" && hasValue) {
      settings = args[++i];
    } else if (a == "--set" && hasValue) {
      sets.push_back(args[++i]);
    } else if (a == "--get" && i + 2 < args.size()) {
      mode = "get";
      kind = args[++i];
      target = args[++i];
    } else if (a == "--watch") {
      mode = "watch";
    } else if (a == "--events" && hasValue) {
      events = std::atoi(args[++i].c_str());
    } else if (a == "--timeout" && hasValue) {
      timeout = std::atof(args[++i].c_str());
    } else if (a == "--update-status" && hasValue) {
      mode = "status";
      target = args[++i];
    } else if (a == "--ip" && hasValue) {
      ip = args[++i];
    } else if (a == "--hostname" && hasValue) {
      hostname = args[++i];
    } else {
      return usage();
    }
  }
  std::string ns, name;
  // The watch mode has no target, so the short-circuit skips SplitName for it and leaves `ns` and
  // `name` empty.
  if (settings.empty() || mode.empty() || (mode != "watch" && !SplitName(target, ns, name))) {
    return usage();
  }
  auto fail = [&](const base::Error& e) {
    err << "korvane-probe: " << e.Message() << "\n";
    return 1;
  };
  auto config = LoadSettings(settings, sets);
  if (!config) {
    return fail(config.error());
  }
  if (!config->Kubernetes) {
    return fail(base::NewError("the settings have no kubernetes section"));
  }
  const kp::Provider& p = *config->Kubernetes;
  auto client = kp::newK8sClient(p, p.LabelSelector);
  if (!client) {
    return fail(client.error());
  }
  // One time limit covers the whole operation, 30 seconds unless --timeout is given. Returns after
  // this point call `cancel` first to end the watch.
  auto [stop, cancel] = base::WithTimeout(
      base::Background(),
      std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(timeout)));
  // Started in all modes, not just for --watch, since --get reads from the cache this client
  // keeps.
  auto ch = (*client)->WatchAll(p.Namespaces, stop);
  if (!ch) {
    cancel();
    return fail(ch.error());
  }
  int status = 0;
  if (mode == "watch") {
    int got = 0;
    while (got < events) {
      // Waits in short slices so that the end of `stop` is noticed within about 50 ms. The time
      // limit is checked only when no event came, so events already queued are still printed after
      // it passes.
      auto ev = ch->RecvFor(std::chrono::milliseconds(50));
      if (ev) {
        out << ObjectLine(*ev) << "\n" << std::flush;
        ++got;
      } else if (stop.Ended()) {
        // Leaves the loop instead of returning, so that the shared cancel below still runs.
        status = fail(base::Errorf("%d of %d events before the time-out", got, events));
        break;
      }
    }
  } else if (mode == "status") {
    if (auto st = (*client)->UpdateIngressStatus(ns, name, ip, hostname); !st) {
      status = fail(st.error());
    } else {
      out << "ok\n";
    }
  } else {
    // `got` has three outcomes: an error, an empty optional for "not found", or the object. `take`
    // converts each typed lookup into that form, so the reporting at the end is the same for all
    // kinds.
    base::Result<std::optional<k8s::Object>> got = std::optional<k8s::Object>();
    auto take = [&](auto r) -> base::Result<std::optional<k8s::Object>> {
      if (!r) {
        return r.error();
      }
      if (!*r) {
        return std::optional<k8s::Object>();
      }
      return std::optional<k8s::Object>(k8s::Object(*r));
    };
    if (kind == "ingress") {
      got = std::optional<k8s::Object>();
      // Ingresses come as a list, so the wanted one is searched for by namespace and name; no
      // match leaves `got` empty.
      for (const auto& in : (*client)->GetIngresses()) {
        if (in->Meta.Namespace == ns && in->Meta.Name == name) {
          got = std::optional<k8s::Object>(k8s::Object(in));
        }
      }
    } else if (kind == "service") {
      got = take((*client)->GetService(ns, name));
    } else if (kind == "endpoints") {
      got = take((*client)->GetEndpoints(ns, name));
    } else if (kind == "secret") {
      // The wait is a method of the concrete client and not of the interface, hence the cast. It
      // precedes GetSecret so that the lookup does not run ahead of the secrets' arrival.
      if (auto* impl = dynamic_cast<kp::clientImpl*>(client->get())) {
        impl->waitForSecrets(stop);
      }
      got = take((*client)->GetSecret(ns, name));
    } else {
      // An unknown kind is found out only here, with the watch already running, so it must be
      // cancelled before this early return.
      cancel();
      return usage();
    }
    if (!got) {
      status = fail(got.error());
    } else if (!*got) {
      status = fail(base::Errorf("%s %s/%s not found", kind, ns, name));
    } else {
      out << ObjectLine(**got) << "\n";
    }
  }
  cancel();
  return status;
}

}  // namespace test::providerprobe
