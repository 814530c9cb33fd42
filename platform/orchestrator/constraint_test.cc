/*
 * Checks that malformed constraints are refused with the right code and message, and that
 * well-formed ones pick the right nodes. The matching test parses each text first, so it covers
 * ParseConstraint and Matches together.
 */
#include "platform/orchestrator/constraint.h"

#include <gtest/gtest.h>

#include "platform/orchestrator/status.h"

namespace qvorch {
namespace {

v1::Node MakeNode(std::string id, std::string host, v1::NodeRole role,
                  std::map<std::string, std::string> labels) {
  v1::Node n;
  n.mutable_meta()->set_id(std::move(id));
  n.mutable_description()->set_hostname(std::move(host));
  n.set_role(role);
  for (auto& [k, v] : labels) {
    (*n.mutable_spec()->mutable_annotations()->mutable_labels())[k] = v;
  }
  return n;
}

TEST(QvorchConstraint, ParseErrorsAreInvalidArgument) {
  // Each text breaks one rule of the parser: an unknown key, a single "=", an empty value, key or
  // label, an unknown role, a second operator, or a control character.
  const char* bad[] = {
      "node.rol==manager", "node.role=manager",  "node.role==",
      "==manager",         "node.labels.==x",    "node.role==admin",
      "node.id==a==b",     "engine.labels.x==y", "node.id==a\x01",
  };
  for (const char* text : bad) {
    auto c = ParseConstraint(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(CodeOf(c.error()), Code::kInvalidArgument) << text;
    EXPECT_NE(c.error().Message().find("invalid constraint"), std::string::npos);
  }
  // Pins the whole message, which quotes both the full text and the key at fault.
  auto c = ParseConstraint("node.rol==manager");
  EXPECT_EQ(c.error().Message(),
            "invalid constraint \"node.rol==manager\": unknown key \"node.rol\"");
}

TEST(QvorchConstraint, MatchesNodes) {
  // The host name has mixed case so that a match has to ignore case, and the worker has no labels
  // so that "!=" is tried on an absent one.
  v1::Node manager = MakeNode("n1", "Cp1.Example", v1::MANAGER, {{"zone", "a"}, {"ssd", ""}});
  v1::Node worker = MakeNode("n2", "dp1", v1::WORKER, {});
  struct Case {
    const char* text;
    bool manager;
    bool worker;
  };
  // The two flags are the expected answers for the manager and the worker. "node.id==N2" and
  // "node.labels.Zone==a" match neither, since IDs and label keys are compared exactly.
  const Case cases[] = {
      {"node.role==manager", true, false},
      {"node.role == worker", false, true},
      {"NODE.ROLE==Manager", true, false},
      {"node.role!=manager", false, true},
      {"node.id==n2", false, true},
      {"node.id==N2", false, false},
      {"node.hostname==cp1.example", true, false},
      {"node.labels.zone==a", true, false},
      {"node.labels.zone!=a", false, true},
      {"node.labels.Zone==a", false, false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseConstraint(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ(Matches(*parsed, manager), c.manager) << c.text;
    EXPECT_EQ(Matches(*parsed, worker), c.worker) << c.text;
  }
  std::vector<std::string> both = {"node.role==manager", "node.labels.zone==a"};
  auto all = ParseConstraints(both);
  ASSERT_TRUE(all);
  EXPECT_TRUE(MatchesAll(*all, manager));
  EXPECT_FALSE(MatchesAll(*all, worker));
  // Without constraints even the worker, which failed the list above, matches.
  EXPECT_TRUE(MatchesAll({}, worker));
}

}  // namespace
}  // namespace qvorch
