/*
 * Polls Amazon ECS for running containers and turns them into a routing configuration. Provide
 * hands a copy of the provider to a pool routine, where run makes new AWS clients for each attempt
 * and gives SendAndPoll a loader. The loader collects the instances cluster by cluster (tasks,
 * then their EC2 hosts, then their task definitions) and passes them to buildConfiguration.
 * Definitions are kept in a mutex-guarded cache that outlives attempts, so later loads skip those
 * requests while an entry is fresh.
 */
#include "korvane/provider/ecs/provider.h"

#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/ecs/register.h"
#include "korvane/provider/loop.h"
#include "korvane/provider/section_provider.h"
#include "korvane/safe/pool.h"
#include "korvane/types/text.h"
#include "platform/base/fmt.h"

namespace korvane::provider::ecs {

namespace {

constexpr std::string_view kProviderName = "ecs";
constexpr size_t kChunkSize = 100;

using TaskMap = std::map<std::string, aws::ecs::Task, std::less<>>;

}  // namespace

TaskDefinitionCache::TaskDefinitionCache(LoopClock& clock)
    : clock_(clock), nextSweep_(clock.Now() + kSweepInterval) {}

// The caller holds mu_, since this changes entries_ and nextSweep_. The next sweep is counted from
// `now`, not from the missed time: a cache created at minute 0 and first used at minute 17 sweeps
// once and is next due at minute 22.
void TaskDefinitionCache::sweepLocked(std::chrono::steady_clock::time_point now) {
  if (now < nextSweep_) {
    return;
  }
  std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
  nextSweep_ = now + kSweepInterval;
}

std::shared_ptr<const aws::ecs::TaskDefinition> TaskDefinitionCache::Get(
    const std::string& taskArn) {
  auto now = clock_.Now();
  std::lock_guard lock(mu_);
  sweepLocked(now);
  auto it = entries_.find(taskArn);
  // Sweeps are too rare to rely on: an entry expiring at minute 31 survives a sweep at minute 30
  // and stays in the map until at least minute 35, but must count as a miss from 31 on.
  if (it == entries_.end() || it->second.expires <= now) {
    return nullptr;
  }
  return it->second.def;
}

void TaskDefinitionCache::Set(const std::string& taskArn,
                              std::shared_ptr<const aws::ecs::TaskDefinition> def) {
  auto now = clock_.Now();
  std::lock_guard lock(mu_);
  sweepLocked(now);
  // Setting an ARN again restarts its 30 minutes; reading it does not.
  entries_[taskArn] = Entry{std::move(def), now + kLifetime};
}

size_t TaskDefinitionCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

TaskDefinitionCache& SharedTaskDefinitionCache() {
  static TaskDefinitionCache cache(SystemLoopClock());
  return cache;
}

std::vector<std::vector<std::string>> chunkIDs(const std::vector<std::string>& ids) {
  std::vector<std::vector<std::string>> chunks;
  // 250 identifiers give the ranges 0-100, 100-200 and 200-250, each without its end. An empty
  // list gives no chunk, so callers looping over the result send no request.
  for (size_t i = 0; i < ids.size(); i += kChunkSize) {
    size_t end = std::min(ids.size(), i + kChunkSize);
    chunks.emplace_back(ids.begin() + static_cast<ptrdiff_t>(i),
                        ids.begin() + static_cast<ptrdiff_t>(end));
  }
  return chunks;
}

// Not const because it stores the region it finds; credentials, by contrast, are resolved again at
// each attempt.
base::Result<awsClient> LiveProvider::createClient(const base::Context& ctx,
                                                   const aws::Environment& env) {
  if (Region.empty()) {
    log::Infof("No EC2 region provided, querying instance metadata endpoint...");
    auto region = aws::InstanceRegion(ctx, env);
    if (!region) {
      return region.error();
    }
    Region = std::move(*region);
  }
  auto creds = aws::ResolveCredentials(ctx, {AccessKeyID, SecretAccessKey, ""}, env);
  if (!creds) {
    return creds.error();
  }
  std::function<void(std::string_view)> trace;
  if (Trace) {
    trace = [](std::string_view line) { log::Debugf("%s", line); };
  }
  auto ecsClient = aws::ecs::Client::New(Region, *creds, env, trace);
  if (!ecsClient) {
    return ecsClient.error();
  }
  auto ec2Client = aws::ec2::Client::New(Region, std::move(*creds), env, std::move(trace));
  if (!ec2Client) {
    return ec2Client.error();
  }
  return awsClient{std::move(*ecsClient), std::move(*ec2Client)};
}

base::Result<types::Configuration> LiveProvider::loadECSConfig(const base::Context& ctx,
                                                               const awsClient& client,
                                                               TaskDefinitionCache& cache) const {
  auto instances = listInstances(ctx, client, cache);
  if (!instances) {
    return instances.error();
  }
  return buildConfiguration(*instances);
}

base::Result<std::vector<ecsInstance>> LiveProvider::listInstances(
    const base::Context& ctx, const awsClient& client, TaskDefinitionCache& cache) const {
  std::vector<std::string> clusters;
  if (AutoDiscoverClusters) {
    std::string token;
    do {
      auto page = client.ecs->ListClusters(ctx, token);
      if (!page) {
        return page.error();
      }
      clusters.insert(clusters.end(), page->Arns.begin(), page->Arns.end());
      token = std::move(page->NextToken);
    } while (!token.empty());
  } else if (!Cluster.empty()) {
    log::Warnf("Deprecated configuration found: ecs.cluster. Please use ecs.clusters instead.");
    clusters = {Cluster};
  } else {
    clusters.assign(Clusters.begin(), Clusters.end());
  }
  log::Debugf("ECS Clusters: %s", clusters);

  std::vector<ecsInstance> instances;
  for (const auto& cluster : clusters) {
    // Keyed by ARN, so a task listed twice counts once and the instances of a cluster come out in
    // ARN order. Within a cluster, that keeps the choice of a group's first instance independent
    // of the order of the answers.
    TaskMap tasks;
    auto listed =
        client.ecs->ListTasks(ctx, cluster, "RUNNING", [&](const std::vector<std::string>& arns) {
          if (arns.empty()) {
            return true;
          }
          auto described = client.ecs->DescribeTasks(ctx, cluster, arns);
          // Unlike a failed listing, a failed describe does not end the load: this batch is
          // missing from `tasks` and the callback still returns true.
          if (!described) {
            log::Errorf("Unable to describe tasks for %v", arns);
            return true;
          }
          for (auto& task : *described) {
            if (task.LastStatus == "RUNNING") {
              std::string arn = task.TaskArn;
              tasks.insert_or_assign(std::move(arn), std::move(task));
            }
          }
          return true;
        });
    if (!listed) {
      log::Errorf("Unable to list tasks");
      return listed.error();
    }
    if (tasks.empty()) {
      continue;
    }
    auto ec2Instances = lookupEc2Instances(ctx, client, cluster, tasks);
    if (!ec2Instances) {
      return ec2Instances.error();
    }
    auto definitions = lookupTaskDefinitions(ctx, client, tasks, cache);
    if (!definitions) {
      return definitions.error();
    }
    for (const auto& [arn, task] : tasks) {
      // Cannot throw: lookupTaskDefinitions returns an entry for each task or an error.
      const auto& definition = definitions->at(arn);
      for (const auto& container : task.Containers) {
        std::shared_ptr<const aws::ecs::ContainerDefinition> containerDefinition;
        for (const auto& def : definition->ContainerDefinitions) {
          if (def.Name == container.Name) {
            // An aliasing pointer: it points at one container definition but shares ownership of
            // the whole task definition, so the element stays valid after the cache drops its
            // entry.
            containerDefinition = {definition, &def};
            break;
          }
        }
        if (!containerDefinition) {
          log::Debugf("Unable to find container definition for %s", container.Name);
          continue;
        }
        ecsInstance instance;
        // A task with attachments has its own address, so its ports come from the definition, and
        // its state is the "RUNNING" checked above. Other tasks are reached through the host:
        // ports from the container's network bindings, address and state from the EC2 instance.
        if (task.Attachments != 0) {
          if (container.NetworkInterfaces.empty()) {
            return base::Errorf("container %s of task %s has no network interface", container.Name,
                                arn);
          }
          for (const auto& m : containerDefinition->PortMappings) {
            instance.machine.ports.push_back(portMapping{m.ContainerPort, m.HostPort});
          }
          instance.machine.privateIP = container.NetworkInterfaces.front().PrivateIpv4Address;
          instance.machine.state = task.LastStatus;
        } else {
          auto host = ec2Instances->find(task.ContainerInstanceArn.value_or(""));
          if (host == ec2Instances->end()) {
            return base::Errorf("no EC2 instance found for the container instance of task %s", arn);
          }
          if (!host->second.StateName) {
            return base::Errorf("the EC2 instance of task %s has no state", arn);
          }
          for (const auto& b : container.NetworkBindings) {
            instance.machine.ports.push_back(portMapping{b.ContainerPort, b.HostPort});
          }
          instance.machine.privateIP = host->second.PrivateIpAddress;
          instance.machine.state = *host->second.StateName;
        }
        // Without this check the unsigned subtraction below would wrap around and substr would
        // throw.
        if (arn.size() < 12) {
          return base::Errorf("task ARN %q is shorter than 12 characters", arn);
        }
        std::string group = task.Group;
        // Only the first colon is replaced: group "service:web" with container "app" gives the
        // name "service-web-app".
        if (auto colon = group.find(':'); colon != std::string::npos) {
          group[colon] = '-';
        }
        instance.Name = group + "-" + container.Name;
        instance.ID = arn.substr(arn.size() - 12);
        // The labels are read before the next line moves the pointer away.
        instance.KorvaneLabels = containerDefinition->DockerLabels;
        instance.containerDefinition = std::move(containerDefinition);
        instances.push_back(std::move(instance));
      }
    }
  }
  return instances;
}

// Joins two lookups: ECS turns container-instance ARNs into EC2 IDs, and EC2 turns those into
// instances. byInstanceId remembers the way back, because listInstances searches by the ARN a task
// carries.
base::Result<std::map<std::string, aws::ec2::Instance, std::less<>>>
LiveProvider::lookupEc2Instances(const base::Context& ctx, const awsClient& client,
                                 const std::string& cluster, const TaskMap& tasks) const {
  std::vector<std::string> containerInstanceArns;
  for (const auto& [arn, task] : tasks) {
    // Tasks without a container instance ask for no host; if none has one, both request loops
    // below run zero times and the map is empty. An EC2 request without IDs would not be limited
    // to these hosts.
    if (task.ContainerInstanceArn) {
      containerInstanceArns.push_back(*task.ContainerInstanceArn);
    }
  }
  std::map<std::string, std::string, std::less<>> byInstanceId;
  std::vector<std::string> instanceIds;
  for (const auto& chunk : chunkIDs(containerInstanceArns)) {
    auto described = client.ecs->DescribeContainerInstances(ctx, cluster, chunk);
    if (!described) {
      log::Errorf("Unable to describe container instances: %v", described.error().Message());
      return described.error();
    }
    for (auto& ci : *described) {
      byInstanceId[ci.Ec2InstanceId] = ci.ContainerInstanceArn;
      instanceIds.push_back(std::move(ci.Ec2InstanceId));
    }
  }
  std::map<std::string, aws::ec2::Instance, std::less<>> out;
  for (const auto& chunk : chunkIDs(instanceIds)) {
    auto st =
        client.ec2->DescribeInstances(ctx, chunk, [&](const std::vector<aws::ec2::Instance>& page) {
          for (const auto& instance : page) {
            if (!instance.InstanceId) {
              continue;
            }
            // An instance that was not asked for belongs to no container instance.
            if (auto ci = byInstanceId.find(*instance.InstanceId); ci != byInstanceId.end()) {
              out[ci->second] = instance;
            }
          }
          return true;
        });
    if (!st) {
      log::Errorf("Unable to describe instances: %v", st.error().Message());
      return st.error();
    }
  }
  return out;
}

// The cache is keyed by the task, not the definition, so two new tasks of one definition cost two
// requests. On an error, definitions already fetched stay cached, and the next attempt can reuse
// them.
base::Result<std::map<std::string, std::shared_ptr<const aws::ecs::TaskDefinition>, std::less<>>>
LiveProvider::lookupTaskDefinitions(const base::Context& ctx, const awsClient& client,
                                    const TaskMap& tasks, TaskDefinitionCache& cache) const {
  std::map<std::string, std::shared_ptr<const aws::ecs::TaskDefinition>, std::less<>> out;
  for (const auto& [arn, task] : tasks) {
    if (auto cached = cache.Get(arn)) {
      log::Debugf("Found cached task definition for %s. Skipping the call", arn);
      out[arn] = std::move(cached);
      continue;
    }
    auto described = client.ecs->DescribeTaskDefinition(ctx, task.TaskDefinitionArn);
    if (!described) {
      log::Errorf("Unable to describe task definition: %s", described.error().Message());
      return described.error();
    }
    auto def = std::make_shared<const aws::ecs::TaskDefinition>(std::move(*described));
    // The cache and the result share one immutable object; caching comes first because the next
    // line empties `def`.
    cache.Set(arn, def);
    out[arn] = std::move(def);
  }
  return out;
}

void LiveProvider::run(const base::Context& ctx,
                       const base::Chan<types::ConfigMessage>& configurationChan,
                       const Hooks& hooks) {
  LoopClock& clock = hooks.Clock != nullptr ? *hooks.Clock : SystemLoopClock();
  TaskDefinitionCache& cache = hooks.Cache != nullptr ? *hooks.Cache : SharedTaskDefinitionCache();
  auto operation = [&]() -> base::Status {
    auto client = createClient(ctx, hooks.Env);
    if (!client) {
      return client.error();
    }
    // The loader refers to `client`, a local of this attempt, so it must not be called after
    // SendAndPoll returns.
    return SendAndPoll(ctx, configurationChan, kProviderName, Watch,
                       std::chrono::seconds(RefreshSeconds), clock,
                       [&] { return loadECSConfig(ctx, *client, cache); });
  };
  auto notify = [](const base::Error& err, base::Duration wait) {
    log::Errorf("Provider connection error %+v, retrying in %s", err.Message(), wait);
  };
  // An error after the context has ended belongs to the shutdown and is not logged.
  if (auto st = RetryUntilStopped(ctx, operation, notify, clock); !st && !ctx.Ended()) {
    log::Errorf("Cannot connect to Provider api %+v", st.error().Message());
  }
}

base::Status LiveProvider::Provide(base::Chan<types::ConfigMessage> configurationChan,
                                   safe::Pool& pool) const {
  // The routine owns a copy, so it does not depend on the caller's provider staying alive, and the
  // region found by createClient stays in that copy. `mutable` lets the non-const run be called on
  // it.
  pool.GoCtx([self = *this, configurationChan](base::Context ctx) mutable {
    self.run(ctx, configurationChan, Hooks{});
  });
  return base::Ok();
}

void Register(Registry& registry) { AddSection<Provider>(registry, "ECS"); }

}  // namespace korvane::provider::ecs
