/*
 * Prints the cluster's nodes, tasks, services, configs and secrets as aligned text tables. Each
 * listing function first fetches what it needs through core::Quorvessa and returns an error if a
 * required query fails, so nothing is written in that case. It then fills a Table row by row, and
 * the text reaches the stream only at Flush, once the column widths can be known. Configs and
 * secrets show their age through createdText and RelativeTime.
 */
#include "pkg/list/list.h"

#include <map>
#include <ostream>
#include <set>
#include <vector>

#include "korvane/log/log.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/distribution/format.h"
#include "pkg/service/service.h"
#include "platform/base/fmt.h"
#include "platform/base/tabwriter.h"
#include "platform/logging/formatter.h"
#include "platform/reflect/json.h"

namespace quorvessa::list {

namespace log = korvane::log;
namespace v1 = qvorch::v1;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kServicePrefix = "quorvessa";
constexpr std::string_view kSecretPrefix = "quorvessa";
constexpr std::string_view kACMEAccountConfigName = "quorvessa-acme-account-config";

// The layer's name of an enumeration value, or its number when it has none.
std::string named(const std::string& name, int value) {
  return name.empty() ? std::to_string(value) : name;
}
// The value is evaluated twice, so pass an expression without side effects. Protobuf's name
// functions return an empty string for a number the enumeration lacks, and named then prints that
// number.
#define ENUM_NAME(NameFunction, value) named(NameFunction(value), static_cast<int>(value))

// Lines of cells, aligned on the way out: titles, dashes under them, then the rows.
class Table {
 public:
  // The title cells are reused for the second row, each replaced by dashes of its own length:
  // "Role" gets "----".
  Table(int padding, std::initializer_list<std::string_view> titles) : writer_(0, 8, padding, ' ') {
    std::vector<std::string> title(titles.begin(), titles.end());
    Row(title);
    for (auto& t : title) {
      t = std::string(t.size(), '-');
    }
    Row(title);
  }

  // Tabs separate the cells and the newline ends the row, so a cell holding either character would
  // shift the columns. A row may have fewer cells than there are titles.
  void Row(const std::vector<std::string>& cells) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) {
        line += '\t';
      }
      line += cells[i];
    }
    line += '\n';
    writer_.Write(line);
  }

  // A failed stream is logged and its error state cleared, so the listing still returns Ok and the
  // stream accepts later output.
  void Flush(std::ostream& out) {
    out << writer_.Flush() << std::flush;
    if (!out) {
      log::Errorf("unable to write: %v", base::NewError("output stream failed"));
      out.clear();
    }
  }

 private:
  base::tabwriter::Writer writer_;
};

// Adds both parts before converting to the clock's own tick: 1 s and 500000000 ns give 1.5 s after
// the epoch. A clock coarser than a nanosecond drops the rest.
Clock::time_point timeOf(const google::protobuf::Timestamp& t) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos())));
}

std::string createdText(const v1::Meta& meta) {
  // An absent timestamp would read as the 1970 epoch and print as "a long while ago", so the cell
  // stays blank instead.
  if (!meta.has_created_at()) {
    return "";
  }
  return RelativeTime(timeOf(meta.created_at()), Clock::now());
}

// Prefers the hostname the node's description carries and falls back to the name in its spec when
// that is absent or empty.
std::string nodeName(const v1::Node& n) {
  if (n.has_description() && !n.description().hostname().empty()) {
    return n.description().hostname();
  }
  return n.spec().annotations().name();
}

// Shows the desired role. The leader test comes before the drain test, so a drained leader is
// still marked as leader, while any other drained node with a known role gets a blank cell.
std::string nodeRole(const v1::Node& n) {
  auto role = service::NodeRoleNames.find(n.spec().desired_role());
  if (role == service::NodeRoleNames.end()) {
    return "UNKNOWN";
  }
  if (n.spec().desired_role() == v1::MANAGER && n.has_manager_status() &&
      n.manager_status().leader()) {
    return role->second + " (Current Leader)";
  }
  if (n.spec().availability() == v1::NodeSpec::DRAIN) {
    return "";
  }
  return role->second;
}

// Each index config, followed by the message configs its ID list names.
base::Result<std::vector<v1::Config>> configMessages(core::Quorvessa& q) {
  auto indexes = q.ListConfigs(std::string(distribution::kConfigMessageConfigPrefix),
                               {{"configuration-element", "global-config"}});
  if (!indexes) {
    return base::Errorf("unable to get configuration indexer list: %v", indexes.error());
  }
  std::vector<v1::Config> configs;
  for (auto& index : *indexes) {
    // The data copy and forProvider must be taken before index is moved into the result below,
    // since labels refers into index.
    std::string data = index.spec().data();
    const auto& labels = index.spec().annotations().labels();
    auto provider = labels.find("provider");
    std::string forProvider = provider == labels.end()
                                  ? std::string("a provider")
                                  : base::Sprintf("provider %q", provider->second);
    configs.push_back(std::move(index));
    // An index without data has no messages to follow and is listed alone.
    if (data.empty()) {
      continue;
    }
    reflect::List<std::string> ids;
    // A list that does not parse costs only this provider's messages: the index is already in the
    // result, and the loop goes on to the next one.
    if (auto st = reflect::UnmarshalJSON(data, ids); !st) {
      log::Warnf(
          "Unable to unmarshal config message list ID for %s, configs will be missing from "
          "the list: %v",
          forProvider, st.error());
      continue;
    }
    for (const auto& id : ids) {
      auto config = q.GetConfigByID(id);
      if (!config) {
        log::Warnf(
            "Unable to get a config message for %s, configs will be missing from the "
            "list: %v",
            forProvider, config.error());
        continue;
      }
      // A successful call may still hold no config; such an ID is skipped without a warning,
      // unlike a failed call.
      if (*config) {
        configs.push_back(std::move(**config));
      }
    }
  }
  return configs;
}

}  // namespace

base::Status Nodes(core::Quorvessa& q, bool detailed, std::ostream& out) {
  auto nodes = q.ListNodes();
  if (!nodes) {
    return base::Errorf("unable to get nodes list: %v", nodes.error());
  }
  if (!detailed) {
    Table table(2, {"Name", "Availability", "Role"});
    for (const auto& n : *nodes) {
      table.Row({nodeName(n), ENUM_NAME(v1::NodeSpec::Availability_Name, n.spec().availability()),
                 nodeRole(n)});
    }
    table.Flush(out);
    return base::Ok();
  }
  Table table(
      2, {"ID", "Name", "Membership", "Status", "Availability", "Role", "IP", "Raft Reachability"});
  for (const auto& n : *nodes) {
    std::vector<std::string> cells = {
        n.meta().id(),
        nodeName(n),
        ENUM_NAME(v1::NodeSpec::Membership_Name, n.spec().membership()),
        ENUM_NAME(v1::NodeStatus::State_Name, n.status().state()),
        ENUM_NAME(v1::NodeSpec::Availability_Name, n.spec().availability()),
        nodeRole(n),
        n.status().addr()};
    // Nodes without a manager status get seven cells instead of eight. Reachability is the last
    // column, so leaving it off shifts nothing.
    if (n.has_manager_status()) {
      cells.push_back(
          ENUM_NAME(v1::ManagerStatus::Reachability_Name, n.manager_status().reachability()));
    }
    table.Row(cells);
  }
  table.Flush(out);
  return base::Ok();
}

base::Status Tasks(core::Quorvessa& q, std::ostream& out) {
  auto tasks = q.ListTasks();
  if (!tasks) {
    return base::Errorf("unable to get tasks list: %v", tasks.error());
  }
  Table table(2, {"ID", "Service", "Desired State", "Last State", "Node"});
  for (const auto& t : *tasks) {
    // Joins the observed state and its time in one cell, separated by a space; the desired state
    // has its own column.
    std::string last = ENUM_NAME(v1::TaskState_Name, t.status().state()) + " ";
    logging::AppendRFC3339Nano(last, timeOf(t.status().timestamp()), true);
    // The service column holds the service's ID, not its name, followed by the slot, as in
    // "abc.2".
    table.Row({t.meta().id(), t.service_id() + "." + std::to_string(t.slot()),
               ENUM_NAME(v1::TaskState_Name, t.desired_state()), last, t.node_id()});
  }
  table.Flush(out);
  return base::Ok();
}

base::Status Services(core::Quorvessa& q, std::ostream& out) {
  auto services = q.ListServicesByPrefix(std::string(kServicePrefix));
  if (!services) {
    return base::Errorf("unable to get services list: %v", services.error());
  }
  auto nodes = q.ListNodes();
  if (!nodes) {
    return base::Errorf("unable to get nodes list: %v", nodes.error());
  }
  // IDs of the nodes that are not DOWN. A task last recorded as RUNNING on a DOWN or unlisted node
  // is left out of the count: three replicas with one on such a node show "2/3".
  std::set<std::string> live;
  for (const auto& n : *nodes) {
    if (n.status().state() != v1::NodeStatus::DOWN) {
      live.insert(n.meta().id());
    }
  }
  auto tasks = q.ListTasks();
  if (!tasks) {
    return base::Errorf("unable to get the services tasks list: %v", tasks.error());
  }
  std::map<std::string, int64_t> running;
  for (const auto& t : *tasks) {
    if (live.contains(t.node_id()) && t.status().state() == v1::RUNNING) {
      ++running[t.service_id()];
    }
  }
  Table table(2, {"ID", "Name", "Instances"});
  for (const auto& s : *services) {
    std::string instances;
    if (s.spec().has_replicated()) {
      // Indexing the map yields 0 for a service with no running task, so it shows "0/3" rather
      // than failing.
      instances = std::to_string(running[s.meta().id()]) + "/" +
                  std::to_string(s.spec().replicated().replicas());
    } else if (s.spec().has_global()) {
      // A service that is neither replicated nor global keeps an empty cell.
      instances = "global";
    }
    table.Row({s.meta().id(), s.spec().annotations().name(), instances});
  }
  table.Flush(out);
  return base::Ok();
}

base::Status Configs(core::Quorvessa& q, std::ostream& out) {
  auto configs = q.ListAnnotatedConfigs({std::string(core::kMetricsConfigName),
                                         std::string(core::kAPIConfigName),
                                         std::string(kACMEAccountConfigName)});
  if (!configs) {
    return base::Errorf("unable to get config list: %v", configs.error());
  }
  // Fetched before the table is built, so a failure here does not leave half a listing on the
  // stream.
  auto messages = configMessages(q);
  if (!messages) {
    return base::Errorf("unable to get configuration data list: %v", messages.error());
  }
  Table table(4, {"ID", "Name", "Created"});
  // Walks both lists by pointer to avoid copying them; the named configs come first, then each
  // index with its messages.
  for (const auto* list : {&*configs, &*messages}) {
    for (const auto& c : *list) {
      table.Row({c.meta().id(), c.spec().annotations().name(), createdText(c.meta())});
    }
  }
  table.Flush(out);
  return base::Ok();
}

// Prints only the ID, name and age; the secret's data is not read.
base::Status Secrets(core::Quorvessa& q, std::ostream& out) {
  auto secrets = q.ListSecrets(std::string(kSecretPrefix), {});
  if (!secrets) {
    return base::Errorf("unable to get secrets list: %v", secrets.error());
  }
  Table table(4, {"ID", "Name", "Created"});
  for (const auto& s : *secrets) {
    table.Row({s.meta().id(), s.spec().annotations().name(), createdText(s.meta())});
  }
  table.Flush(out);
  return base::Ok();
}

// Picks the first row whose limit lies above the distance, so the rows must stay in ascending
// order. 45 days pass the 30-day limit and stop at 60, giving "1 month ago"; 20 days stop at 30
// and give 20 / 7 = "2 weeks ago".
std::string RelativeTime(Clock::time_point then, Clock::time_point now) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  constexpr hours kDay(24);
  std::string label = "ago";
  auto d = now - then;
  // Swapping the operands keeps the distance non-negative; a negative one would match the first
  // row and read "now".
  if (then > now) {
    label = "from now";
    d = then - now;
  }
  struct Row {
    Clock::duration below;
    std::string_view format;
    Clock::duration unit;  // zero: no count
  };
  // Months count as 30 days and years as 360, so twelve months make a year. From 540 days on the
  // text says "2 years", and from 720 the count is divided out: 1100 / 360 gives 3.
  static const Row rows[] = {
      {seconds(1), "now", {}},
      {seconds(2), "1 second %s", {}},
      {minutes(1), "%d seconds %s", seconds(1)},
      {minutes(2), "1 minute %s", {}},
      {hours(1), "%d minutes %s", minutes(1)},
      {hours(2), "1 hour %s", {}},
      {kDay, "%d hours %s", hours(1)},
      {2 * kDay, "1 day %s", {}},
      {7 * kDay, "%d days %s", kDay},
      {14 * kDay, "1 week %s", {}},
      {30 * kDay, "%d weeks %s", 7 * kDay},
      {60 * kDay, "1 month %s", {}},
      {360 * kDay, "%d months %s", 30 * kDay},
      {540 * kDay, "1 year %s", {}},
      {720 * kDay, "2 years %s", {}},
      {37 * 360 * kDay, "%d years %s", 360 * kDay},
  };
  for (const auto& row : rows) {
    if (d >= row.below) {
      continue;
    }
    if (row.format == "now") {
      return "now";
    }
    // These formats take only the label; passing a count as well would put it in the label's
    // place.
    if (row.unit == Clock::duration::zero()) {
      return base::Sprintf(row.format, label);
    }
    // The division drops the remainder: 3599 seconds give "59 minutes".
    return base::Sprintf(row.format, static_cast<int64_t>(d / row.unit), label);
  }
  // Reached from 37 * 360 = 13320 days on, in either direction.
  return "a long while " + label;
}

}  // namespace quorvessa::list
