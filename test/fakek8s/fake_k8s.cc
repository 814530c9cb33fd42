/*
 * Turns kinds and namespaces into a route table for the fake API, then steers the running server
 * by name. Start builds the table once, and the path of a kind in a namespace serves as route
 * path, stream name and long-poll index alike. The later calls reach their route by computing the
 * same path through StreamName, so the two must stay in step.
 */
#include "test/fakek8s/fake_k8s.h"

#include <nlohmann/json.hpp>

namespace test::fakek8s {

using kubernetes::Kind;
using nlohmann::json;

namespace {
constexpr Kind kKinds[] = {Kind::Ingress, Kind::Service, Kind::Endpoints, Kind::Secret};

json ListBody(const std::vector<std::string>& items, std::string_view rv) {
  json list = {{"kind", "List"}, {"metadata", {{"resourceVersion", rv}}}, {"items", json::array()}};
  for (const auto& item : items) {
    list["items"].push_back(json::parse(item));
  }
  return list;
}
}  // namespace

std::string FakeK8s::StreamName(Kind kind, std::string_view ns) {
  return kubernetes::RESTClient::Path(kind, ns);
}

base::Result<std::unique_ptr<FakeK8s>> FakeK8s::Start(Options options) {
  json routes = json::array();
  const json auth = {{"Authorization", "Bearer " + options.Token}};
  std::vector<std::string> namespaces = options.Namespaces;
  // The empty namespace stands for cluster-wide requests. With the default a, b and c this makes 4
  // namespaces, times 4 kinds, times 2 routes: 32 routes.
  namespaces.insert(namespaces.begin(), "");
  for (const auto& ns : namespaces) {
    for (Kind kind : kKinds) {
      std::string path = kubernetes::RESTClient::Path(kind, ns);
      // Shares method and path with the list route below; the query watch=true is what tells a
      // watch from a list.
      routes.push_back({{"method", "GET"},
                        {"path", path},
                        {"query", {{"watch", "true"}}},
                        {"headers", auth},
                        {"stream", path}});
      routes.push_back({{"method", "GET"},
                        {"path", path},
                        {"headers", auth},
                        {"longPoll", {{"index", path}}},
                        {"body", ListBody({}, "1")}});
    }
  }
  for (const auto& [ns, name] : options.StatusTargets) {
    routes.push_back(
        {{"method", "PUT"},
         {"path", kubernetes::RESTClient::Path(Kind::Ingress, ns) + "/" + name + "/status"},
         {"headers", auth},
         {"body", {{"kind", "Ingress"}}}});
  }
  test::fakeapi::Listen listen;
  listen.TCP = options.Listen;
  auto api = test::fakeapi::FakeAPI::Start(json{{"routes", routes}}.dump(), listen);
  if (!api) {
    return api.error();
  }
  auto out = std::unique_ptr<FakeK8s>(new FakeK8s());
  // The other methods dereference api_ unchecked, so an object leaves Start only with it set.
  out->api_ = std::move(*api);
  return out;
}

void FakeK8s::SetList(Kind kind, std::string_view ns, const std::vector<std::string>& items,
                      std::string_view resourceVersion) {
  api_->Bump(StreamName(kind, ns), ListBody(items, resourceVersion).dump());
}

void FakeK8s::Push(Kind kind, std::string_view ns, std::string_view type,
                   std::string_view objectJSON) {
  // Malformed objectJSON throws here, before anything reaches the stream.
  json ev = {{"type", type}, {"object", json::parse(objectJSON)}};
  // A watch stream is read as one JSON object per line, so the newline ends the event.
  api_->Push(StreamName(kind, ns), ev.dump() + "\n");
}

void FakeK8s::PushGone(Kind kind, std::string_view ns) {
  // The 410 travels inside an event on the open stream, not as the HTTP status of the watch.
  json ev = {{"type", "ERROR"},
             {"object",
              {{"kind", "Status"},
               {"code", 410},
               {"reason", "Expired"},
               {"message", "too old resource version"}}}};
  api_->Push(StreamName(kind, ns), ev.dump() + "\n");
}

void FakeK8s::End(Kind kind, std::string_view ns) { api_->CloseStream(StreamName(kind, ns)); }

void FakeK8s::WaitForWatchers(Kind kind, std::string_view ns, size_t n) {
  api_->WaitForStreams(StreamName(kind, ns), n);
}

std::string Object(std::string_view ns, std::string_view name, std::string_view resourceVersion,
                   std::string_view labelsJSON, std::string_view extra) {
  // The text is joined without escaping, so names must need none and labelsJSON must be a whole
  // JSON value. Object("a", "x", "5") gives
  // {"metadata":{"namespace":"a","name":"x","resourceVersion":"5","labels":{}}}; extra lands
  // beside metadata, not inside it.
  std::string out = R"({"metadata":{"namespace":")" + std::string(ns) + R"(","name":")" +
                    std::string(name) + R"(","resourceVersion":")" + std::string(resourceVersion) +
                    R"(","labels":)" + std::string(labelsJSON) + "}";
  if (!extra.empty()) {
    out += "," + std::string(extra);
  }
  return out + "}";
}

}  // namespace test::fakek8s
