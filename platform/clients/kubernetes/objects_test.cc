/*
 * Checks the decoders on small JSON texts, the errors for malformed fields, the reading of watch
 * events and the exact body of an Ingress status update. The inputs are literals, so no server is
 * needed. Fatal assertions guard results and sizes before they are dereferenced or indexed, and
 * most of them print the decoder's message when they fail.
 */
#include "platform/clients/kubernetes/objects.h"

#include <gtest/gtest.h>

#include "platform/clients/kubernetes/client.h"

namespace kubernetes {
namespace {

TEST(ObjectsTest, DecodesIngressWithNumberAndNamedPorts) {
  auto in = DecodeIngress(R"({"metadata":{"namespace":"ns","name":"web","resourceVersion":"7",
    "labels":{"app":"web"},"annotations":{"kubernetes.io/ingress.class":"x"}},
    "spec":{"backend":{"serviceName":"def","servicePort":80},
      "tls":[{"hosts":["a.example"],"secretName":"cert"}],
      "rules":[{"host":"a.example","http":{"paths":[{"path":"/api",
        "backend":{"serviceName":"api","servicePort":"http"}}]}}]},
    "status":{"loadBalancer":{"ingress":[{"ip":"10.0.0.1","hostname":"lb"}]}}})");
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->Meta.Namespace, "ns");
  EXPECT_EQ(in->Meta.ResourceVersion, "7");
  EXPECT_EQ(in->Meta.Labels.at("app"), "web");
  ASSERT_TRUE(in->HasBackend);
  // A numeric port must leave IsString false and StrVal empty, since the comparison covers all
  // three fields.
  EXPECT_EQ(in->Backend.ServicePort, (IntOrString{false, 80, ""}));
  ASSERT_EQ(in->Rules.size(), 1u);
  ASSERT_EQ(in->Rules[0].Paths.size(), 1u);
  // The named port takes the other form: IsString is true and IntVal stays 0.
  EXPECT_EQ(in->Rules[0].Paths[0].Backend.ServicePort, (IntOrString{true, 0, "http"}));
  EXPECT_EQ(in->TLS[0].SecretName, "cert");
  EXPECT_EQ(in->Status.Ingress, (std::vector<LoadBalancerIngress>{{"10.0.0.1", "lb"}}));
}

TEST(ObjectsTest, DecodesServiceEndpointsSecret) {
  auto svc = DecodeService(R"({"metadata":{"namespace":"a","name":"s"},"spec":{"type":"ClusterIP",
    "clusterIP":"10.1.0.1","ports":[{"name":"http","port":80,"targetPort":"web"}]}})");
  ASSERT_TRUE(svc) << svc.error().Message();
  // String() gives the name for a named port and the decimal text for a number.
  EXPECT_EQ(svc->Ports[0].TargetPort.String(), "web");
  auto ep = DecodeEndpoints(R"({"metadata":{"namespace":"a","name":"s"},"subsets":[
    {"addresses":[{"ip":"10.2.0.1","nodeName":"n1"}],"ports":[{"name":"http","port":8080}]}]})");
  ASSERT_TRUE(ep) << ep.error().Message();
  EXPECT_EQ(ep->Subsets[0].Addresses[0].IP, "10.2.0.1");
  EXPECT_EQ(ep->Subsets[0].Ports[0].Port, 8080);
  auto sec = DecodeSecret(R"({"metadata":{"namespace":"a","name":"t"},"type":"Opaque",
    "data":{"tls.crt":"aGVsbG8="}})");
  ASSERT_TRUE(sec) << sec.error().Message();
  // Data holds the decoded bytes, so the base64 text aGVsbG8= must come out as hello.
  EXPECT_EQ(sec->Data.at("tls.crt"), "hello");
}

// Every case is an object named a/s with one bad field, so a single search for "a/s" shows that
// the message identifies the object.
TEST(ObjectsTest, BadFieldsNameTheObject) {
  struct Case {
    Kind kind;
    const char* json;
  };
  // In order: a port that is text, subsets that are an object, data that is not base64, a label
  // that is a number, and a port of 2^32 + 1, which would become 1 if it were cut to 32 bits.
  const Case cases[] = {
      {Kind::Service,
       R"({"metadata":{"namespace":"a","name":"s"},"spec":{"ports":[{"port":"x"}]}})"},
      {Kind::Endpoints, R"({"metadata":{"namespace":"a","name":"s"},"subsets":{}})"},
      {Kind::Secret, R"({"metadata":{"namespace":"a","name":"s"},"data":{"k":"!!"}})"},
      {Kind::Ingress, R"({"metadata":{"namespace":"a","name":"s","labels":{"k":1}}})"},
      {Kind::Service,
       R"({"metadata":{"namespace":"a","name":"s"},"spec":{"ports":[{"port":4294967297}]}})"},
  };
  for (const auto& c : cases) {
    auto obj = DecodeObject(c.kind, c.json);
    ASSERT_FALSE(obj) << c.json;
    EXPECT_NE(obj.error().Message().find("a/s"), std::string::npos) << obj.error().Message();
  }
  // An array has no metadata to name, so only the failure is checked.
  EXPECT_FALSE(DecodeObject(Kind::Service, "[1]"));
}

TEST(ObjectsTest, WatchEvents) {
  auto added = DecodeWatchEvent(
      Kind::Service,
      R"({"type":"ADDED","object":{"metadata":{"name":"s","resourceVersion":"9"}}})");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->ResourceVersion, "9");
  ASSERT_TRUE(added->Item);
  EXPECT_EQ(MetaOf(*added->Item).Name, "s");
  EXPECT_EQ(KindOf(*added->Item), "Service");
  // An ERROR event still decodes successfully; the server's code and reason arrive in Status, so a
  // caller has to look there as well as at the result.
  auto gone = DecodeWatchEvent(
      Kind::Service,
      R"({"type":"ERROR","object":{"kind":"Status","code":410,"reason":"Expired","message":"too old"}})");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Status.Code, 410);
  EXPECT_EQ(gone->Status.Reason, "Expired");
  // A bookmark carries a resource version but no item, so Item must be tested before it is used.
  auto bookmark = DecodeWatchEvent(
      Kind::Secret, R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"12"}}})");
  ASSERT_TRUE(bookmark);
  EXPECT_FALSE(bookmark->Item);
  EXPECT_EQ(bookmark->ResourceVersion, "12");
  // An unknown event type is an error, and so is an ADDED event without its object.
  EXPECT_FALSE(DecodeWatchEvent(Kind::Service, R"({"type":"ODD","object":{}})"));
  EXPECT_FALSE(DecodeWatchEvent(Kind::Service, R"({"type":"ADDED"})"));
}

TEST(ObjectsTest, StatusBody) {
  Ingress in;
  in.Meta.Namespace = "ns";
  in.Meta.Name = "web";
  in.Meta.ResourceVersion = "3";
  in.Status.Ingress = {{"10.0.0.1", ""}};
  // The whole text is compared, which works because json keeps object keys sorted: name,
  // namespace, resourceVersion. The empty hostname must be left out of the entry.
  EXPECT_EQ(EncodeIngressStatus(in),
            R"({"apiVersion":"extensions/v1beta1","kind":"Ingress","metadata":{"name":"web",)"
            R"("namespace":"ns","resourceVersion":"3"},"status":{"loadBalancer":{"ingress":)"
            R"([{"ip":"10.0.0.1"}]}}})");
}

}  // namespace
}  // namespace kubernetes
