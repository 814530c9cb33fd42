/*
 * Checks the registry decoder on literal JSON, without a network. Answers that decode are reduced
 * to one text by `Summary`, so that whole results can be compared at once, and failing answers are
 * matched by a part of their error message. The cases cover both forms of lists and ports, empty
 * registries and wrong types.
 */
#include "platform/clients/eureka/registry.h"

#include <gtest/gtest.h>

#include <string>

namespace eureka {
namespace {

// What a test compares: one line per instance.
std::string Summary(const std::vector<Application>& apps) {
  std::string out;
  for (const auto& a : apps) {
    out += a.Name + ":";
    for (const auto& i : a.Instances) {
      out += " " + i.IpAddr + "/" + std::to_string(i.Port.Number) + (i.Port.Enabled ? "+" : "-") +
             "/" + std::to_string(i.SecurePort.Number) + (i.SecurePort.Enabled ? "+" : "-");
      for (const auto& [k, v] : i.Metadata) {
        out += " " + k + "=" + v;
      }
    }
    out += ";";
  }
  return out;
}

TEST(DecodeApplications, ListAndSingleObjectFormsAgree) {
  const std::string lists = R"({"applications":{"versions__delta":"1","application":[
    {"name":"MY-APP","instance":[{"ipAddr":"10.0.0.5","port":{"$":8080,"@enabled":"true"},
      "securePort":{"$":8443,"@enabled":"false"},
      "metadata":{"@class":"java.util.Collections$EmptyMap","korvane.weight":"2"}}]}]}})";
  // The same data with objects in place of lists, ports as strings and flags as booleans. It has
  // no "@class", which the decoder must drop from the other form for the two to agree.
  const std::string objects = R"({"applications":{"application":
    {"name":"MY-APP","instance":{"ipAddr":"10.0.0.5","port":{"$":"8080","@enabled":true},
      "securePort":{"$":"8443","@enabled":false},"metadata":{"korvane.weight":"2"}}}}})";
  auto a = DecodeApplications(lists);
  auto b = DecodeApplications(objects);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(Summary(*a), "MY-APP: 10.0.0.5/8080+/8443- korvane.weight=2;");
  EXPECT_EQ(Summary(*b), Summary(*a));
}

TEST(DecodeApplications, EmptyRegistryAndApplicationWithoutInstances) {
  auto a = DecodeApplications(R"({"applications":{"versions__delta":"1"}})");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->empty());
  // An application without instances is kept with an empty list, not dropped.
  auto b = DecodeApplications(R"({"applications":{"application":[{"name":"idle"}]}})");
  ASSERT_TRUE(b);
  EXPECT_EQ(Summary(*b), "idle:;");
}

TEST(DecodeApplications, MalformedAnswersFail) {
  struct Case {
    const char* body;
    const char* want;
  };
  // Each body breaks a different check, from the outer syntax inwards. The last three are the ways
  // a port number fails: trailing text, a value above 65535 and a type that is neither integer nor
  // string.
  const Case cases[] = {
      {"<applications/>", "not JSON"},
      {"[]", "not an object"},
      {R"({"apps":{}})", "no \"applications\""},
      {R"({"applications":{"application":[1]}})", "not an object"},
      {R"({"applications":{"application":[{"name":5}]}})", "\"name\" is not a string"},
      {R"({"applications":{"application":[{"name":"a","instance":[{"port":{"$":"80x"}}]}]}})",
       "not a number"},
      {R"({"applications":{"application":[{"name":"a","instance":[{"port":{"$":70000}}]}]}})",
       "out of range"},
      {R"({"applications":{"application":[{"name":"a","instance":[{"port":{"$":true}}]}]}})",
       "not a number"},
  };
  for (const auto& c : cases) {
    auto r = DecodeApplications(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos)
        << c.body << " -> " << r.error().Message();
  }
}

}  // namespace
}  // namespace eureka
