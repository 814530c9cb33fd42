/*
 * Calls ECS operations with JSON requests and decodes the answers into plain structs. Each Client
 * method builds a request and passes it to `call` with a decoder; `call` sends it and puts the
 * operation's name in front of any error. The decoders parse the body into an object and read it
 * through one Reader, which collects the first type error while decoding goes on. A decoder must
 * therefore test the Reader's `err` before it returns its value. Absent members mostly read as
 * empty, so a type error is what makes an answer fail.
 */
#include "platform/clients/aws/ecs.h"

#include <nlohmann/json.hpp>

#include "platform/base/fmt.h"

namespace aws::ecs {

namespace {

using nlohmann::json;

// Reads the members of one answer; the first member of a wrong type is kept as the error.
class Reader {
 public:
  // A member that is absent or null gives nullptr.
  const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      return nullptr;
    }
    // Points into the parsed document, which must outlive the use of the pointer.
    return &*it;
  }
  // Absent, null and wrongly typed members all give an empty string; only the wrong type sets
  // `err`.
  std::string text(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v == nullptr) {
      return {};
    }
    if (!v->is_string()) {
      fail(key, "a string");
      return {};
    }
    return v->get<std::string>();
  }
  std::optional<std::string> optionalText(const json& obj, const char* key) {
    // Keeps "absent" apart from "empty", which text() alone cannot do. A wrong type still goes
    // through text() and sets `err`.
    if (member(obj, key) == nullptr) {
      return std::nullopt;
    }
    return text(obj, key);
  }
  int64_t number(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v == nullptr) {
      return 0;
    }
    // A float is refused even when it is whole: 80 passes, 80.0 does not.
    if (!v->is_number_integer()) {
      fail(key, "an integer");
      return 0;
    }
    return v->get<int64_t>();
  }
  // Calls `each` with every object of the array member.
  template <class F>
  void objects(const json& obj, const char* key, F each) {
    const json* v = member(obj, key);
    if (v == nullptr) {
      return;
    }
    if (!v->is_array()) {
      fail(key, "an array");
      return;
    }
    for (const auto& e : *v) {
      if (!e.is_object()) {
        fail(key, "an array of objects");
        return;
      }
      each(e);
    }
  }
  // Stops at the first element that is not a string and returns what it has; as in objects(),
  // `err` marks that as unusable.
  std::vector<std::string> texts(const json& obj, const char* key) {
    std::vector<std::string> out;
    const json* v = member(obj, key);
    if (v == nullptr) {
      return out;
    }
    if (!v->is_array()) {
      fail(key, "an array");
      return out;
    }
    for (const auto& e : *v) {
      if (!e.is_string()) {
        fail(key, "an array of strings");
        return out;
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  std::vector<PortBinding> ports(const json& obj, const char* key) {
    std::vector<PortBinding> out;
    objects(obj, key, [&](const json& p) {
      // A binding without one of its ports gets 0 for it.
      out.push_back(PortBinding{number(p, "containerPort"), number(p, "hostPort")});
    });
    return out;
  }
  void fail(const char* key, const char* want) {
    // Later errors are dropped, so the message names the first problem in reading order, which is
    // usually closer to the cause.
    if (!err) {
      err = base::Errorf("%q is not %s", key, want);
    }
  }
  std::optional<base::Error> err;
};

base::Result<json> parseObject(std::string_view body) {
  // The last argument turns exceptions off; a syntax error then shows up as a discarded value.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::NewError("answer is not a JSON object");
  }
  return doc;
}

base::Result<Page> decodePage(std::string_view body, const char* key) {
  auto doc = parseObject(body);
  if (!doc) {
    return doc.error();
  }
  Reader r;
  // Braced initialisers run from left to right, so with both members wrong the error is about
  // `key` and not "nextToken".
  Page page{r.texts(*doc, key), r.text(*doc, "nextToken")};
  if (r.err) {
    return *r.err;
  }
  return page;
}

// Shares the caller's Reader, so an error deep inside a container fails the whole answer.
Container decodeContainer(Reader& r, const json& c) {
  Container out{.Name = r.text(c, "name"), .NetworkBindings = r.ports(c, "networkBindings")};
  r.objects(c, "networkInterfaces", [&](const json& n) {
    out.NetworkInterfaces.push_back(NetworkInterface{r.text(n, "privateIpv4Address")});
  });
  return out;
}

Task decodeTask(Reader& r, const json& t) {
  Task out{.TaskArn = r.text(t, "taskArn"),
           .LastStatus = r.text(t, "lastStatus"),
           .Group = r.text(t, "group"),
           .ContainerInstanceArn = r.optionalText(t, "containerInstanceArn"),
           .TaskDefinitionArn = r.text(t, "taskDefinitionArn")};
  // Attachments are only counted, though each must still be an object.
  r.objects(t, "attachments", [&](const json&) { out.Attachments++; });
  r.objects(t, "containers",
            [&](const json& c) { out.Containers.push_back(decodeContainer(r, c)); });
  return out;
}

ContainerDefinition decodeDefinition(Reader& r, const json& d) {
  ContainerDefinition out{.Name = r.text(d, "name"), .PortMappings = r.ports(d, "portMappings")};
  // Labels are a map with free names, so they are walked here instead of being read by key.
  if (const json* labels = r.member(d, "dockerLabels")) {
    if (!labels->is_object()) {
      r.fail("dockerLabels", "an object");
      return out;
    }
    for (const auto& [k, v] : labels->items()) {
      // A null label keeps its name with an empty value, unlike a null member elsewhere, which
      // counts as absent.
      if (v.is_null()) {
        out.DockerLabels.emplace(k, "");
      } else if (v.is_string()) {
        out.DockerLabels.emplace(k, v.get<std::string>());
      } else {
        r.fail("dockerLabels", "an object of strings");
        return out;
      }
    }
  }
  return out;
}

// The operation's error, named after it; the cause is kept (a cancellation stays one).
base::Error named(std::string_view operation, const base::Error& err) {
  // For example, "ListTasks" and the message "timeout" give "ListTasks: timeout".
  return base::Errorf("%s: %s", operation, err.Message()).WithCause(err);
}

}  // namespace

base::Result<Page> DecodeListClusters(std::string_view body) {
  return decodePage(body, "clusterArns");
}

base::Result<Page> DecodeListTasks(std::string_view body) { return decodePage(body, "taskArns"); }

base::Result<std::vector<Task>> DecodeDescribeTasks(std::string_view body) {
  auto doc = parseObject(body);
  if (!doc) {
    return doc.error();
  }
  Reader r;
  std::vector<Task> tasks;
  // An answer without "tasks" gives an empty vector, so callers cannot count on one result for
  // each task they asked for.
  r.objects(*doc, "tasks", [&](const json& t) { tasks.push_back(decodeTask(r, t)); });
  if (r.err) {
    return *r.err;
  }
  return tasks;
}

base::Result<std::vector<ContainerInstance>> DecodeDescribeContainerInstances(
    std::string_view body) {
  auto doc = parseObject(body);
  if (!doc) {
    return doc.error();
  }
  Reader r;
  std::vector<ContainerInstance> out;
  // One Reader covers the whole array, so a single malformed entry fails the answer and not just
  // that entry.
  r.objects(*doc, "containerInstances", [&](const json& c) {
    out.push_back(ContainerInstance{r.text(c, "containerInstanceArn"), r.text(c, "ec2InstanceId")});
  });
  if (r.err) {
    return *r.err;
  }
  return out;
}

base::Result<TaskDefinition> DecodeDescribeTaskDefinition(std::string_view body) {
  auto doc = parseObject(body);
  if (!doc) {
    return doc.error();
  }
  Reader r;
  TaskDefinition out;
  const json* def = r.member(*doc, "taskDefinition");
  // Here absence is an error, unlike in the list decoders: an empty definition would look like a
  // task without containers.
  if (def == nullptr || !def->is_object()) {
    return base::NewError("answer has no task definition");
  }
  r.objects(*def, "containerDefinitions",
            [&](const json& d) { out.ContainerDefinitions.push_back(decodeDefinition(r, d)); });
  if (r.err) {
    return *r.err;
  }
  return out;
}

base::Result<std::shared_ptr<Client>> Client::New(const std::string& region, Credentials creds,
                                                  const Environment& env,
                                                  std::function<void(std::string_view)> trace) {
  // This local name hides the `json` type alias for the rest of the function.
  auto json = JSONClient::New(ServiceConfig{.SigningName = "ecs",
                                            .EnvName = "ECS",
                                            .TargetPrefix = "AmazonEC2ContainerServiceV20141113",
                                            .JSONVersion = "1.1",
                                            .Region = region,
                                            .Trace = std::move(trace)},
                              std::move(creds), env);
  if (!json) {
    return json.error();
  }
  auto client = std::shared_ptr<Client>(new Client());
  client->json_ = std::move(*json);
  return client;
}

namespace {

// One operation: the request, the call and the answer's reader, any error named after it.
template <class Decode>
auto call(const JSONClient& client, const base::Context& ctx, std::string_view operation,
          const json& request, Decode decode) -> decltype(decode(std::string_view())) {
  auto body = client.Call(ctx, operation, request.dump());
  if (!body) {
    return named(operation, body.error());
  }
  // `body` stays alive during decoding, since the decoder only gets a view of it.
  auto out = decode(*body);
  if (!out) {
    return named(operation, out.error());
  }
  return out;
}

}  // namespace

base::Result<Page> Client::ListClusters(const base::Context& ctx,
                                        const std::string& nextToken) const {
  // An explicit object, because a default json value would be dumped as "null" and not "{}" when
  // there is no token.
  json req = json::object();
  if (!nextToken.empty()) {
    req["nextToken"] = nextToken;
  }
  // Fetches one page; unlike ListTasks, the caller passes NextToken back to go on.
  return call(*json_, ctx, "ListClusters", req, DecodeListClusters);
}

base::Status Client::ListTasks(
    const base::Context& ctx, const std::string& cluster, const std::string& desiredStatus,
    const std::function<bool(const std::vector<std::string>&)>& page) const {
  std::string token;
  while (true) {
    // Built anew for each page, so cluster and status go out again with the token.
    json req = {{"cluster", cluster}, {"desiredStatus", desiredStatus}};
    if (!token.empty()) {
      req["nextToken"] = token;
    }
    auto p = call(*json_, ctx, "ListTasks", req, DecodeListTasks);
    // Pages delivered before a failure are not taken back, so the callback may have run even when
    // an error is returned.
    if (!p) {
      return p.error();
    }
    // The page is handed over before the token is tested, so a single page without a token still
    // reaches the callback. A callback that returns false ends the loop with Ok.
    if (!page(p->Arns) || p->NextToken.empty()) {
      return base::Ok();
    }
    token = std::move(p->NextToken);
  }
}

base::Result<std::vector<Task>> Client::DescribeTasks(const base::Context& ctx,
                                                      const std::string& cluster,
                                                      const std::vector<std::string>& tasks) const {
  // nlohmann reads a list of pairs that begin with strings as an object, and the vector becomes a
  // JSON array.
  return call(*json_, ctx, "DescribeTasks", {{"cluster", cluster}, {"tasks", tasks}},
              DecodeDescribeTasks);
}

base::Result<std::vector<ContainerInstance>> Client::DescribeContainerInstances(
    const base::Context& ctx, const std::string& cluster,
    const std::vector<std::string>& containerInstances) const {
  return call(*json_, ctx, "DescribeContainerInstances",
              {{"cluster", cluster}, {"containerInstances", containerInstances}},
              DecodeDescribeContainerInstances);
}

base::Result<TaskDefinition> Client::DescribeTaskDefinition(
    const base::Context& ctx, const std::string& taskDefinition) const {
  // The definition is a single object, so there is neither a cluster nor a paging token in this
  // request.
  return call(*json_, ctx, "DescribeTaskDefinition", {{"taskDefinition", taskDefinition}},
              DecodeDescribeTaskDefinition);
}

}  // namespace aws::ecs
