// The Consul catalog's tag readers, instance filter, change detection and version-2
// configuration.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "korvane/provider/consulcatalog/provider.h"
#include "korvane/provider/log_recorder_test_util.h"
#include "platform/reflect/json.h"

namespace korvane::provider::consulcatalog {
namespace {

using nlohmann::json;
using Tags = std::vector<std::string>;

// Checks the provider's logic on hand-made data, with no agent running. Entry makes one service
// instance, Update gathers instances into a catalog update with the labels derived from their
// tags, and Settings gives the provider they are fed to. The tests then call the readers, filters
// and builders directly, compare configurations as JSON and look for expected messages in recorded
// logs. Most expectations sit in tables of named cases, and some checks are chosen by the
// beginning of a case's name, so renaming a case can change what is checked.
ServiceEntry Entry(std::string service, std::string address, int port, Tags tags = {},
                   std::string nodeAddress = "10.1.0.1",
                   std::vector<std::pair<std::string, std::string>> checks = {}) {
  ServiceEntry e;
  e.Node = {"n-" + nodeAddress, std::move(nodeAddress)};
  e.Service = {service + "-" + address, std::move(service), std::move(tags), std::move(address),
               port};
  for (auto& [id, status] : checks) {
    // Each check carries the node and service ID of this entry, as a check reported for this very
    // instance would.
    e.Checks.push_back({e.Node.Node, id, status, e.Service.ID});
  }
  return e;
}

catalogUpdate Update(std::string name, std::vector<ServiceEntry> nodes) {
  Tags tags;
  // The service's tags are those of all its instances in order, with repeats kept; the labels are
  // then derived from the joined list.
  for (const auto& n : nodes) {
    tags.insert(tags.end(), n.Service.Tags.begin(), n.Service.Tags.end());
  }
  catalogUpdate u;
  // The prefix is fixed to the one that Settings uses, so a test that changes the provider's
  // Prefix does not change these labels. The parent name stays empty because generateFrontends
  // fills it in.
  u.Service = {name, "", tags, tagsToNeutralLabels(tags, "korvane")};
  u.Nodes = std::move(nodes);
  return u;
}

// The rule ends in the domain, which is empty unless a test sets it; this leaves the final dot
// that version 2 removes and version 1 keeps. TemplateVersion is not set here, so the builders use
// version 2 unless a test asks for 1.
Provider Settings() {
  Provider p;
  p.Prefix = "korvane";
  p.FrontEndRule = "Host:{{.ServiceName}}.{{.Domain}}";
  p.ExposedByDefault = true;
  p.StrictChecks = true;
  return p;
}

// Matches a part of a line, and recorded lines begin with their level, so an expectation such as
// "error:Invalid value" checks the level together with the text.
bool Logged(const testutil::RecordLogs& logs, std::string_view part) {
  for (const auto& l : logs.Lines()) {
    if (l.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(ConsulCatalogTagsTest, Readers) {
  // The mix covers a key in another case, a tag without a value, a list with a blank and an empty
  // item, a foreign prefix, and a prefixed key that has no equals sign.
  const Tags tags = {"korvane.Enable=TRUE",
                     "korvane.frontend.rule=Host:A.b",
                     "bare",
                     "korvane.tags=a, b,,c",
                     "acme.weight=3",
                     "korvane.protocol"};
  // Keys are compared without regard to case, while the value comes back as written.
  EXPECT_EQ(getTag("KORVANE.enable", tags, "d"), "TRUE");
  // A tag without an equals sign yields itself, not the default; this is why a bare korvane.enable
  // later fails as a boolean.
  EXPECT_EQ(getTag("bare", tags, "d"), "bare");
  EXPECT_EQ(getTag("korvane.frontend", tags, "d"), "d");  // only a whole key matches
  EXPECT_EQ(getTag("korvane.protocol", tags, "d"), "korvane.protocol");
  EXPECT_TRUE(hasTag("BARE", tags));
  EXPECT_FALSE(hasTag("korvane.frontend", tags));

  Provider p = Settings();
  EXPECT_EQ(p.getAttribute("frontend.rule", tags, ""), "Host:A.b");
  // The list "a, b,,c" is split at commas, trimmed, and loses its empty item.
  EXPECT_EQ(p.getConstraintTags(tags), (Tags{"a", "b", "c"}));
  // Only tags with the prefix and a value become labels. The bare korvane.protocol is dropped
  // although getTag finds it, and the key keeps its capital in korvane.Enable.
  EXPECT_EQ(tagsToNeutralLabels(tags, "korvane"),
            (label::Labels{{"korvane.Enable", "TRUE"},
                           {"korvane.frontend.rule", "Host:A.b"},
                           {"korvane.tags", "a, b,,c"}}));
  // A custom prefix is replaced by the neutral one, so acme.weight=3 is read through the same
  // label keys as korvane.weight=3.
  EXPECT_EQ(tagsToNeutralLabels(tags, "acme"), (label::Labels{{"korvane.weight", "3"}}));
  EXPECT_TRUE(tagsToNeutralLabels({"bare"}, "korvane").empty());

  // With an empty prefix names have no leading dot: the marker is plain "tags=", and
  // korvane.tags=z is then just another tag that does not match.
  p.Prefix = "";
  EXPECT_EQ(p.getPrefixedName("enable"), "enable");
  EXPECT_EQ(p.getConstraintTags({"tags=x,y", "korvane.tags=z"}), (Tags{"x", "y"}));
  p.Prefix = "Acme";  // the marker is not lower-cased: never matches
  EXPECT_TRUE(p.getConstraintTags({"Acme.tags=x"}).empty());
}

TEST(ConsulCatalogFilterTest, Instances) {
  // An empty logged text means that the messages are not checked, not that none may appear.
  struct Case {
    std::string name;
    Tags tags;
    std::vector<std::pair<std::string, std::string>> checks;
    bool exposedByDefault, strict;
    std::string prefix;
    bool want;
    std::string logged;
  };
  // Strict checking lets only "passing" through; otherwise "warning" passes as well, while
  // critical and unknown states hide the instance. One bad check is enough, even next to a passing
  // one, and an instance without checks passes. An enable value that is not a boolean is logged
  // and falls back to ExposedByDefault, which is why the two invalid cases end differently.
  const std::vector<Case> cases = {
      {"no checks pass", {}, {}, true, true, "korvane", true, ""},
      {"passing", {}, {{"serfHealth", "passing"}}, true, true, "korvane", true, ""},
      {"warning, strict", {}, {{"c", "warning"}}, true, true, "korvane", false, ""},
      {"warning, not strict", {}, {{"c", "warning"}}, true, false, "korvane", true, ""},
      {"critical", {}, {{"c", "passing"}, {"d", "critical"}}, true, false, "korvane", false, ""},
      {"unknown status", {}, {{"c", "weird"}}, true, false, "korvane", false, ""},
      {"service maintenance",
       {},
       {{"serfHealth", "passing"}, {"_service_maintenance:web-1", "critical"}},
       true,
       false,
       "korvane",
       false,
       ""},
      {"node maintenance",
       {},
       {{"_node_maintenance", "critical"}},
       true,
       false,
       "korvane",
       false,
       ""},
      {"enable=false hides",
       {"korvane.enable=false"},
       {},
       true,
       true,
       "korvane",
       false,
       "Filtering disabled Consul service web"},
      {"enable=yes is invalid: exposed by default",
       {"korvane.enable=yes"},
       {},
       true,
       true,
       "korvane",
       true,
       "error:Invalid value for enable: yes"},
      {"a bare enable tag is invalid: not exposed by default",
       {"korvane.enable"},
       {},
       false,
       true,
       "korvane",
       false,
       "error:Invalid value for enable: korvane.enable"},
      {"enable=true against the default",
       {"korvane.enable=true"},
       {},
       false,
       true,
       "korvane",
       true,
       ""},
      {"empty prefix: the key is enable", {"enable=false"}, {}, true, true, "", false, ""},
      {"constraint fails",
       {"korvane.tags=blue"},
       {},
       true,
       true,
       "korvane",
       false,
       "Service web pruned by 'tag==red' constraint"},
      {"constraint passes", {"korvane.tags=blue,red"}, {}, true, true, "korvane", true, ""},
      {"empty prefix constraint marker", {"tags=red"}, {}, true, true, "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recorded anew for each case, so a message from an earlier case cannot satisfy this one.
    testutil::RecordLogs logs;
    Provider p = Settings();
    p.ExposedByDefault = c.exposedByDefault;
    p.StrictChecks = c.strict;
    p.Prefix = c.prefix;
    // The constraint is added according to the case's name. The case "empty prefix: the key is
    // enable" does not match either beginning and runs without one.
    if (c.name.starts_with("constraint") || c.name.starts_with("empty prefix constraint")) {
      // The true flag asks for equality, shown as tag==red in the log; the instance passes when
      // one of its constraint tags is red, as with "blue,red".
      p.Constraints.push_back(types::Constraint{"tag", true, "red"});
    }
    EXPECT_EQ(p.nodeFilter("web", Entry("web", "10.0.0.1", 80, c.tags, "10.1.0.1", c.checks)),
              c.want);
    if (!c.logged.empty()) {
      EXPECT_TRUE(Logged(logs, c.logged));
    }
  }
}

TEST(ConsulCatalogChangeTest, Snapshots) {
  // The nodes come first because most cases vary them; the call below puts the values into the
  // order of Service's fields, where the tags precede the nodes.
  auto svc = [](Tags nodes, Tags tags = {"a"}, Tags addresses = {"10.0.0.1"},
                std::vector<int> ports = {80}) {
    return Service{"web", std::move(tags), std::move(nodes), std::move(addresses),
                   std::move(ports)};
  };
  using Snapshot = std::map<std::string, Service>;
  const Snapshot base = {{"web", svc({"n1", "n2"})}};
  struct Case {
    std::string name;
    Snapshot now, before;
    bool want;
  };
  // Lists are compared as sets: n2, n1, n1 equals n1, n2. The renamed case has as many services as
  // the base, so comparing sizes would not be enough to see the change. An empty first snapshot is
  // no change, since there is nothing to report yet.
  const std::vector<Case> cases = {
      {"empty first snapshot", {}, {}, false},
      {"first snapshot", base, {}, true},
      {"same", base, base, false},
      {"order and duplicates do not count", {{"web", svc({"n2", "n1", "n1"})}}, base, false},
      {"a node more", {{"web", svc({"n1", "n2", "n3"})}}, base, true},
      {"tags", {{"web", svc({"n1", "n2"}, {"b"})}}, base, true},
      {"addresses", {{"web", svc({"n1", "n2"}, {"a"}, {"10.0.0.2"})}}, base, true},
      {"ports", {{"web", svc({"n1", "n2"}, {"a"}, {"10.0.0.1"}, {81})}}, base, true},
      {"renamed", {{"api", svc({"n1", "n2"})}}, base, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasChanged(c.now, c.before), c.want);
  }
  // The first map is the current state, the second the previous one. n1-web differs just by a
  // duplicate and is not reported, n2- has another value, n3- exists only now and n4- only before.
  auto [added, removed, changed] =
      getChangedHealth({{"n1-web", {"n1"}}, {"n2-", {"n2"}}, {"n3-", {"n3"}}},
                       {{"n1-web", {"n1", "n1"}}, {"n2-", {"n1"}}, {"n4-", {"n4"}}});
  EXPECT_EQ(added, (Tags{"n3-"}));
  EXPECT_EQ(removed, (Tags{"n4-"}));
  EXPECT_EQ(changed, (Tags{"n2-"}));
}

// The frontends and backends of a configuration as JSON, with the route rules and server URLs
// that the cases compare.
json Shape(const types::Configuration& c) {
  // A section missing from the JSON becomes an empty object, so the comparisons can index and
  // count it without a special case.
  json out = json::parse(*reflect::MarshalJSON(c));
  return {{"backends", out.value("backends", json::object())},
          {"frontends", out.value("frontends", json::object())}};
}

json Frontend(std::string backend, std::string route, std::string rule, int priority = 0) {
  // These are the values of a frontend without further labels. In version 2 basicAuth is null when
  // no user is given, where version 1 writes an empty array.
  return {{"backend", backend},
          {"priority", priority},
          {"passHostHeader", true},
          {"basicAuth", nullptr},
          // An empty rule is left out.
          {"routes", {{route, rule.empty() ? json::object() : json{{"rule", rule}}}}}};
}

TEST(ConsulCatalogConfigTest, EdgeCases) {
  // Used only by the last check of the test, which looks at the position in the name.
  const std::string n1 = getServerName(Entry("web", "10.0.0.1", 80), 0);
  struct Case {
    std::string name;
    std::string domain;
    std::vector<catalogUpdate> catalog;
    json want;
  };
  // Returns an object with the server's name as its key, so several servers can be merged into one
  // expectation. The position is an argument because it is part of the name. The URL uses the
  // service address, so an instance that has none must spell out its expectation.
  auto server = [](const ServiceEntry& e, int position, int weight = 1) {
    return json{{getServerName(e, position),
                 {{"url", "http://" + e.Service.Address + ":" + std::to_string(e.Service.Port)},
                  {"weight", weight}}}};
  };
  const ServiceEntry web1 = Entry("web", "10.0.0.1", 80);
  const ServiceEntry web2 = Entry("web", "10.0.0.2", 80);
  const ServiceEntry web10 = Entry("web", "10.0.0.10", 80);
  // Each case lists only the parts it is about. In the segment case the service's priority 5
  // applies to frontend-web alone, and the segment takes its own 10; both still name backend-web.
  // In the weight case the deprecated 5 beats 3, whereas in the last case the newer method wrr
  // beats the deprecated drr.
  const std::vector<Case> cases = {
      {"default rule, no domain: the trailing dot goes",
       "",
       {Update("web", {web1})},
       {{"backends", {{"backend-web", {{"servers", server(web1, 0)}}}}},
        {"frontends", {{"frontend-web", Frontend("backend-web", "route-host-web", "Host:web")}}}}},
      {"default rule with a domain",
       "example.com",
       {Update("web", {web1})},
       {{"backends", {{"backend-web", {{"servers", server(web1, 0)}}}}},
        {"frontends",
         {{"frontend-web", Frontend("backend-web", "route-host-web", "Host:web.example.com")}}}}},
      {"a rule tag runs as a template",
       "",
       {Update("web", {Entry("web", "10.0.0.1", 80,
                             {"korvane.frontend.rule=Host:{{.ServiceName}}.example"})})},
       {{"frontends",
         {{"frontend-web", Frontend("backend-web", "route-host-web", "Host:web.example")}}}}},
      {"an unclosed action gives an empty rule",
       "",
       {Update("web",
               {Entry("web", "10.0.0.1", 80, {"korvane.frontend.rule=Host:{{.ServiceName"})})},
       {{"frontends", {{"frontend-web", Frontend("backend-web", "route-host-web", "")}}}}},
      {"a frontend segment: own rule and priority, none of the service's other frontend labels",
       "",
       {Update("web",
               {Entry("web", "10.0.0.1", 80,
                      {"korvane.frontends.admin.rule=PathPrefix:/admin",
                       "korvane.frontends.admin.priority=10", "korvane.frontend.priority=5"})})},
       {{"frontends",
         {{"frontend-web", Frontend("backend-web", "route-host-web", "Host:web", 5)},
          {"frontend-web-admin",
           Frontend("backend-web", "route-host-web-admin", "PathPrefix:/admin", 10)}}}}},
      {"three instances positioned byte-wise, names following the positions",
       "",
       {Update("web", {web2, web10, web1})},
       {{"backends",
         {{"backend-web",
           {{"servers",
             [&] {
               // The catalog lists .2, .10 and .1, and byte order makes this .1, .10, .2. The
               // positions 0, 1 and 2 in the names must follow that order, not the order of the
               // catalog or of the numbers.
               json s = server(web1, 0);
               s.update(server(web10, 1));
               s.update(server(web2, 2));
               return s;
             }()}}}}}}},
      {"an instance without a service address uses its node's",
       "",
       {Update("web", {Entry("web", "", 8080, {}, "10.9.0.1")})},
       {{"backends",
         {{"backend-web",
           {{"servers",
             {{getServerName(Entry("web", "", 8080, {}, "10.9.0.1"), 0),
               {{"url", "http://10.9.0.1:8080"}, {"weight", 1}}}}}}}}}}},
      {"the deprecated weight wins; the deprecated load-balancer method is copied",
       "",
       {Update("web", {Entry("web", "10.0.0.1", 80,
                             {"korvane.backend.weight=5", "korvane.weight=3",
                              "korvane.backend.loadbalancer=drr"})})},
       {{"backends",
         {{"backend-web",
           {{"loadBalancer", {{"method", "drr"}}},
            {"servers", server(Entry("web", "10.0.0.1", 80,
                                     {"korvane.backend.weight=5", "korvane.weight=3",
                                      "korvane.backend.loadbalancer=drr"}),
                               0, 5)}}}}}}},
      {"the new load-balancer method wins over the deprecated one",
       "",
       {Update("web", {Entry("web", "10.0.0.1", 80,
                             {"korvane.backend.loadbalancer=drr",
                              "korvane.backend.loadbalancer.method=wrr"})})},
       {{"backends", {{"backend-web", {{"loadBalancer", {{"method", "wrr"}}}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RecordLogs logs;
    Provider p = Settings();
    p.Domain = c.domain;
    // Comes after the settings because the template keeps the prefix of this moment. The domain is
    // read later, when a rule runs.
    p.setupFrontEndRuleTemplate();
    auto configuration = p.buildConfiguration(c.catalog);
    ASSERT_TRUE(configuration);
    json got = Shape(*configuration);
    // Only the parts a case names are compared.
    for (const auto& [section, items] : c.want.items()) {
      for (const auto& [name, want] : items.items()) {
        // Stops here if the name is missing, since indexing a mutable JSON value would add a null
        // entry and hide the real cause.
        ASSERT_TRUE(got[section].contains(name)) << got.dump(1);
        for (const auto& [key, value] : want.items()) {
          EXPECT_EQ(got[section][name][key], value) << section << "." << name << "." << key;
        }
      }
      // Catches extra entries: a section named by the case may not hold frontends or backends the
      // case does not list.
      EXPECT_EQ(got[section].size(), items.size()) << got[section].dump(1);
    }
    if (c.name.starts_with("an unclosed")) {
      EXPECT_TRUE(Logged(logs, "error:Failed to parse Consul Catalog custom frontend rule: "));
    }
    if (c.name.starts_with("the deprecated weight")) {
      EXPECT_TRUE(Logged(logs,
                         "warning:Deprecated configuration found: korvane.backend.weight. Please "
                         "use korvane.weight."));
      EXPECT_TRUE(Logged(logs,
                         "warning:Deprecated configuration found: korvane.backend.loadbalancer. "
                         "Please use korvane.backend.loadbalancer.method."));
    }
  }
  // The digest depends on the hash, so only the service name and the position before it are
  // spelled out.
  EXPECT_TRUE(n1.starts_with("web-0-")) << n1;
}

// A service with one frontend segment, whole: both frontends are keyed "frontend-" and their
// name, as in every provider's layout, and both send to the service's one backend.
TEST(ConsulCatalogConfigTest, ServiceWithASegmentGivesTheWholeLayout) {
  // The tags hold no plain frontend label, so frontend-web must show the default rule and priority
  // 0, with nothing leaking over from the segment.
  const ServiceEntry web = Entry(
      "web", "10.0.0.1", 80,
      {"korvane.frontends.admin.rule=PathPrefix:/admin", "korvane.frontends.admin.priority=10"});
  Provider p = Settings();
  p.setupFrontEndRuleTemplate();
  auto got = p.buildConfiguration({Update("web", {web})});
  ASSERT_TRUE(got);
  // The server's name is computed and spliced into the text, because it contains a digest of the
  // tags above.
  auto want = DecodeConfiguration(R"([backends]
  [backends."backend-web".servers.")" +
                                  getServerName(web, 0) + R"("]
    url = "http://10.0.0.1:80"
    weight = 1

[frontends]
  [frontends."frontend-web"]
    backend = "backend-web"
    priority = 0
    passHostHeader = true
    passTLSCert = false
    [frontends."frontend-web".routes."route-host-web"]
      rule = "Host:web"
  [frontends."frontend-web-admin"]
    backend = "backend-web"
    priority = 10
    passHostHeader = true
    passTLSCert = false
    [frontends."frontend-web-admin".routes."route-host-web-admin"]
      rule = "PathPrefix:/admin"
)");
  // Checked first so that a mistake in the expected text shows its own message instead of a failed
  // comparison.
  ASSERT_TRUE(want) << want.error().Message();
  // Both sides pass through the same conversion, so all fields it writes are compared, unlike in
  // the table above, where unlisted parts are ignored.
  EXPECT_EQ(json::parse(*reflect::MarshalJSON(*got)), json::parse(*reflect::MarshalJSON(*want)));
}

TEST(ConsulCatalogConfigTest, ServerNameIsThePositionAndThePaddedURLSafeDigest) {
  // SHA-1 of "web10.0.0.180ab" in the URL-safe alphabet with its padding, normalised.
  ServiceEntry e = Entry("web", "10.0.0.1", 80, {"a", "b"});
  std::string name = getServerName(e, 7);
  EXPECT_TRUE(name.starts_with("web-7-")) << name;
  // The encoded digest can contain these characters, at the least its padding; none may be left in
  // the normalised name.
  EXPECT_EQ(name.find_first_of("=_+/"), std::string::npos) << name;
  // Same instance and position with one tag fewer: the names differ only because tags are part of
  // the digest.
  EXPECT_NE(getServerName(e, 7), getServerName(Entry("web", "10.0.0.1", 80, {"a"}), 7));
  // The colons of the address call for brackets, without which the port could not be told apart.
  EXPECT_EQ(Settings().getServer(Entry("web", "fd00::1", 443, {"korvane.protocol=https"})).URL,
            "https://[fd00::1]:443");
  testutil::RecordLogs logs;
  // An unreadable weight is logged and replaced by the default of 1.
  EXPECT_EQ(Settings().getWeight({"korvane.weight=heavy"}), 1);
  EXPECT_TRUE(Logged(logs, "error:Invalid value for weight: heavy"));
}

TEST(ConsulCatalogConfigTest, RuleTemplateLimitsEmptyOnlyThatRule) {
  // Both rules parse and fail only when run: the first template calls itself without end, the
  // second asks for a number padded to 999999 digits. This takes the execution error path, where
  // the unclosed action of the earlier table takes the parsing one.
  const std::vector<std::string> rules = {
      R"(korvane.frontend.rule={{define "x"}}{{template "x" .}}{{end}}{{template "x" .}})",
      R"(korvane.frontend.rule={{printf "%0999999d" 1}})",
  };
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule);
    testutil::RecordLogs logs;
    Provider p = Settings();
    p.setupFrontEndRuleTemplate();
    auto configuration =
        p.buildConfiguration({Update("bad", {Entry("bad", "10.0.0.1", 80, {rule})}),
                              Update("web", {Entry("web", "10.0.0.2", 80)})});
    ASSERT_TRUE(configuration);
    json got = Shape(*configuration);
    // The route still exists, but its empty rule is left out of the JSON.
    EXPECT_EQ(got["frontends"]["frontend-bad"]["routes"]["route-host-bad"], json::object());
    EXPECT_EQ(got["frontends"]["frontend-web"]["routes"]["route-host-web"]["rule"], "Host:web");
    EXPECT_TRUE(
        Logged(logs, "error:Failed to execute Consul Catalog custom frontend rule template: "));
  }
}

TEST(ConsulCatalogConfigTest, TagValueThatWouldBreakTheDocumentGivesNoConfiguration) {
  // Entry points end up inside the rendered document, so a quote or a line break in them would end
  // the string early and could start a table of its own. The values try a quote, a line break with
  // a table header, and both together.
  for (const std::string value : {"Host:a\"", "Host:a\n[frontends.evil]", "x\"\n[[tls]]"}) {
    SCOPED_TRACE(value);
    testutil::RecordLogs logs;
    Provider p = Settings();
    // The rule template was not set up here, so this also takes the path on which it is built when
    // needed.
    auto configuration = p.buildConfiguration(
        {Update("web", {Entry("web", "10.0.0.1", 80, {"korvane.frontend.entryPoints=" + value})})});
    // The whole configuration is refused, not just the frontend with the bad value.
    EXPECT_FALSE(configuration);
    EXPECT_TRUE(Logged(logs, "error:Failed to create config"));
  }
}

// Version 1: every option straight from the tags, bare values as written.
TEST(ConsulCatalogConfigV1Test, EdgeCases) {
  const ServiceEntry web1 = Entry("web", "10.0.0.1", 80);
  // Version 1 writes this method even when no tag asks for a load balancer.
  const json defaultLoadBalancer = {{"method", "wrr"}};
  struct Case {
    std::string name;
    std::string domain;
    std::vector<catalogUpdate> catalog;
    json want;  // the whole configuration; null when none is built
    std::string logged;
  };
  // The first case shows how version 1 differs from version 2: weight 0 instead of 1, a load
  // balancer without a tag, and "Host:web." with its final dot. An empty object as the wanted
  // value is not compared; those cases are checked in the branches below, picked by name. The last
  // two put unsuitable text where a bare boolean or number is written, which fails the whole build
  // instead of falling back to a default.
  const std::vector<Case> cases = {
      {"weight 0 without the attribute, the load balancer always, the rule's final dot",
       "",
       {Update("web", {web1})},
       {{"backends",
         {{"backend-web",
           {{"loadBalancer", defaultLoadBalancer},
            {"servers",
             {{getServerName(web1, 0), {{"url", "http://10.0.0.1:80"}, {"weight", 0}}}}}}}}},
        {"frontends",
         {{"frontend-web",
           {{"backend", "backend-web"},
            {"basicAuth", json::array()},
            {"passHostHeader", true},
            {"priority", 0},
            {"routes", {{"route-host-web", {{"rule", "Host:web."}}}}}}}}}},
       ""},
      {"entry points keep their blanks; bare options copied; sticky deprecated",
       "consul",
       {Update("web",
               {Entry("web", "10.0.0.1", 80,
                      {"korvane.frontend.entrypoints=http, https", "korvane.backend.weight=7",
                       "korvane.frontend.priority=3", "korvane.frontend.passHostHeader=false",
                       "korvane.backend.loadbalancer.sticky=true",
                       "korvane.backend.loadbalancer.stickiness= TRUE ",
                       "korvane.backend.loadbalancer.stickiness.cookieName=c",
                       "korvane.backend.maxconn.amount=10",
                       "korvane.backend.maxconn.extractorfunc=client.ip",
                       "korvane.backend.circuitbreaker=NetworkErrorRatio() > 0.5",
                       "korvane.frontend.auth.basic=u:p, v:q", "korvane.protocol=https"})})},
       json::object(),
       "warning:Deprecated configuration found: korvane.backend.loadbalancer.sticky. Please use "
       "korvane.backend.loadbalancer.stickiness."},
      {"a rule attribute is a template; the final dot stays",
       "",
       {Update("api", {Entry("api", "", 81, {"korvane.frontend.rule=Host:{{.ServiceName}}.x."},
                             "10.9.0.1")})},
       json::object(),
       ""},
      {"pass-host-header yes fails the build",
       "",
       {Update("web", {Entry("web", "10.0.0.1", 80, {"korvane.frontend.passHostHeader=yes"})})},
       nullptr,
       "error:Failed to create config"},
      {"a weight that is not a number fails the build",
       "",
       {Update("web", {Entry("web", "10.0.0.1", 80, {"korvane.backend.weight=1\n[x]"})})},
       nullptr,
       "error:Failed to create config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RecordLogs logs;
    Provider p = Settings();
    p.Domain = c.domain;
    p.TemplateVersion = 1;
    p.setupFrontEndRuleTemplate();
    auto configuration = p.buildConfiguration(c.catalog);
    // Comes before the check for a missing configuration, because the failing cases expect a
    // message too.
    if (!c.logged.empty()) {
      EXPECT_TRUE(Logged(logs, c.logged));
    }
    // A null expectation ends the case here, since there is no configuration to look into.
    if (c.want.is_null()) {
      EXPECT_FALSE(configuration);
      continue;
    }
    ASSERT_TRUE(configuration);
    json got = Shape(*configuration);
    // The branches depend on the names; a case that matches neither beginning is compared whole in
    // the last one.
    if (c.name.starts_with("entry points")) {
      const ServiceEntry& e = c.catalog[0].Nodes[0];
      // The stickiness value " TRUE " counts as true in spite of its blanks and capitals, so its
      // cookie name appears, and the deprecated sticky flag is still written next to it.
      EXPECT_EQ(
          got["backends"]["backend-web"],
          json({{"servers",
                 {{getServerName(e, 0), {{"url", "https://10.0.0.1:80"}, {"weight", 7}}}}},
                {"loadBalancer",
                 {{"method", "wrr"}, {"sticky", true}, {"stickiness", {{"cookieName", "c"}}}}},
                {"maxConn", {{"amount", 10}, {"extractorFunc", "client.ip"}}},
                {"circuitBreaker", {{"expression", "NetworkErrorRatio() > 0.5"}}}}));
      // The list is split at the comma and not trimmed, so the blank stays in " https"; the basic
      // auth list below does lose its blank.
      EXPECT_EQ(got["frontends"]["frontend-web"]["entryPoints"], json({"http", " https"}));
      EXPECT_EQ(got["frontends"]["frontend-web"]["basicAuth"], json({"u:p", "v:q"}));
      EXPECT_EQ(got["frontends"]["frontend-web"]["priority"], 3);
      // The tag set it to false, and a false value is left out of the JSON.
      EXPECT_FALSE(got["frontends"]["frontend-web"].contains("passHostHeader"));
    } else if (c.name.starts_with("a rule attribute")) {
      // The name is filled in from the service, and the dot that version 2 would remove stays.
      EXPECT_EQ(got["frontends"]["frontend-api"]["routes"]["route-host-api"]["rule"],
                "Host:api.x.");
      // There is one server, so the first entry is it, and its name need not be computed. The
      // entry has no service address, hence the node's appears in the URL.
      EXPECT_EQ(got["backends"]["backend-api"]["servers"].begin().value()["url"],
                "http://10.9.0.1:81");
    } else {
      EXPECT_EQ(got, c.want) << got.dump(1);
    }
  }
}

TEST(ConsulCatalogConfigV1Test, TagValueThatWouldBreakTheDocumentGivesNoConfiguration) {
  // Written as it is between two quotes, this would give a well-formed document with one more
  // frontend: its first quote closes the string, and its last one pairs with the quote that
  // follows. A mere syntax check of the result would not notice it.
  const std::string evil = "a\"\n[frontends.evil]\nbackend = \"x";
  // The attributes cover values written as strings as well as bare ones such as the priority and
  // the weight, because each place in the template needs its own protection.
  for (const std::string attribute :
       {"protocol", "backend.loadbalancer", "backend.circuitbreaker", "frontend.entrypoints",
        "frontend.auth.basic", "frontend.rule", "backend.loadbalancer.sticky", "frontend.priority",
        "backend.weight"}) {
    SCOPED_TRACE(attribute);
    testutil::RecordLogs logs;
    Provider p = Settings();
    p.TemplateVersion = 1;
    // The refusal must hold for each attribute alone, so every round uses a service with just that
    // one tag.
    EXPECT_FALSE(p.buildConfiguration(
        {Update("web", {Entry("web", "10.0.0.1", 80, {"korvane." + attribute + "=" + evil})})}));
    EXPECT_TRUE(Logged(logs, "error:Failed to create config"));
  }
}

}  // namespace
}  // namespace korvane::provider::consulcatalog
