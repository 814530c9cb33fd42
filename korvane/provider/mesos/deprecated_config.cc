// The deprecated version-1 configuration of the Mesos tasks: no segments, every label read from
// the task's own label list (where a key may appear more than once), one backend server per task
// and one frontend per discovery name, written by "templates/mesos-v1.tmpl" (or the operator's
// file).
#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/label/label.h"
#include "korvane/provider/mesos/provider.h"
#include "korvane/provider/provider.h"
#include "platform/base/strconv.h"
#include "platform/base/strings.h"
#include "varsk/parse/parse.h"

namespace korvane::provider::mesos {
namespace {

// Filters the tasks, groups the accepted ones by discovery name and hands the groups and a map of
// functions to a template. buildConfigurationV1 drives the run: taskFilterV1 picks the tasks,
// taskView wraps them for the template, and the functions of funcMapV1 unwrap them again with
// nativeTask before reading labels and ports. The template objects refer to the local list of
// accepted tasks, which in turn points into the caller's tasks, so they must not be kept after
// buildConfigurationV1 returns.
constexpr std::string_view kTemplateV1 = "templates/mesos-v1.tmpl";
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// The tasks of a template list of tasks.
base::Result<std::vector<const Task*>> TasksOf(const tmpl::Value& v) {
  if (!v.IsList()) {
    return tmpl::convert::WrongType(v, "[]mesos.Task");
  }
  std::vector<const Task*> tasks;
  tasks.reserve(v.AsList().size());
  for (const tmpl::Value& item : v.AsList()) {
    auto d = nativeTask(item);
    // One item that is not a task fails the whole list, so the calling function sees every task or
    // an error, never a shortened list.
    if (!d) {
      return d.error();
    }
    tasks.push_back((*d)->task);
  }
  return tasks;
}

// A function of one task.
template <class F>
tmpl::Function OfTaskV1(F f) {
  return tmpl::Function(
      [f = std::move(f)](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
        auto d = nativeTask(args[0]);
        if (!d) {
          return d.error();
        }
        return tmpl::Value(f(*(*d)->task));
      },
      1, false);
}

// A function of a task and the applications; the application not found gives `fallback`
// (logged).
template <class F, class R>
tmpl::Function OfTaskAndApplications(F f, R fallback) {
  return tmpl::Function(
      [f = std::move(f), fallback](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
        auto d = nativeTask(args[0]);
        if (!d) {
          return d.error();
        }
        auto applications = TasksOf(args[1]);
        if (!applications) {
          return applications.error();
        }
        const Task& task = *(*d)->task;
        // The application found is used only as a check; `f` gets the task itself. A missing
        // application yields a value so that rendering goes on, while an argument of the wrong
        // type is returned as an error.
        if (auto app = getApplicationV1(task, *applications); !app) {
          log::Errorf("%s", app.error().Message());
          return tmpl::Value(fallback);
        }
        return tmpl::Value(f(task, *applications));
      },
      2, false);
}

}  // namespace

std::string getStringValueV1(const TaskLabels& labels, std::string_view key,
                             std::string_view defaultValue) {
  for (const auto& l : labels) {
    // An empty value counts as no value: the entries "" and "b" under one key give "b", and a lone
    // "" gives the default.
    if (l.Key == key && !l.Value.empty()) {
      return l.Value;
    }
  }
  return std::string(defaultValue);
}

bool getBoolValueV1(const TaskLabels& labels, std::string_view key, bool defaultValue) {
  for (const auto& l : labels) {
    if (l.Key != key) {
      continue;
    }
    // A value that does not parse does not end the search, so "maybe" followed by "false" gives
    // false even when the default is true.
    if (auto v = varsk::parse::ParseBool(l.Value)) {
      return *v;
    }
  }
  return defaultValue;
}

int64_t getIntValueV1(const TaskLabels& labels, std::string_view key, int64_t defaultValue,
                      int64_t maxValue) {
  for (const auto& l : labels) {
    if (l.Key != key) {
      continue;
    }
    auto v = base::Atoi(l.Value);
    if (!v) {
      log::Warnf("Unable to parse %q: %q, falling back to %v. %v", key, l.Value, defaultValue,
                 v.error());
      continue;
    }
    // Only the upper bound is checked here; a negative number is returned as read and the caller
    // must deal with it. With a maxValue of 1, the entries "2", "x" and "0" give 0 after two
    // warnings.
    if (*v > maxValue) {
      log::Warnf("The value %q for %q exceed the max authorized value %q, falling back to %v.",
                 l.Value, key, maxValue, defaultValue);
      continue;
    }
    return *v;
  }
  return defaultValue;
}

std::vector<std::string> getSliceStringValueV1(const TaskLabels& labels, std::string_view key) {
  for (const auto& l : labels) {
    // The first entry of the key decides even when its value is empty; unlike getStringValueV1,
    // the search does not go on to a later entry.
    if (l.Key == key) {
      return label::SplitAndTrimString(l.Value, ",");
    }
  }
  return {};
}

bool taskFilterV1(const Task& task, bool exposedByDefault) {
  const auto& ports = task.Discovery.Ports;
  if (ports.empty()) {
    log::Debugf("Filtering Mesos task without port %s", task.Name);
    return false;
  }
  // The label overrides exposedByDefault in both directions; the default counts only when no entry
  // of the key holds a valid bool.
  if (!getBoolValueV1(task.Labels, label::kEnable, exposedByDefault)) {
    log::Debugf("Filtering disabled Mesos task %s", task.Discovery.Name);
    return false;
  }
  // An absent label and an empty one both arrive as "". portLabelsFit logs its own reason, so
  // nothing is logged here.
  if (!portLabelsFit(task, getStringValueV1(task.Labels, label::kPortIndex, ""),
                     getStringValueV1(task.Labels, label::kPort, ""))) {
    return false;
  }
  // Only the first status is looked at, and its health is optional: a task without a status or
  // without a health result is kept, and only an explicit false drops it.
  if (!task.Statuses.empty() && task.Statuses.front().Healthy && !*task.Statuses.front().Healthy) {
    log::Debugf("Filtering Mesos task %s with bad healthCheck", task.Discovery.Name);
    return false;
  }
  return true;
}

std::string getIDV1(const Task& task) { return Normalize(task.ID); }

std::string getFrontendNameV1(const Task& task) { return Normalize(task.ID); }

// A backend label is used as written; only the discovery name is normalized. funcMapV1 puts this
// same function behind getBackendName, getBackend and getFrontendBackend, which keeps the names on
// the frontend and backend sides equal.
std::string getBackendNameV1(const Task& task) {
  std::string backend = getStringValueV1(task.Labels, label::kBackend, "");
  return backend.empty() ? Normalize(task.Discovery.Name) : backend;
}

base::Result<const Task*> getApplicationV1(const Task& task,
                                           const std::vector<const Task*>& applications) {
  for (const Task* app : applications) {
    if (app->Discovery.Name == task.Discovery.Name) {
      return app;
    }
  }
  return base::Errorf("unable to get Mesos application from task %s", task.Discovery.Name);
}

std::string getPort(const Task& task, const std::vector<const Task*>& applications) {
  if (auto app = getApplicationV1(task, applications); !app) {
    log::Errorf("%s", app.error().Message());
    return "";
  }
  const auto& ports = task.Discovery.Ports;
  // The default is negative to mean "no usable index", and the bound is the last valid position.
  // With ports 80 and 81 the bound is 1: "1" gives 81, while "2" is skipped with a warning and
  // leaves the default. Without ports the bound is -1, so no index from 0 up can pass.
  int64_t index = getIntValueV1(task.Labels, label::kPortIndex, std::numeric_limits<int32_t>::min(),
                                static_cast<int64_t>(ports.size()) - 1);
  // This test also keeps a negative label value, which getIntValueV1 lets through, from being used
  // as a position.
  if (index >= 0) {
    return std::to_string(ports[static_cast<size_t>(index)].Number);
  }
  if (std::string port = getStringValueV1(task.Labels, label::kPort, ""); !port.empty()) {
    return port;
  }
  return ports.empty() ? "" : std::to_string(ports.front().Number);
}

std::string Provider::getFrontendRuleV1(const Task& task) const {
  std::string rule = getStringValueV1(task.Labels, label::kFrontendRule, "");
  if (!rule.empty()) {
    return rule;
  }
  // If getSubDomain gives "Web_App" and the domain is "example.com", the rule is
  // "Host:web-app.example.com". Only the host part is lowered and has its underscores replaced;
  // the domain is appended as written.
  std::string host = base::strings::ToLower(getSubDomain(task.Discovery.Name));
  std::replace(host.begin(), host.end(), '_', '-');
  return "Host:" + host + "." + getStringValueV1(task.Labels, label::kDomain, Domain);
}

// Several entries capture `this`, so the map must not outlive the provider.
tmpl::FuncMap Provider::funcMapV1() const {
  tmpl::FuncMap m;
  m["getDomain"] = OfTaskV1(
      [this](const Task& t) { return getStringValueV1(t.Labels, label::kDomain, Domain); });
  m["getID"] = OfTaskV1(getIDV1);
  m["getBackendName"] = OfTaskV1(getBackendNameV1);
  // getHost works on a segment, so the task is wrapped in a temporary one with no labels and no
  // segment name.
  m["getHost"] = OfTaskV1([this](const Task& t) { return getHost(taskData{&t, {}, ""}); });
  m["getProtocol"] = OfTaskAndApplications(
      [](const Task& t, const auto&) {
        return getStringValueV1(t.Labels, label::kProtocol, label::kDefaultProtocol);
      },
      std::string(label::kDefaultProtocol));
  m["getWeight"] = OfTaskAndApplications(
      [](const Task& t, const auto&) {
        return getIntValueV1(t.Labels, label::kWeight, label::kDefaultWeight, kMaxInt32);
      },
      int64_t{label::kDefaultWeight});
  m["getBackend"] = OfTaskAndApplications(
      [](const Task& t, const auto&) { return getBackendNameV1(t); }, std::string());
  m["getPort"] = OfTaskAndApplications(
      [](const Task& t, const auto& applications) { return getPort(t, applications); },
      std::string());
  m["getFrontendBackend"] = OfTaskV1(getBackendNameV1);
  m["getFrontEndName"] = OfTaskV1(getFrontendNameV1);
  m["getEntryPoints"] = OfTaskV1(
      [](const Task& t) { return getSliceStringValueV1(t.Labels, label::kFrontendEntryPoints); });
  m["getBasicAuth"] = OfTaskV1(
      [](const Task& t) { return getSliceStringValueV1(t.Labels, label::kFrontendAuthBasic); });
  m["getPriority"] = OfTaskV1([](const Task& t) {
    return getIntValueV1(t.Labels, label::kFrontendPriority, label::kDefaultFrontendPriority,
                         kMaxInt32);
  });
  m["getPassHostHeader"] = OfTaskV1([](const Task& t) {
    return getBoolValueV1(t.Labels, label::kFrontendPassHostHeader,
                          label::kDefaultFrontendPassHostHeader);
  });
  m["getFrontendRule"] = OfTaskV1([this](const Task& t) { return getFrontendRuleV1(t); });
  return m;
}

std::optional<types::Configuration> Provider::buildConfigurationV1(
    const std::vector<Task>& tasks) const {
  tmpl::FuncMap funcs = funcMapV1();
  // The list is complete before the first view is made. A view refers to its element, and a later
  // push_back could move the elements and leave earlier views dangling.
  std::vector<taskData> accepted;
  for (const Task& task : tasks) {
    if (taskFilterV1(task, ExposedByDefault)) {
      accepted.push_back(taskData{&task, extractLabels(task), ""});
    }
  }
  tmpl::List all, applications;
  std::map<std::string, tmpl::List, std::less<>> byName;
  for (const taskData& d : accepted) {
    tmpl::Value view = taskView(d);
    // The first accepted task of a name stands for its application. Tasks a1 and a2 named "a" and
    // b1 named "b" give Applications a1, b1, Tasks a1, a2, b1, and ApplicationsTasks with a1, a2
    // under "a" and b1 under "b".
    auto [it, first] = byName.try_emplace(d.task->Discovery.Name);
    if (first) {
      applications.push_back(view);
    }
    it->second.push_back(view);
    all.push_back(std::move(view));
  }
  std::map<std::string, tmpl::Value, std::less<>> applicationsTasks;
  for (auto& [name, list] : byName) {
    applicationsTasks.emplace(name, tmpl::Value(std::move(list)));
  }
  tmpl::Value data =
      tmpl::NewRecord("struct", {{"ApplicationsTasks", tmpl::NewMap(std::move(applicationsTasks))},
                                 {"Applications", tmpl::Value(std::move(applications))},
                                 {"Tasks", tmpl::Value(std::move(all))},
                                 {"Domain", Domain}});
  // On failure the empty result makes the watch skip its send, so the configuration sent before
  // stays in force.
  auto configuration = GetConfiguration(*this, kTemplateV1, funcs, data);
  if (!configuration) {
    log::Errorf("%s", configuration.error().Message());
    return std::nullopt;
  }
  return std::move(*configuration);
}

}  // namespace korvane::provider::mesos
