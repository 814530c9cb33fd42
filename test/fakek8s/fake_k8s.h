// A Kubernetes API server for tests, on the fake platform API: LIST and WATCH of Ingresses,
// Services, Endpoints and Secrets, cluster-wide and per namespace, and the Ingress status
// update, each requiring "Authorization: Bearer <token>" (without it: 404). Lists answer the
// objects last set with SetList; watch streams carry the events pushed with Push, and End drops
// them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/clients/kubernetes/client.h"
#include "test/fakeapi/fake_api.h"

namespace test::fakek8s {

struct Options {
  std::string Token = "s3cret";
  // Namespaces served besides "" (all).
  std::vector<std::string> Namespaces = {"a", "b", "c"};
  // Ingresses ("namespace", "name") whose status can be written.
  std::vector<std::pair<std::string, std::string>> StatusTargets;
  std::string Listen = "127.0.0.1:0";
};

class FakeK8s {
 public:
  static base::Result<std::unique_ptr<FakeK8s>> Start(Options options = {});

  std::string URL() const { return api_->URL(); }
  test::fakeapi::FakeAPI& API() { return *api_; }

  // Replaces what LIST of `kind` in `ns` answers: the objects (JSON texts) and the list's
  // resource version.
  void SetList(kubernetes::Kind kind, std::string_view ns, const std::vector<std::string>& items,
               std::string_view resourceVersion);
  // Writes one watch event to the watch streams of `kind` in `ns`.
  void Push(kubernetes::Kind kind, std::string_view ns, std::string_view type,
            std::string_view objectJSON);
  // Writes the 410 error event that tells a watcher its version has expired.
  void PushGone(kubernetes::Kind kind, std::string_view ns);
  // Ends the watch streams of `kind` in `ns`.
  void End(kubernetes::Kind kind, std::string_view ns);
  // Waits until `n` watchers of `kind` in `ns` are connected.
  void WaitForWatchers(kubernetes::Kind kind, std::string_view ns, size_t n);
  static std::string StreamName(kubernetes::Kind kind, std::string_view ns);

 private:
  std::unique_ptr<test::fakeapi::FakeAPI> api_;
};

// An object's JSON text with its namespace, name, resource version and labels; `extra` holds
// more members ("\"spec\":{...}").
std::string Object(std::string_view ns, std::string_view name, std::string_view resourceVersion,
                   std::string_view labelsJSON = "{}", std::string_view extra = "");

}  // namespace test::fakek8s
