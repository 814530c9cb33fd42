// The ECS provider against one fake serving the ECS API, the EC2 Query API and the instance
// metadata service; its request log is how the tests count calls and read their bodies.
#include "korvane/provider/ecs/provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "korvane/provider/log_recorder_test_util.h"
#include "korvane/provider/loop.h"
#include "korvane/safe/pool.h"
#include "test/fakeapi/fake_api.h"

namespace korvane::provider::ecs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Completes an operation name into the X-Amz-Target header that the fake's routes match on;
// Requests cuts it off again to read the operation back from the log.
constexpr std::string_view kTargetPrefix = "AmazonEC2ContainerServiceV20141113.";

// One instance of a DescribeInstances answer. Fixture::ec2 writes the strings into the XML
// unescaped, so they must hold no markup.
struct Host {
  std::string id;
  std::string ip;
  std::string state;  // "" for an instance without a state
};

// The fixture: routes are tried in the order added, so the more specific come first.
class Fixture {
 public:
  // Adds the answer to one ECS operation. With the default `bodyContains` the route takes any body
  // of that operation, so it works as a fallback and has to be added after the narrower ones: in
  // MainFixture the request naming bridge00001 meets its own DescribeTasks route, and the request
  // for the other page's tasks falls through to the unconditional one.
  Fixture& ecs(const std::string& op, json body, const std::string& bodyContains = "",
               int status = 200) {
    routes_.push_back({{"method", "POST"},
                       {"path", "/"},
                       {"headers", {{"X-Amz-Target", std::string(kTargetPrefix) + op}}},
                       {"bodyContains", bodyContains},
                       {"status", status},
                       {"body", std::move(body)}});
    return *this;
  }
  // Adds a DescribeInstances answer with the hosts in one reservation. The default condition is
  // the fixed start of the form body, so it takes any list of instance IDs; a test that pages
  // passes a narrower part and a `nextToken`.
  Fixture& ec2(const std::vector<Host>& hosts,
               const std::string& bodyContains = "Action=DescribeInstances&Version=2016-11-15",
               const std::string& nextToken = "") {
    std::string xml =
        R"(<?xml version="1.0" encoding="UTF-8"?>)"
        R"(<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">)"
        "<reservationSet><item><instancesSet>";
    for (const auto& h : hosts) {
      xml += "<item><instanceId>" + h.id + "</instanceId><privateIpAddress>" + h.ip +
             "</privateIpAddress>";
      if (!h.state.empty()) {
        xml += "<instanceState><code>16</code><name>" + h.state + "</name></instanceState>";
      }
      xml += "</item>";
    }
    xml += "</instancesSet></item></reservationSet>";
    // Only an answer with a further page carries this element; without it the client takes the
    // page for the last.
    if (!nextToken.empty()) {
      xml += "<nextToken>" + nextToken + "</nextToken>";
    }
    xml += "</DescribeInstancesResponse>";
    routes_.push_back({{"method", "POST"},
                       {"path", "/"},
                       {"bodyContains", bodyContains},
                       {"responseHeaders", {{"Content-Type", "text/xml;charset=UTF-8"}}},
                       {"body", xml}});
    return *this;
  }
  // Answers any DescribeInstances with status 401 and the EC2 Query API's error document. The
  // provider's error is expected to carry the code and the message out of that body.
  Fixture& ec2Error(const std::string& code, const std::string& message) {
    routes_.push_back(
        {{"method", "POST"},
         {"path", "/"},
         {"bodyContains", "Action=DescribeInstances"},
         {"status", 401},
         {"body", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response><Errors><Error><Code>" +
                      code + "</Code><Message>" + message +
                      "</Message></Error></Errors><RequestID>r</RequestID></Response>"}});
    return *this;
  }
  // The metadata service is read in two steps: a PUT yields a session token, and the document is
  // served only to a GET that carries it. A client that skips the token matches no route here and
  // learns no region.
  Fixture& metadata(const std::string& region) {
    routes_.push_back({{"method", "PUT"}, {"path", "/latest/api/token"}, {"body", "tok"}});
    routes_.push_back({{"method", "GET"},
                       {"path", "/latest/dynamic/instance-identity/document"},
                       {"headers", {{"X-aws-ec2-metadata-token", "tok"}}},
                       {"body", {{"region", region}, {"instanceId", "i-self"}}}});
    return *this;
  }
  std::string Dump() const { return json{{"routes", routes_}}.dump(); }

 private:
  // Made an array at once, since a default json is null and a fixture without routes would be
  // dumped as null instead of an empty list.
  json routes_ = json::array();
};

// A container as DescribeTasks reports it. `eni` is the address of the container's own network
// interface; when it is empty the key is left out, as for a bridge container, which is reached
// through `bindings` and its host.
json Container(const std::string& name, json bindings = json::array(),
               const std::string& eni = "") {
  json c = {{"name", name}, {"networkBindings", std::move(bindings)}};
  if (!eni.empty()) {
    // The brace levels count: the inner pair makes an object, and the extra level around it an
    // array of one object. With one level fewer the value would be the object itself.
    c["networkInterfaces"] = {{{"privateIpv4Address", eni}}};
  }
  return c;
}

// A task of a DescribeTasks answer. An empty `containerInstance` leaves the ARN out, so the task
// leads to no EC2 host; `attachments` adds the elastic network interface that awsvpc tasks have.
json Task(const std::string& arn, const std::string& status, const std::string& group,
          const std::string& containerInstance, const std::string& definition, json containers,
          bool attachments = false) {
  json t = {{"taskArn", arn},
            {"lastStatus", status},
            {"group", group},
            {"taskDefinitionArn", definition},
            {"containers", std::move(containers)}};
  if (!containerInstance.empty()) {
    t["containerInstanceArn"] = containerInstance;
  }
  if (attachments) {
    t["attachments"] = {{{"id", "eni-attachment"}, {"type", "ElasticNetworkInterface"}}};
  }
  return t;
}

// A whole DescribeTaskDefinition answer with a single container definition. `container` has to
// equal the name of the task's container for the two to be matched.
json Definition(const std::string& container, json portMappings, json labels = json::object()) {
  return {{"taskDefinition",
           {{"containerDefinitions",
             {{{"name", container},
               {"portMappings", std::move(portMappings)},
               {"dockerLabels", std::move(labels)}}}}}}};
}

// Serves both as a network binding of a running container and as a port mapping of a definition,
// since both use these two keys. Binding(80, 0) in a definition leaves the host port to be
// assigned at the start; Binding(80, 32768) in the task then holds the assigned one.
json Binding(int container, int host) { return {{"containerPort", container}, {"hostPort", host}}; }

// For tasks `id` includes the cluster, as in "c1/bridge00001".
std::string Arn(const std::string& kind, const std::string& id) {
  return "arn:aws:ecs:us-east-1:123456789012:" + kind + "/" + id;
}

// Finds `part` anywhere in a line. Recorded lines begin with their level, as in "debug:Unable to
// find", so a `part` can pin down the level along with the message.
bool Logged(const testutil::RecordLogs& logs, std::string_view part) {
  for (const auto& l : logs.Lines()) {
    if (l.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Counts lines, not occurrences: a line holding `part` twice adds one.
size_t CountLogged(const testutil::RecordLogs& logs, std::string_view part) {
  size_t n = 0;
  for (const auto& l : logs.Lines()) {
    n += l.find(part) != std::string::npos ? 1 : 0;
  }
  return n;
}

// The logged requests, decoded; ECS ones carry their operation under "op".
std::vector<json> Requests(const test::fakeapi::FakeAPI& fake) {
  std::vector<json> out;
  for (const auto& line : fake.Requests()) {
    json r = json::parse(line);
    std::string target = r["headers"].value("X-Amz-Target", "");
    // An ECS body is JSON and is parsed into "request"; an EC2 body is a form and stays text under
    // "body". A request of neither kind, such as a metadata read, gets no "op", which is how tests
    // notice it.
    if (target.starts_with(kTargetPrefix)) {
      r["op"] = target.substr(kTargetPrefix.size());
      r["request"] = json::parse(r["body"].get<std::string>());
    } else if (r["body"].get<std::string>().starts_with("Action=DescribeInstances")) {
      r["op"] = "DescribeInstances";
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Keeps the order of the log, so tests can compare sequences of calls. The log is not reset
// between loads: counts add up over the loads, and over the providers that share one fake.
std::vector<json> Requests(const test::fakeapi::FakeAPI& fake, const std::string& op) {
  std::vector<json> out;
  for (auto& r : Requests(fake)) {
    if (r.value("op", "") == op) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

// One provider run against the fake at `url`, with a test clock and a cache of its own. `hooks`
// holds pointers to `clock` and `cache`, so the object has to stay in place. `clock` is declared
// ahead of `cache`, which is built from it, and `pool` comes last, after the members its routine
// uses.
struct Running {
  Running(LiveProvider p, const std::string& url) : settings(std::move(p)), cache(clock) {
    // Sends all three services to the fake and reports every other variable as unset, so that the
    // machine's own environment has no effect through this hook.
    hooks.Env.Get = [url](std::string_view name) -> std::optional<std::string> {
      if (name == "AWS_ENDPOINT_URL_ECS" || name == "AWS_ENDPOINT_URL_EC2" ||
          name == "AWS_EC2_METADATA_SERVICE_ENDPOINT") {
        return url;
      }
      return std::nullopt;
    };
    hooks.Clock = &clock;
    hooks.Cache = &cache;
  }
  // Separate from the constructor, so that a test can fill the cache before the first load.
  void Start() {
    pool.GoCtx([this](base::Context ctx) { settings.run(ctx, ch, hooks); });
  }
  // The routine captured `this`, so it is ended here, before any member is destroyed.
  ~Running() { pool.Cleanup(); }
  TestLoopClock clock;
  base::Chan<types::ConfigMessage> ch;
  LiveProvider settings;
  TaskDefinitionCache cache;
  Hooks hooks;
  safe::Pool pool{base::Background()};
};

// The base settings that tests alter field by field. The region is given, so no metadata read is
// needed; RefreshSeconds matters only where a test turns Watch on.
LiveProvider Settings() {
  LiveProvider p;
  p.Region = "us-east-1";
  p.AccessKeyID = "AKID";
  p.SecretAccessKey = "secret";
  p.ExposedByDefault = true;
  p.RefreshSeconds = 15;
  p.Clusters = {"c1", "c2"};
  return p;
}

// Cluster c1: a bridge task on an EC2 host, a task still starting, an awsvpc task, a task whose
// container has no definition; c2 has no running task.
Fixture MainFixture() {
  Fixture f;
  // Bodies are matched as text, so the conditions depend on the order of the keys. The first
  // request for c1 ends in "desiredStatus":"RUNNING"}, and the closing brace in the condition
  // keeps that route from taking the request for page two, which goes on with "nextToken":"p2" and
  // so reaches the third route. The awsvpc container also carries Binding(1, 2), which must not
  // turn up in the result: its port has to come from the definition, 8080.
  f.ecs("ListTasks", {{"taskArns", json::array()}}, R"("cluster":"c2")")
      .ecs("ListTasks", {{"taskArns", {Arn("task", "c1/bridge00001")}}, {"nextToken", "p2"}},
           R"("cluster":"c1","desiredStatus":"RUNNING"})")
      .ecs("ListTasks",
           {{"taskArns",
             {Arn("task", "c1/pending0002"), Arn("task", "c1/awsvpc000003"),
              Arn("task", "c1/nodef0000004")}}},
           R"("nextToken":"p2")")
      .ecs("DescribeTasks",
           {{"tasks",
             {Task(Arn("task", "c1/bridge00001"), "RUNNING", "service:web", Arn("ci", "1"),
                   Arn("td", "web:1"), {Container("app", {Binding(80, 32768)})})}}},
           "bridge00001")
      .ecs("DescribeTasks",
           {{"tasks",
             {Task(Arn("task", "c1/pending0002"), "PENDING", "service:web", Arn("ci", "1"),
                   Arn("td", "web:1"), {Container("app", {Binding(80, 32769)})}),
              Task(Arn("task", "c1/awsvpc000003"), "RUNNING", "service:api", "", Arn("td", "api:2"),
                   {Container("api", {Binding(1, 2)}, "10.0.3.3")}, true),
              Task(Arn("task", "c1/nodef0000004"), "RUNNING", "family:x", Arn("ci", "1"),
                   Arn("td", "web:1"), {Container("sidecar")})}}})
      .ecs("DescribeContainerInstances",
           {{"containerInstances",
             {{{"containerInstanceArn", Arn("ci", "1")}, {"ec2InstanceId", "i-1"}}}}})
      .ecs("DescribeTaskDefinition", Definition("api", {Binding(8080, 8080)}), "api:2")
      .ecs("DescribeTaskDefinition", Definition("app", {Binding(80, 0)}), "web:1")
      .ec2({{"i-1", "10.0.1.1", "running"}})
      .metadata("us-east-1");
  return f;
}

TEST(ECSProvider, RunningContainersOfTheClusters) {
  testutil::RecordLogs logs;
  auto fake = test::fakeapi::FakeAPI::Start(MainFixture().Dump());
  ASSERT_TRUE(fake) << fake.error().Message();
  LiveProvider p = Settings();
  // Makes the provider log its exchanges, which the checks on the masked Authorization header
  // read.
  p.Trace = true;
  Running r(p, (*fake)->URL());
  r.Start();
  auto m = r.ch.Recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ProviderName, "ecs");
  const auto& c = *m->Configuration;
  ASSERT_EQ(c.Backends.size(), 2u);
  // Bindings and the EC2 host for the bridge task; the definition, the interface and the task's
  // state for the awsvpc one; the starting task contributes nothing.
  const auto& web = c.Backends.at("backend-service-web-app")->Servers;
  // The starting task has the same group, container name and definition, so if it counted it would
  // be a second server here, on port 32769.
  ASSERT_EQ(web.size(), 1u);
  // Group "service:web" and container "app" give "service-web-app", and the task's ID from its ARN
  // ends the server's name. The address is that of i-1, found through container instance ci/1, and
  // 32768 is the host side of the task's binding.
  EXPECT_EQ(web.at("server-service-web-app-bridge00001").URL, "http://10.0.1.1:32768");
  EXPECT_EQ(c.Backends.at("backend-service-api-api")
                ->Servers.at("server-service-api-api-awsvpc000003")
                .URL,
            "http://10.0.3.3:8080");
  EXPECT_EQ(c.Frontends.size(), 2u);
  EXPECT_EQ(
      c.Frontends.at("frontend-service-web-app")->Routes.at("route-frontend-service-web-app").Rule,
      "Host:service-web-app");
  // The fourth task runs with web:1, which defines "app" but not "sidecar": the container is
  // skipped with a debug line and the load goes on.
  EXPECT_TRUE(Logged(logs, "debug:Unable to find container definition for sidecar"));
  r.pool.Cleanup();  // Watch off: the routine has ended after its one message
  EXPECT_FALSE(r.ch.TryRecv());
  EXPECT_FALSE(Logged(logs, "error:"));
  // The trace shows each exchange without its signature.
  EXPECT_TRUE(Logged(logs, "X-Amz-Target"));
  EXPECT_TRUE(Logged(logs, "Authorization: ***"));
  EXPECT_FALSE(Logged(logs, "Signature="));

  auto listTasks = Requests(**fake, "ListTasks");
  ASSERT_EQ(listTasks.size(), 3u);  // c1 over two pages, then c2
  EXPECT_EQ(listTasks[1]["request"]["nextToken"], "p2");
  EXPECT_EQ(listTasks[2]["request"]["cluster"], "c2");
  // One call for each page that lists tasks; the empty page of c2 leads to none.
  EXPECT_EQ(Requests(**fake, "DescribeTasks").size(), 2u);
  // Only the bridge tasks have container instances (repeats kept).
  auto instances = Requests(**fake, "DescribeContainerInstances");
  ASSERT_EQ(instances.size(), 1u);
  // These are the bridge task and the "sidecar" task, both on ci/1. The starting task is on it
  // too, so a count of two shows that it was dropped before this lookup.
  EXPECT_EQ(instances[0]["request"]["containerInstances"].size(), 2u);
  // Three calls for two definitions: the cache goes by task, so web:1 is described for the bridge
  // task and again for the "sidecar" one.
  EXPECT_EQ(Requests(**fake, "DescribeTaskDefinition").size(), 3u);
  ASSERT_EQ(Requests(**fake, "DescribeInstances").size(), 1u);
  EXPECT_EQ(Requests(**fake, "DescribeInstances")[0]["body"],
            "Action=DescribeInstances&Version=2016-11-15&InstanceId.1=i-1");
  // Every request signed for its own service, in the region; no metadata read.
  for (const auto& req : Requests(**fake)) {
    // A metadata request carries no "op" and would fail here.
    ASSERT_TRUE(req.contains("op")) << req.dump();
    std::string service = req["op"] == "DescribeInstances" ? "ec2" : "ecs";
    EXPECT_NE(req["headers"].value("Authorization", "").find("AWS4-HMAC-SHA256 Credential=AKID/"),
              std::string::npos);
    // The credential scope reads access key, date, region, service and "aws4_request". The date
    // changes from day to day, so the parts before and after it are checked apart.
    EXPECT_NE(req["headers"]
                  .value("Authorization", "")
                  .find("/us-east-1/" + service + "/aws4_request, SignedHeaders="),
              std::string::npos)
        << req.dump();
  }
}

TEST(ECSProvider, ClusterChoice) {
  struct Case {
    std::string name;
    bool autoDiscover;
    std::string deprecated;
    std::vector<std::string> wantListed;
  };
  const Case cases[] = {
      {"auto-discovery ignores the configured names", true, "", {"c1", "c3", "c4"}},
      {"the deprecated Cluster overrides Clusters", false, "c4", {"c4"}},
      {"else Clusters", false, "", {"c1", "c2"}},
  };
  Fixture f;
  // The route for page n2 comes first because the next one has no condition and would answer that
  // request as well, handing out n2 again and again. Read in order, the pages give c1 and c3, then
  // c4.
  f.ecs("ListClusters", {{"clusterArns", {"c4"}}}, R"("nextToken":"n2")")
      .ecs("ListClusters", {{"clusterArns", {"c1", "c3"}}, {"nextToken", "n2"}})
      .ecs("ListTasks", {{"taskArns", json::array()}});
  auto fake = test::fakeapi::FakeAPI::Start(f.Dump());
  ASSERT_TRUE(fake);
  // The cases share one fake, whose log only grows; `seen` marks where the current case's requests
  // begin.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RecordLogs logs;
    LiveProvider p = Settings();
    p.AutoDiscoverClusters = c.autoDiscover;
    p.Cluster = c.deprecated;
    Running r(p, (*fake)->URL());
    r.Start();
    auto m = r.ch.Recv();
    ASSERT_TRUE(m);
    // Clusters without running tasks: an empty configuration, sent like any other.
    EXPECT_TRUE(m->Configuration->Backends.empty());
    EXPECT_TRUE(m->Configuration->Frontends.empty());
    // Ends the routine first, so that no request of this case can be logged after the count is
    // taken.
    r.pool.Cleanup();
    auto listed = Requests(**fake, "ListTasks");
    std::vector<std::string> clusters;
    for (size_t i = seen; i < listed.size(); ++i) {
      clusters.push_back(listed[i]["request"]["cluster"]);
    }
    seen = listed.size();
    EXPECT_EQ(clusters, c.wantListed);
    EXPECT_EQ(Logged(logs,
                     "warning:Deprecated configuration found: ecs.cluster. Please use "
                     "ecs.clusters instead."),
              !c.deprecated.empty());
  }
  // Both come from the auto-discovery case, one per page; configured names cause no listing.
  EXPECT_EQ(Requests(**fake, "ListClusters").size(), 2u);
}

TEST(ECSProvider, LookupsInPiecesOfAHundred) {
  // 250 bridge tasks, each on a container instance of its own, over three ListTasks pages; each
  // piece of container instances is answered with its own.
  Fixture f;
  json tasks = json::array();
  json containerInstances = json::array();
  std::vector<Host> hosts;
  json pages[3] = {json::array(), json::array(), json::array()};
  // Index i / 100 fills the pages with 100, 100 and 50 tasks. The zero-padded IDs sort as text in
  // numeric order, and the host port 30000 + i differs from task to task.
  for (int i = 0; i < 250; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "task%08d", i);
    std::string ci = Arn("ci", std::to_string(i));
    pages[i / 100].push_back(Arn("task", std::string("c1/") + id));
    tasks.push_back(Task(Arn("task", std::string("c1/") + id), "RUNNING", "service:web", ci,
                         Arn("td", "web:1"), {Container("app", {Binding(80, 30000 + i)})}));
    containerInstances.push_back(
        {{"containerInstanceArn", ci}, {"ec2InstanceId", "i-" + std::to_string(i)}});
    hosts.push_back({"i-" + std::to_string(i), "10.1.0." + std::to_string(i % 250), "running"});
  }
  // A follow-up page's request repeats the cluster or the instance IDs and would match the first
  // page's route as well, so its own route is added earlier. Each DescribeTasks is answered with
  // all 250 tasks, so the three calls name each task three times, and the lookups after them still
  // have to see it once. A piece of container instances is recognized by its first ARN, with the
  // closing quote in the condition so that the whole ID has to match.
  f.ecs("ListTasks", {{"taskArns", pages[1]}, {"nextToken", "p3"}}, R"("nextToken":"p2")")
      .ecs("ListTasks", {{"taskArns", pages[2]}}, R"("nextToken":"p3")")
      .ecs("ListTasks", {{"taskArns", pages[0]}, {"nextToken", "p2"}}, R"("cluster":"c1")")
      .ecs("DescribeTasks", {{"tasks", tasks}})
      .ecs("DescribeContainerInstances",
           {{"containerInstances", {containerInstances.begin(), containerInstances.begin() + 100}}},
           R"("containerInstances":[")" + Arn("ci", "0") + "\"")
      .ecs("DescribeContainerInstances",
           {{"containerInstances",
             {containerInstances.begin() + 100, containerInstances.begin() + 200}}},
           R"("containerInstances":[")" + Arn("ci", "100") + "\"")
      .ecs("DescribeContainerInstances",
           {{"containerInstances", {containerInstances.begin() + 200, containerInstances.end()}}})
      .ecs("DescribeTaskDefinition", Definition("app", {Binding(80, 0)}))
      .ec2({hosts.begin() + 100, hosts.end()}, "&NextToken=more")
      .ec2({hosts.begin(), hosts.begin() + 100}, "&InstanceId.1=i-0&", "more")
      .ec2({hosts.begin() + 100, hosts.end()});
  auto fake = test::fakeapi::FakeAPI::Start(f.Dump());
  ASSERT_TRUE(fake);
  LiveProvider p = Settings();
  p.Clusters = {"c1"};
  Running r(p, (*fake)->URL());
  r.Start();
  auto m = r.ch.Recv();
  ASSERT_TRUE(m);
  // Fewer servers would mean that a piece or a page was lost.
  EXPECT_EQ(m->Configuration->Backends.at("backend-service-web-app")->Servers.size(), 250u);
  std::vector<size_t> sizes;
  for (const auto& req : Requests(**fake, "DescribeContainerInstances")) {
    sizes.push_back(req["request"]["containerInstances"].size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(Requests(**fake, "DescribeTasks").size(), 3u);
  // Each piece of instance IDs over all its pages: the first piece's answer has a second page.
  std::vector<std::string> described;
  for (const auto& req : Requests(**fake, "DescribeInstances")) {
    std::string body = req["body"];
    size_t ids = 0;
    // find moves `at` to the next match, and ++at steps past its first character, so that the same
    // match is not found again.
    for (size_t at = 0; (at = body.find("&InstanceId.", at)) != std::string::npos; ++at) {
      ids++;
    }
    described.push_back(std::to_string(ids) +
                        (body.find("&NextToken=more") != std::string::npos ? "+token" : ""));
  }
  // The request for the second page repeats the 100 IDs along with the token; the pieces of 100
  // and 50 after it are answered in one page each.
  EXPECT_EQ(described, (std::vector<std::string>{"100", "100+token", "100", "50"}));
}

TEST(ECSProvider, TaskDefinitionsAreCachedByTaskArn) {
  Fixture f = MainFixture();
  auto fake = test::fakeapi::FakeAPI::Start(f.Dump());
  ASSERT_TRUE(fake);
  testutil::RecordLogs logs;
  LiveProvider p = Settings();
  // With Watch on, the provider loads again at each tick instead of ending after its first
  // message.
  p.Watch = true;
  Running r(p, (*fake)->URL());
  // The bridge task's definition is known under its task ARN; the other task of web:1 is new.
  r.cache.Set(Arn("task", "c1/bridge00001"),
              std::make_shared<aws::ecs::TaskDefinition>(
                  *aws::ecs::DecodeDescribeTaskDefinition(Definition("app", {}).dump())));
  r.Start();
  // The definitions asked for so far, in order; the list grows from load to load.
  auto definitions = [&] {
    std::vector<std::string> out;
    for (const auto& req : Requests(**fake, "DescribeTaskDefinition")) {
      out.push_back(req["request"]["taskDefinition"]);
    }
    return out;
  };
  ASSERT_TRUE(r.ch.Recv());
  // Three running tasks, one of them in the cache already, leave two calls. web:1 is still
  // described for the "sidecar" task, because an entry serves the task it was stored for and not
  // the definition.
  EXPECT_EQ(definitions(), (std::vector<std::string>{Arn("td", "api:2"), Arn("td", "web:1")}));
  EXPECT_TRUE(Logged(logs, "debug:Found cached task definition for " +
                               Arn("task", "c1/bridge00001") + ". Skipping the call"));
  // A later load is served from the cache.
  EXPECT_EQ(r.clock.WaitForSleeps(1)[0], 15s);
  r.clock.Advance(15s);
  ASSERT_TRUE(r.ch.Recv());
  EXPECT_EQ(definitions().size(), 2u);
  // Once the entries' lifetime has passed, every definition is described again.
  r.clock.WaitForSleeps(2);  // the ticker waits for its next tick
  r.clock.Advance(TaskDefinitionCache::kLifetime);
  ASSERT_TRUE(r.ch.Recv());
  // The two calls from before, plus one for each of the three running tasks: the entry set by hand
  // has expired with the others.
  EXPECT_EQ(definitions().size(), 5u);
  EXPECT_EQ(r.cache.Size(), 3u);  // the expired entries were swept, the new ones stored
}

TEST(ECSProvider, FailedLoadsAreRetriedWithANewClientAndTheRegionIsKept) {
  testutil::RecordLogs logs;
  Fixture first;
  // This metadata names eu-west-3, while MainFixture's, served later, names us-east-1, so a second
  // read of the region would show in the signatures.
  first.metadata("eu-west-3")
      .ecs("ListTasks", {{"taskArns", {Arn("task", "c1/bridge00001")}}})
      .ecs("DescribeTasks",
           {{"tasks",
             {Task(Arn("task", "c1/bridge00001"), "RUNNING", "service:web", Arn("ci", "1"),
                   Arn("td", "web:1"), {Container("app", {Binding(80, 32768)})})}}})
      .ecs("DescribeContainerInstances",
           {{"containerInstances",
             {{{"containerInstanceArn", Arn("ci", "1")}, {"ec2InstanceId", "i-1"}}}}})
      .ecs("DescribeTaskDefinition",
           {{"__type", "ClientException"}, {"message", "Unable to describe task definition."}}, "",
           400)
      .ec2({{"i-1", "10.0.1.1", "running"}});
  auto fake = test::fakeapi::FakeAPI::Start(first.Dump());
  ASSERT_TRUE(fake);
  // The provider keeps the URL it was given, so the second fake has to listen at this same address
  // once the first is stopped.
  std::string addr = (*fake)->Addr();
  LiveProvider p = Settings();
  p.Region.clear();
  Running r(p, (*fake)->URL());
  r.Start();
  // The first sleep is the pause before the retry, so by now the first attempt has failed and has
  // been logged.
  r.clock.WaitForSleeps(1);
  EXPECT_TRUE(Logged(logs,
                     "error:Unable to describe task definition: DescribeTaskDefinition: "
                     "ClientException: Unable to describe task definition."));
  EXPECT_TRUE(Logged(logs,
                     "error:Provider connection error DescribeTaskDefinition: "
                     "ClientException: Unable to describe task definition., retrying in "));
  EXPECT_FALSE(r.ch.TryRecv());
  // The next attempt finds the definitions; the region read at first is kept.
  (*fake)->Stop();
  Fixture good = MainFixture();
  auto again = test::fakeapi::FakeAPI::Start(good.Dump(), {.TCP = addr});
  ASSERT_TRUE(again) << again.error().Message();
  // Two minutes outlast the first retry delay, so the next attempt starts at once.
  r.clock.Advance(2min);
  auto m = r.ch.Recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Configuration->Backends.size(), 2u);
  EXPECT_EQ(CountLogged(logs,
                        "info:No EC2 region provided, querying instance metadata "
                        "endpoint..."),
            1u);
  // Counted over both fakes: the one read belongs to the first attempt, and the stopped fake still
  // has it in its log.
  size_t documents = 0;
  for (const auto* f : {fake->get(), again->get()}) {
    for (const auto& req : Requests(*f)) {
      documents += req["path"] == "/latest/dynamic/instance-identity/document" ? 1 : 0;
      if (req.contains("op")) {
        EXPECT_NE(req["headers"].value("Authorization", "").find("/eu-west-3/"), std::string::npos);
      }
    }
  }
  EXPECT_EQ(documents, 1u);
  r.pool.Cleanup();
  EXPECT_FALSE(Logged(logs, "Cannot connect to Provider api"));
}

// One awsvpc task of the given definition; `broken` replaces the routes tried first.
std::string OneTask(json ports, json labels, Fixture broken = {}) {
  // Unlike the awsvpc task of MainFixture, this one names a container instance, so the load also
  // calls DescribeInstances, which the EC2 error case needs.
  broken.ecs("ListTasks", {{"taskArns", {Arn("task", "c1/awsvpc000003")}}})
      .ecs("DescribeTasks",
           {{"tasks",
             {Task(Arn("task", "c1/awsvpc000003"), "RUNNING", "service:api", Arn("ci", "1"),
                   Arn("td", "api:2"), {Container("api", json::array(), "10.0.3.3")}, true)}}})
      .ecs("DescribeContainerInstances",
           {{"containerInstances",
             {{{"containerInstanceArn", Arn("ci", "1")}, {"ec2InstanceId", "i-1"}}}}})
      .ec2({{"i-1", "10.0.1.1", "running"}})
      .ecs("DescribeTaskDefinition", Definition("api", std::move(ports), std::move(labels)));
  return broken.Dump();
}

TEST(ECSProvider, LoadErrorsFailTheAttempt) {
  struct Case {
    std::string name;
    std::string fixture;
    std::string want;  // a part of the error
  };
  // In the first case the label "web" is not a port number and the definition maps none, so
  // neither source gives a port. In the second, the rule's quote and line break would end the TOML
  // string and open a table [frontends.evil], so the load has to fail rather than write it. The
  // last two put a failing route ahead of the good ones.
  const Case cases[] = {
      {"no port mapping and no usable port label",
       OneTask(json::array(), {{"korvane.port", "web"}}),
       "has no port mapping and no usable korvane.port label"},
      {"a label that would add a table",
       OneTask({Binding(80, 80)},
               {{"korvane.frontend.rule", "Host:a\"\n[frontends.evil]\nbackend = \"x"}}),
       "cannot be written as a TOML string"},
      {"an answer that does not decode",
       OneTask({Binding(80, 80)}, {}, Fixture().ecs("ListTasks", "<html>")),
       "error:Provider connection error ListTasks: answer is not a JSON object, retrying in "},
      {"an EC2 error",
       OneTask({Binding(80, 80)}, {},
               Fixture().ec2Error("AuthFailure", "AWS was not able to validate the credentials")),
       "error:Unable to describe instances: DescribeInstances: AuthFailure: AWS was not able to "
       "validate the credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = test::fakeapi::FakeAPI::Start(c.fixture);
    ASSERT_TRUE(fake);
    testutil::RecordLogs logs;
    LiveProvider p = Settings();
    // One cluster, because OneTask's ListTasks route answers for any cluster; this also makes the
    // number of ListTasks calls equal the number of attempts.
    p.Clusters = {"c1"};
    Running r(p, (*fake)->URL());
    r.Start();
    // Each sleep is a retry delay. Waiting for the second one makes sure that the second attempt
    // has failed completely before the routine is stopped and the log counted.
    r.clock.WaitForSleeps(1);
    r.clock.Advance(2min);
    r.clock.WaitForSleeps(2);  // retried, and failing again
    r.pool.Cleanup();
    EXPECT_FALSE(r.ch.TryRecv());  // no configuration is ever sent
    EXPECT_EQ(CountLogged(logs, "error:Provider connection error "), 2u);
    EXPECT_TRUE(Logged(logs, c.want));
    // Each attempt starts over from ListTasks, whichever call failed.
    EXPECT_EQ(Requests(*fake->get(), "ListTasks").size(), 2u);
  }
}

}  // namespace
}  // namespace korvane::provider::ecs
