/*
 * Turns single Docker Engine calls into the operations cluster code needs: lookups by name, waits
 * that poll until the daemon's state has settled, and removals by filter. A Client comes from
 * NewClient, which hands one out just when the daemon reports cluster control; its methods are
 * const and share the Docker client and the options. Waiting goes through Poll, except in
 * RemoveNetwork, which backs off exponentially. Failures travel back as Result or Status values.
 * The free functions need no daemon: they read a mounted secret, parse cgroup text and pick an
 * endpoint from an inspected container.
 */
#include "pkg/api/platform/swarm/swarm.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "korvane/safe/routine.h"
#include "platform/base/backoff.h"
#include "platform/base/fmt.h"

namespace quorvessa::platform::swarm {

// A const object at namespace scope has internal linkage unless it was declared extern before. The
// header's extern declarations are what let other source files link to these five, so the include
// must stay above them.
const base::Error ErrNotSwarmManager("remote node is not a swarm manager");
const base::Error ErrNetworkNotFound("network not found");
const base::Error ErrNetworkNotUnique("network not unique");
const base::Error ErrServiceNotFound("service not found");
const base::Error ErrMultipleServices("multiple services returned for given name");

namespace {

// Longest cgroup line that is searched: 65536 bytes still pass, one more makes the parse fail.
constexpr size_t kMaxLine = 64 * 1024;

// The polling shape: `check` once per tick until it is done or fails; the context's end gives
// its error.
template <class T>
base::Result<T> Poll(const base::Context& ctx, base::Duration tick,
                     const std::function<base::Result<std::optional<T>>()>& check) {
  // The wait comes before the check, so even a condition that already holds costs one tick, a
  // second with the default options. When the context ends during a wait, its error is returned
  // without another check.
  while (true) {
    if (ctx.WaitFor(tick)) {
      return *ctx.Err();
    }
    // Three outcomes: an error ends the polling at once and is not retried, a value is moved out
    // to the caller, and an empty optional means "not yet" and leads to the next tick.
    auto r = check();
    if (!r) {
      return r.error();
    }
    if (r->has_value()) {
      return std::move(**r);
    }
  }
}

::docker::Filters ByName(const std::string& name) { return {{"name", {name}}}; }

}  // namespace

// Info runs under the background context, so no deadline of the caller bounds this first call.
base::Result<Client> Client::NewClient(::docker::ClientPtr docker, Options options) {
  auto info = docker->Info(base::Background());
  if (!info) {
    return base::Errorf("failed to collect docker daemon info %v", info.error());
  }
  // The test is on control, not on membership: a worker in an active swarm is refused just like a
  // daemon outside any swarm.
  if (!info->Swarm.ControlAvailable) {
    return ErrNotSwarmManager;
  }
  return Client(std::move(docker), std::move(options));
}

// Works on views into `text` and copies just the ID it returns. For
// "1:name=systemd:/system.slice/docker-abc.scope" the last path element is "docker-abc.scope",
// which loses its prefix and suffix and becomes "abc"; "12:pids:/docker/abc" gives "abc" with
// nothing to strip.
base::Result<std::string> ContainerIDFromCgroup(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Checked line by line as the search goes, so an overlong line after the matching one has no
    // effect.
    if (line.size() > kMaxLine) {
      return base::NewError("unable to read cgroup file: bufio.Scanner: token too long");
    }
    // Two slashes are needed because a line such as "1:name=systemd:/docker" mentions docker but
    // carries no ID; its last element would be the word "docker".
    if (std::count(line.begin(), line.end(), '/') >= 2 &&
        line.find("docker") != std::string_view::npos) {
      std::string_view id = line.substr(line.rfind('/') + 1);
      if (id.starts_with("docker-")) {
        id.remove_prefix(7);
      }
      if (id.ends_with(".scope")) {
        id.remove_suffix(6);
      }
      return std::string(id);
    }
    // With no newline left, substr(0, npos) has already taken the whole rest, so an unterminated
    // last line was examined before the loop ends here.
    if (nl == std::string_view::npos) {
      break;
    }
    text.remove_prefix(nl + 1);
  }
  return base::NewError("unable to extract the container ID from cgroup");
}

base::Result<std::string> GetSecretValueByName(std::string_view name, const std::string& dir) {
  // The name must stay a single element below `dir`: an empty name or "." would open `dir` itself,
  // ".." its parent, and a "/" could lead anywhere. The check comes before the path is built and
  // opened.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return base::Errorf("invalid secret name %q", name);
  }
  std::string path = dir + "/" + std::string(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::ErrnoError(errno, "open " + path);
  }
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt read before it has transferred a byte; nothing is lost by asking
    // again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // close may overwrite errno, so the cause of the failed read is saved first.
      int err = errno;
      ::close(fd);
      return base::ErrnoError(err, "read " + path);
    }
    // Zero bytes mean end of file. A short read does not, which is why the loop goes on after each
    // one; a file larger than the 8192-byte buffer takes several passes.
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Result<::docker::EndpointSettings> ContainerEndpointOnNetwork(
    const ::docker::ContainerJSON& container, const std::string& network) {
  // NetworkSettings is a pointer that can be null, as in a default-constructed ContainerJSON, so
  // it is tested before Networks is searched. That search is by exact key, unlike the daemon's
  // name filters.
  if (!container.NetworkSettings) {
    return base::NewError("container has no network settings");
  }
  auto it = container.NetworkSettings->Networks.find(network);
  if (it == container.NetworkSettings->Networks.end()) {
    return base::Errorf("container %q has no endpoint on network %q", container.ID, network);
  }
  return it->second;
}

// Finds out who we are in two steps: the kernel's cgroup text gives the container ID, then the
// daemon is asked about that ID. It can succeed only if the connected daemon knows this container.
base::Result<::docker::ContainerJSON> Client::InspectLocalContainer(
    const base::Context& ctx) const {
  std::ifstream in(options_.CgroupFile, std::ios::binary);
  if (!in) {
    return base::Errorf("unable to open cgroup file: %v",
                        base::ErrnoError(errno, "open " + options_.CgroupFile));
  }
  // Files under /proc report a size of zero, so the text is streamed to its end instead of being
  // sized first.
  std::stringstream ss;
  ss << in.rdbuf();
  auto id = ContainerIDFromCgroup(ss.str());
  if (!id) {
    return id.error();
  }
  return docker_->ContainerInspect(ctx, *id);
}

// Asks the daemon afresh on each call, so the answer reflects the swarm now and not at the time of
// NewClient.
base::Result<::docker::SwarmInfo> Client::GetClusterInfo(const base::Context& ctx) const {
  auto info = docker_->Info(ctx);
  if (!info) {
    return info.error();
  }
  return info->Swarm;
}

base::Result<std::string> Client::CreateConfig(const base::Context& ctx, const std::string& name,
                                               std::string data) const {
  return docker_->ConfigCreate(ctx, {.Name = name, .Data = std::move(data)});
}

base::Result<std::vector<::docker::Config>> Client::ListConfigs(const base::Context& ctx,
                                                                const ::docker::Filters& f) const {
  return docker_->ConfigList(ctx, f);
}

base::Result<::docker::Config> Client::GetConfig(const base::Context& ctx,
                                                 const std::string& name) const {
  auto list = ListConfigs(ctx, ByName(name));
  if (!list) {
    return list.error();
  }
  // Absence is an error here, whereas ListConfigs reports it as an empty list. The check also
  // keeps front() below valid.
  if (list->empty()) {
    return base::Errorf("config %q not found", name);
  }
  return std::move(list->front());
}

// Removal goes by ID, so the name is resolved through GetConfig first; when that finds nothing,
// its error is passed on and no removal is sent.
base::Status Client::DeleteConfig(const base::Context& ctx, const std::string& name) const {
  auto c = GetConfig(ctx, name);
  if (!c) {
    return c.error();
  }
  return docker_->ConfigRemove(ctx, c->ID);
}

base::Result<std::string> Client::CreateSecret(const base::Context& ctx, const std::string& name,
                                               std::string data) const {
  return docker_->SecretCreate(ctx, {.Name = name, .Data = std::move(data)});
}

base::Result<std::vector<::docker::Secret>> Client::ListSecrets(const base::Context& ctx,
                                                                const ::docker::Filters& f) const {
  return docker_->SecretList(ctx, f);
}

// Looks once and reports a missing secret at once; WaitForSecret is the variant that treats an
// empty list as "not yet".
base::Result<::docker::Secret> Client::GetSecret(const base::Context& ctx,
                                                 const std::string& name) const {
  auto list = ListSecrets(ctx, ByName(name));
  if (!list) {
    return list.error();
  }
  if (list->empty()) {
    return base::Errorf("secret %q not found", name);
  }
  return std::move(list->front());
}

// Not atomic: the first failed removal stops the loop and the secrets before it stay removed.
// Calling again lists afresh and so continues with what is left. A filter that matches nothing
// succeeds.
base::Status Client::RemoveSecrets(const base::Context& ctx, const ::docker::Filters& f) const {
  auto list = ListSecrets(ctx, f);
  if (!list) {
    return list.error();
  }
  for (const auto& s : *list) {
    if (auto st = docker_->SecretRemove(ctx, s.ID); !st) {
      return st;
    }
  }
  return base::Ok();
}

// Just the caller's context bounds this wait, since no option limits it; a context without a
// deadline or cancel can wait forever. A failing list call ends it early.
base::Result<::docker::Secret> Client::WaitForSecret(const base::Context& ctx,
                                                     const std::string& name) const {
  return Poll<::docker::Secret>(ctx, options_.Tick,
                                [&]() -> base::Result<std::optional<::docker::Secret>> {
                                  auto list = ListSecrets(ctx, ByName(name));
                                  if (!list) {
                                    return list.error();
                                  }
                                  if (list->empty()) {
                                    return std::optional<::docker::Secret>();
                                  }
                                  return std::optional(std::move(list->front()));
                                });
}

// Follows RemoveSecrets: one removal per listed service, stopping at the first failure.
base::Status Client::RemoveServices(const base::Context& ctx, const ::docker::Filters& f) const {
  auto list = docker_->ServiceList(ctx, f);
  if (!list) {
    return list.error();
  }
  for (const auto& s : *list) {
    if (auto st = docker_->ServiceRemove(ctx, s.ID); !st) {
      return st;
    }
  }
  return base::Ok();
}

base::Result<std::vector<::docker::Task>> Client::ListConvergedTasks(const base::Context& parent,
                                                                     const std::string& serviceName,
                                                                     const std::string& state,
                                                                     int count) const {
  // The timeout covers the service lookup as well as the polling, and the parent's own end still
  // applies.
  auto [ctx, cancel] = base::WithTimeout(parent, options_.ConvergeTimeout);
  // Calls cancel on every way out, early errors included, so the timeout's resources are released
  // as soon as the call is over.
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  auto services = docker_->ServiceList(ctx, ByName(serviceName));
  if (!services) {
    return services.error();
  }
  if (services->empty()) {
    return ErrServiceNotFound;
  }
  if (services->size() > 1) {
    return ErrMultipleServices;
  }
  // The name is resolved once and the polls filter by ID, so a service with a similar name that
  // appears later cannot mix its tasks in.
  const std::string id = services->front().ID;
  using Tasks = std::vector<::docker::Task>;
  return Poll<Tasks>(ctx, options_.Tick, [&]() -> base::Result<std::optional<Tasks>> {
    auto tasks = docker_->TaskList(ctx, {{"service", {id}}});
    if (!tasks) {
      return tasks.error();
    }
    auto n = std::count_if(tasks->begin(), tasks->end(),
                           [&](const ::docker::Task& t) { return t.Status.State == state; });
    // The match is exact: three running tasks do not satisfy a count of two. A count of 0 waits
    // until no task is in `state`, and the returned list still holds the tasks in other states.
    if (n == count) {
      return std::optional(std::move(*tasks));
    }
    return std::optional<Tasks>();
  });
}

base::Result<std::string> Client::GetLogsFor(const base::Context& ctx,
                                             const std::vector<std::string>& names) const {
  std::string out;
  for (const auto& name : names) {
    std::printf("Getting logs for service: %s\n", name.c_str());
    // Flushed so that the line shows before the log calls below, which may take a while.
    std::fflush(stdout);
    // Follow is not requested, so the stream ends after the existing lines and the read loop can
    // finish.
    auto s = docker_->ServiceLogs(
        ctx, name, {.ShowStdout = true, .ShowStderr = true, .Timestamps = true, .Details = true});
    if (!s) {
      return s.error();
    }
    char buf[16384];
    while (true) {
      auto n = (*s)->Read(buf);
      // End of stream arrives as an error value; it ends this service's loop and the next name
      // follows. Other errors abandon the call, along with the text gathered so far.
      if (!n) {
        if (n.error().Is(base::ErrEOF)) {
          break;
        }
        return n.error();
      }
      out.append(buf, *n);
    }
    if (auto st = (*s)->Close(); !st) {
      return st.error();
    }
  }
  return out;
}

base::Result<::docker::Network> Client::GetNetwork(const base::Context& ctx,
                                                   const std::string& name) const {
  auto list = docker_->NetworkList(ctx, ByName(name));
  if (!list) {
    return base::Errorf("unable to collect the network list %v", list.error());
  }
  if (list->empty()) {
    return ErrNetworkNotFound;
  }
  // Several matches are refused rather than settled by taking the first, as GetConfig and
  // GetSecret do.
  if (list->size() > 1) {
    return ErrNetworkNotUnique;
  }
  return std::move(list->front());
}

base::Result<::docker::Network> Client::CreateNetwork(const base::Context& ctx,
                                                      const std::string& name,
                                                      const std::string& driver) const {
  // Docker network names are not unique by themselves, hence the request to check for duplicates.
  // The returned ID is used just to detect failure; the poll below looks the network up by name.
  auto id = docker_->NetworkCreate(ctx, {.Name = name, .CheckDuplicate = true, .Driver = driver});
  if (!id) {
    return id.error();
  }
  return Poll<::docker::Network>(ctx, options_.Tick,
                                 [&]() -> base::Result<std::optional<::docker::Network>> {
                                   auto n = GetNetwork(ctx, name);
                                   if (!n) {
                                     return n.error();
                                   }
                                   // An empty driver marks a network that is listed but not filled
                                   // in yet, so it is polled again.
                                   if (n->Driver.empty()) {
                                     return std::optional<::docker::Network>();
                                   }
                                   return std::optional(std::move(*n));
                                 });
}

base::Status Client::RemoveNetwork(const base::Context& ctx, const std::string& name) const {
  // The removal is sent once; the retries below just look whether the network is still there.
  if (auto st = docker_->NetworkRemove(ctx, name); !st) {
    return st;
  }
  // With the default options the nominal waits are 500 ms, 750 ms, 1125 ms and so on, each varied
  // by up to half either way. The 60 s interval cap lies above the 30 s total, so it matters only
  // when that total is raised.
  base::ExponentialBackOff b;
  b.InitialInterval = options_.RemoveInitialInterval;
  b.Multiplier = 1.5;
  b.RandomizationFactor = 0.5;
  b.MaxInterval = std::chrono::seconds(60);
  b.MaxElapsedTime = options_.RemoveMaxElapsed;
  auto attempt = korvane::safe::OperationWithRecover([&]() -> base::Status {
    // Success and failure are turned round here: finding the network yields an error, which makes
    // RetryNotify try again.
    if (GetNetwork(ctx, name).has_value()) {
      return base::NewError("network still present");
    }
    return base::Ok();
  });
  auto st = base::RetryNotify(attempt, b, nullptr, ctx);
  if (!st) {
    return base::Errorf("unable to remove network %q: %v", name, st.error());
  }
  return base::Ok();
}

base::Result<::docker::Node> Client::SelectInstallTarget(const base::Context& ctx,
                                                         const std::string& labelKey) const {
  auto nodes = docker_->NodeList(ctx, {{"role", {"manager"}}});
  if (!nodes) {
    return base::Errorf("unable to list swarm nodes: %v", nodes.error());
  }
  if (nodes->empty()) {
    return base::NewError("no manager found in the swarm cluster");
  }
  for (auto& n : *nodes) {
    // Just the key's presence counts, so a label with an empty value qualifies. Moving the node
    // out is fine because the loop is left at once.
    if (n.Spec.Labels.contains(labelKey)) {
      return std::move(n);
    }
  }
  return std::move(nodes->front());
}

// Swarm accepts an update only against the node's current version, so `version` must be the one
// read together with the node whose spec was changed.
base::Status Client::NodeUpdate(const base::Context& ctx, const std::string& nodeID,
                                ::docker::Version version, const ::docker::NodeSpec& spec) const {
  return docker_->NodeUpdate(ctx, nodeID, version, spec);
}

}  // namespace quorvessa::platform::swarm
