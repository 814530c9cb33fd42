// qvorchctl: calls a manager's control socket, for the multi-process tests of the orchestration
// layer (never shipped). Records print as one line of JSON each (protobuf field names); the
// create commands print the new ID; unlock-key prints the key's text, an empty line without
// auto-lock. A failed call prints its error on stderr and exits with its gRPC code; other
// failures exit with 1, a wrong command line with 64.
#include <google/protobuf/util/json_util.h>

#include <any>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>

#include "platform/base/fmt.h"
#include "platform/orchestrator/control_client.h"
#include "platform/orchestrator/state.h"
#include "platform/orchestrator/status.h"
#include "platform/orchestrator/token.h"
#include "varsk/flagset/flagset.h"

namespace {

namespace v1 = qvorch::v1;
namespace parse = varsk::parse;

// Lies above the gRPC codes, which end at 16, so a script can tell a wrong command line from a
// failed call.
constexpr int kUsage = 64;

constexpr char kHelp[] = R"(usage: qvorchctl -s SOCKET COMMAND [ARGUMENTS]
  nodes [--role=manager|worker]    node ID
  services [--name=N] [--prefix=P] service ID
  tasks [--service=ID] [--node=ID] task ID
  configs [--prefix=P]             secrets [--prefix=P]
  cluster                          unlock-key
  create-service FILE              (a ServiceSpec in protobuf JSON)
  update-service ID FILE           (the service's new ServiceSpec)
  create-config NAME FILE          create-secret NAME FILE
  update-node ID [--role=R] [--availability=active|pause|drain]
  rm-node ID [--force]             rm-service ID, rm-task ID, rm-config ID, rm-secret ID
)";

// The code becomes the exit status of the process and the message goes to stderr; Run does both at
// its end.
struct Failure {
  int code;
  std::string message;
};

// Get is for flags added through String, Bool for those holding a BoolValue: any_cast throws when
// the type does not match. A string flag that is empty counts as not given throughout Run.
struct Flags {
  varsk::flagset::FlagSet set;

  void String(const char* name, char shorthand, const char* usage) {
    (void)set.Add(name, shorthand, usage, std::make_unique<parse::StringValue>());
  }
  std::string Get(const char* name) const {
    return std::any_cast<std::string>(set.Lookup(name)->Get());
  }
  bool Bool(const char* name) const { return std::any_cast<bool>(set.Lookup(name)->Get()); }
};

std::string JSON(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions o;
  // Keeps desired_role from being printed as desiredRole, which is the default of protobuf's JSON
  // printer.
  o.preserve_proto_field_names = true;
  std::string out;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return out;
}

// An empty list prints nothing at all, and the command still succeeds.
template <class T>
void PrintAll(const std::vector<T>& items) {
  for (const auto& item : items) {
    std::cout << JSON(item) << "\n";
  }
}

// What a command leaves for main: nothing, or why it failed.
using Outcome = std::optional<Failure>;

// The presence of kStatus in the error tells a call that the manager answered with a status from a
// local failure. A failed precondition thus exits with 9, while an error without a status exits
// with 1.
Outcome FromError(const base::Error& err) {
  qvorch::Code code = qvorch::CodeOf(err);
  bool rpc = err.Find(&qvorch::kStatus) != nullptr;
  return Failure{rpc ? static_cast<int>(code) : 1, err.Message()};
}

template <class T>
Outcome Print(const base::Result<T>& r) {
  if (!r) {
    return FromError(r.error());
  }
  // The branch is chosen at compile time: a single protobuf message is one line, and any other T
  // is taken to be a vector of messages.
  if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
    std::cout << JSON(*r) << "\n";
  } else {
    PrintAll(*r);
  }
  return std::nullopt;
}

// Success prints nothing, so the removal commands are silent unless they fail.
Outcome Check(const base::Status& st) { return st ? std::nullopt : FromError(st.error()); }

// Serves the create commands and update-service, whose results carry their ID in meta().
template <class T>
Outcome PrintID(const base::Result<T>& r) {
  if (!r) {
    return FromError(r.error());
  }
  std::cout << r->meta().id() << "\n";
  return std::nullopt;
}

// The match is exact and case-sensitive. Empty text gives nullopt too, so callers test for a
// missing flag before they call this.
std::optional<v1::NodeRole> Role(const std::string& text) {
  if (text == "manager") {
    return v1::MANAGER;
  }
  if (text == "worker") {
    return v1::WORKER;
  }
  return std::nullopt;
}

// Works in a fixed order: parse the flags, make the client, build the command table, then look up
// and run one entry. The lambdas capture locals of this function by reference, which holds because
// none of them outlives it.
int Run(int argc, char** argv) {
  Flags f;
  f.String("socket", 's', "the manager's control socket");
  f.String("role", 0, "manager or worker");
  f.String("availability", 0, "active, pause or drain");
  f.String("name", 0, "an exact name");
  f.String("prefix", 0, "a name prefix");
  f.String("service", 0, "a service ID");
  f.String("node", 0, "a node ID");
  (void)f.set.Add("force", 0, "remove a node that is ready or a manager",
                  std::make_unique<parse::BoolValue>());
  // The program's own name in argv[0] is left out, since the parser would take it for the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = f.set.Parse(args); !st) {
    std::cerr << st.error().Message() << "\n" << kHelp;
    return kUsage;
  }
  const std::vector<std::string>& rest = f.set.Args();
  if (f.Get("socket").empty() || rest.empty()) {
    std::cerr << kHelp;
    return kUsage;
  }
  auto usage = [](const std::string& why) -> Outcome { return Failure{kUsage, why}; };
  const std::string& cmd = rest[0];
  // A missing argument reads as an empty string, so the commands check for both with one empty()
  // test. For "rm-node n1", arg(1) is "n1" and arg(2) is empty.
  auto arg = [&](size_t i) { return i < rest.size() ? rest[i] : std::string(); };

  // This comes before the command is looked up, so when the client cannot be made, even an unknown
  // command ends with exit code 1 rather than 64.
  auto client = qvorch::NewOrchestratorClient(f.Get("socket"));
  if (!client) {
    std::cerr << client.error().Message() << "\n";
    return 1;
  }
  qvorch::ControlClient& c = **client;

  auto readFile = [](const std::string& path) -> base::Result<std::string> {
    return qvorch::ReadFile(path);
  };
  // Shared by the rm commands; each passes the client call to make. The ID is checked first, so an
  // empty one is never sent to the manager.
  auto removal = [&](std::function<base::Status(const std::string&)> remove) -> Outcome {
    if (arg(1).empty()) {
      return usage(cmd + " needs an ID");
    }
    return Check(remove(arg(1)));
  };
  // One body for configs and secrets: spec arrives empty and its type selects the record, while
  // createFn makes the matching call. The file is read before the call, so an unreadable one
  // creates nothing.
  auto create = [&](auto createFn, auto spec) -> Outcome {
    if (arg(1).empty() || arg(2).empty()) {
      return usage(cmd + " needs a name and a file");
    }
    auto data = readFile(arg(2));
    if (!data) {
      return Failure{1, data.error().Message()};
    }
    spec.mutable_annotations()->set_name(arg(1));
    spec.set_data(std::move(*data));
    return PrintID(createFn(spec));
  };

  // A ServiceSpec from a file of protobuf JSON.
  auto readSpec = [&](const std::string& path, v1::ServiceSpec& spec) -> Outcome {
    if (path.empty()) {
      return usage(cmd + " needs a file");
    }
    auto text = readFile(path);
    if (!text) {
      return Failure{1, text.error().Message()};
    }
    // With its default options the parser rejects fields it does not know, so a misspelt field in
    // the file fails the command. The path is put before the message because the parser knows only
    // the text.
    if (auto st = google::protobuf::util::JsonStringToMessage(*text, &spec); !st.ok()) {
      return Failure{1, base::Sprintf("%s: %s", path, std::string(st.message()))};
    }
    return std::nullopt;
  };

  // Building the table runs no command; each entry is a closure, and only the one found below is
  // called. An entry returns nullopt on success after printing its own output.
  const std::map<std::string, std::function<Outcome()>> commands = {
      {"nodes",
       [&]() -> Outcome {
         v1::NodeFilter nf;
         // Without --role the filter stays empty. A wrong role is refused here, before any call is
         // made.
         if (!f.Get("role").empty()) {
           auto role = Role(f.Get("role"));
           if (!role) {
             return usage("--role is manager or worker");
           }
           nf.add_roles(*role);
         }
         return Print(c.ListNodes(nf));
       }},
      {"node", [&] { return Print(c.GetNode(arg(1))); }},
      {"services",
       [&] {
         v1::ServiceFilter sf;
         if (!f.Get("name").empty()) {
           sf.add_names(f.Get("name"));
         }
         if (!f.Get("prefix").empty()) {
           sf.add_name_prefixes(f.Get("prefix"));
         }
         return Print(c.ListServices(sf));
       }},
      {"service", [&] { return Print(c.GetService(arg(1))); }},
      {"tasks",
       [&] {
         v1::TaskFilter tf;
         if (!f.Get("service").empty()) {
           tf.add_service_ids(f.Get("service"));
         }
         if (!f.Get("node").empty()) {
           tf.add_node_ids(f.Get("node"));
         }
         return Print(c.ListTasks(tf));
       }},
      {"task", [&] { return Print(c.GetTask(arg(1))); }},
      {"configs",
       [&] {
         v1::ConfigFilter cf;
         if (!f.Get("prefix").empty()) {
           cf.add_name_prefixes(f.Get("prefix"));
         }
         return Print(c.ListConfigs(cf));
       }},
      {"secrets",
       [&] {
         v1::SecretFilter sf;
         if (!f.Get("prefix").empty()) {
           sf.add_name_prefixes(f.Get("prefix"));
         }
         return Print(c.ListSecrets(sf));
       }},
      {"cluster", [&] { return Print(c.ListClusters()); }},
      {"unlock-key",
       [&]() -> Outcome {
         auto key = c.GetUnlockKey();
         if (!key) {
           return FromError(key.error());
         }
         std::cout << qvorch::FormatUnlockKey(*key) << "\n";
         return std::nullopt;
       }},
      {"create-service",
       [&]() -> Outcome {
         v1::ServiceSpec spec;
         // A set Outcome means failure, so the body of this if is the error path.
         if (auto bad = readSpec(arg(1), spec)) {
           return bad;
         }
         return PrintID(c.CreateService(spec));
       }},
      {"update-service",
       [&]() -> Outcome {
         v1::ServiceSpec spec;
         // Only the ID is checked here; readSpec reports a missing file argument itself.
         if (arg(1).empty()) {
           return usage("update-service needs an ID and a file");
         }
         if (auto bad = readSpec(arg(2), spec)) {
           return bad;
         }
         // The file replaces the whole spec, so the current record is read only for its version,
         // which UpdateService takes along with the new spec. There is no retry as in update-node:
         // an error from the update ends the command.
         auto current = c.GetService(arg(1));
         if (!current) {
           return FromError(current.error());
         }
         return PrintID(c.UpdateService(arg(1), current->meta().version(), spec));
       }},
      {"create-config",
       [&] {
         return create([&](const v1::ConfigSpec& s) { return c.CreateConfig(s); },
                       v1::ConfigSpec());
       }},
      {"create-secret",
       [&] {
         return create([&](const v1::SecretSpec& s) { return c.CreateSecret(s); },
                       v1::SecretSpec());
       }},
      {"update-node",
       [&]() -> Outcome {
         // The node's own agent writes its record too (status, address), so a read-modify-write
         // that loses the race reads again rather than failing the operator's command.
         for (int attempt = 1;; ++attempt) {
           auto node = c.GetNode(arg(1));
           if (!node) {
             return FromError(node.error());
           }
           // Starts from the spec just read, so a setting without a flag keeps its present value.
           // With only --availability=drain, the desired role goes back as it was.
           v1::NodeSpec spec = node->spec();
           if (!f.Get("role").empty()) {
             // Flag values are checked after the node is read, so an unknown node is reported
             // ahead of a wrong role.
             auto role = Role(f.Get("role"));
             if (!role) {
               return usage("--role is manager or worker");
             }
             spec.set_desired_role(*role);
           }
           if (std::string a = f.Get("availability"); !a.empty()) {
             static const std::map<std::string, v1::NodeSpec::Availability> kAvailability = {
                 {"active", v1::NodeSpec::ACTIVE},
                 {"pause", v1::NodeSpec::PAUSE},
                 {"drain", v1::NodeSpec::DRAIN}};
             auto it = kAvailability.find(a);
             if (it == kAvailability.end()) {
               return usage("--availability is active, pause or drain");
             }
             spec.set_availability(it->second);
           }
           auto updated = c.UpdateNode(arg(1), node->meta().version(), spec);
           // Attempts 1 to 4 may go round again, and the result of the fifth is printed whatever
           // it is. The message is checked as well as the code, so that a failed precondition of
           // another kind is reported at once instead of being repeated.
           if (!updated && attempt < 5 &&
               qvorch::CodeOf(updated.error()) == qvorch::Code::kFailedPrecondition &&
               updated.error().Message().find("out of sequence") != std::string::npos) {
             continue;
           }
           return Print(updated);
         }
       }},
      {"rm-node",
       [&] {
         // The force flag is read when the command runs; the other rm commands ignore it.
         return removal([&](const std::string& id) { return c.RemoveNode(id, f.Bool("force")); });
       }},
      {"rm-service",
       [&] { return removal([&](const std::string& id) { return c.RemoveService(id); }); }},
      {"rm-task", [&] { return removal([&](const std::string& id) { return c.RemoveTask(id); }); }},
      {"rm-config",
       [&] { return removal([&](const std::string& id) { return c.RemoveConfig(id); }); }},
      {"rm-secret",
       [&] { return removal([&](const std::string& id) { return c.RemoveSecret(id); }); }},
  };
  auto it = commands.find(cmd);
  if (it == commands.end()) {
    std::cerr << "unknown command " << cmd << "\n" << kHelp;
    return kUsage;
  }
  Outcome out = it->second();
  // Pushes out what the command printed before the error is written, so the two keep their order
  // when both streams go to one place.
  std::cout.flush();
  if (out) {
    std::cerr << out->message << "\n";
    return out->code;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
