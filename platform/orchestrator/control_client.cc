/*
 * Client side of the control API: typed calls over a manager's local socket, with gRPC failures
 * turned into base errors. NewOrchestratorClient reads the root CA kept beside the socket, dials,
 * and hands the channel to a Client. There each method builds its request and passes it to Call,
 * which runs the blocking stub method; List and Done then reshape replies that callers want as a
 * vector or a bare status. A failed call leaves through RPCError, which stores the message twice,
 * framed and bare, and StatusMessage later picks out the bare one.
 */
#include "platform/orchestrator/control_client.h"

#include <grpcpp/grpcpp.h>

#include <filesystem>

#include "platform/base/fmt.h"
#include "platform/orchestrator/clusterport.h"
#include "platform/orchestrator/control.h"
#include "platform/orchestrator/proto/control.grpc.pb.h"
#include "platform/orchestrator/state.h"
#include "platform/orchestrator/status.h"

namespace qvorch {

namespace {

// The bare message of a call's status, kept under the framed one.
const base::ErrorIdentity kStatusMessage{"qvorch control status message"};

// The error reads "rpc error: code = ... desc = no such node", while its cause holds just "no such
// node", tagged with kStatusMessage so that StatusMessage can find it by identity. The cast
// carries the number of the gRPC code over as it is, so Code must number its values the same way.
base::Error RPCError(const grpc::Status& st) {
  auto code = static_cast<Code>(st.error_code());
  base::Error err = StatusError(
      code, base::Sprintf("rpc error: code = %s desc = %s", CodeName(code), st.error_message()));
  err.WithCause(base::Error(st.error_message(), &kStatusMessage));
  return err;
}

using Stub = v1::Control::Stub;

// Moves the messages out instead of copying them, which leaves the field with emptied elements.
// The reply must therefore belong to the caller and not be read again.
template <class T>
std::vector<T> ToVector(google::protobuf::RepeatedPtrField<T>* items) {
  return std::vector<T>(std::make_move_iterator(items->begin()),
                        std::make_move_iterator(items->end()));
}

// Calls share nothing but the stub, which keeps the channel alive for as long as the client
// exists; request, context and reply are local to each call.
class Client final : public ControlClient {
 public:
  explicit Client(std::shared_ptr<grpc::Channel> channel) : stub_(v1::Control::NewStub(channel)) {}

  base::Result<v1::Node> GetNode(const std::string& id) override {
    return Call(&Stub::GetNode, ID(id));
  }
  base::Result<std::vector<v1::Node>> ListNodes(const v1::NodeFilter& filter) override {
    return List(Call(&Stub::ListNodes, filter), &v1::NodeList::mutable_nodes);
  }
  // The version is the one the caller last read. The server answers a stale one with
  // FAILED_PRECONDITION, and nothing here retries, so the caller has to read the node again and
  // reapply its change.
  base::Result<v1::Node> UpdateNode(const std::string& id, int64_t version,
                                    const v1::NodeSpec& spec) override {
    v1::UpdateNodeRequest req;
    req.set_id(id);
    req.set_version(version);
    *req.mutable_spec() = spec;
    return Call(&Stub::UpdateNode, req);
  }
  base::Status RemoveNode(const std::string& id, bool force) override {
    v1::RemoveNodeRequest req;
    req.set_id(id);
    req.set_force(force);
    return Done(Call(&Stub::RemoveNode, req));
  }

  base::Result<v1::Service> CreateService(const v1::ServiceSpec& spec) override {
    return Call(&Stub::CreateService, spec);
  }
  base::Result<v1::Service> GetService(const std::string& id) override {
    return Call(&Stub::GetService, ID(id));
  }
  base::Result<std::vector<v1::Service>> ListServices(const v1::ServiceFilter& filter) override {
    return List(Call(&Stub::ListServices, filter), &v1::ServiceList::mutable_services);
  }
  // Follows the same version rule as UpdateNode: a stale version comes back as an error and is not
  // retried.
  base::Result<v1::Service> UpdateService(const std::string& id, int64_t version,
                                          const v1::ServiceSpec& spec) override {
    v1::UpdateServiceRequest req;
    req.set_id(id);
    req.set_version(version);
    *req.mutable_spec() = spec;
    return Call(&Stub::UpdateService, req);
  }
  base::Status RemoveService(const std::string& id) override {
    return Done(Call(&Stub::RemoveService, ID(id)));
  }

  base::Result<v1::Task> GetTask(const std::string& id) override {
    return Call(&Stub::GetTask, ID(id));
  }
  base::Result<std::vector<v1::Task>> ListTasks(const v1::TaskFilter& filter) override {
    return List(Call(&Stub::ListTasks, filter), &v1::TaskList::mutable_tasks);
  }
  base::Status RemoveTask(const std::string& id) override {
    return Done(Call(&Stub::RemoveTask, ID(id)));
  }

  base::Result<v1::Config> CreateConfig(const v1::ConfigSpec& spec) override {
    return Call(&Stub::CreateConfig, spec);
  }
  base::Result<v1::Config> GetConfig(const std::string& id) override {
    return Call(&Stub::GetConfig, ID(id));
  }
  base::Result<std::vector<v1::Config>> ListConfigs(const v1::ConfigFilter& filter) override {
    return List(Call(&Stub::ListConfigs, filter), &v1::ConfigList::mutable_configs);
  }
  base::Status RemoveConfig(const std::string& id) override {
    return Done(Call(&Stub::RemoveConfig, ID(id)));
  }

  base::Result<v1::Secret> CreateSecret(const v1::SecretSpec& spec) override {
    return Call(&Stub::CreateSecret, spec);
  }
  base::Result<v1::Secret> GetSecret(const std::string& id) override {
    return Call(&Stub::GetSecret, ID(id));
  }
  base::Result<std::vector<v1::Secret>> ListSecrets(const v1::SecretFilter& filter) override {
    return List(Call(&Stub::ListSecrets, filter), &v1::SecretList::mutable_secrets);
  }
  base::Status RemoveSecret(const std::string& id) override {
    return Done(Call(&Stub::RemoveSecret, ID(id)));
  }

  base::Result<std::vector<v1::Cluster>> ListClusters() override {
    return List(Call(&Stub::ListClusters, v1::ListClustersRequest()),
                &v1::ClusterList::mutable_clusters);
  }
  base::Result<v1::Cluster> GetCluster(const std::string& id) override {
    return Call(&Stub::GetCluster, ID(id));
  }
  // The key is moved out of the reply, which is local and dropped on return.
  base::Result<std::string> GetUnlockKey() override {
    auto r = Call(&Stub::GetUnlockKey, v1::GetUnlockKeyRequest());
    if (!r) {
      return r.error();
    }
    return std::move(*r->mutable_key());
  }

 private:
  static v1::IDRequest ID(const std::string& id) {
    v1::IDRequest req;
    req.set_id(id);
    return req;
  }

  // Request and reply types are deduced from the stub method's pointer, so a request of the wrong
  // type does not compile. The reply is returned only when the status is OK.
  template <class Req, class Resp>
  base::Result<Resp> Call(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                          const Req& req) {
    // A ClientContext serves a single call and can't be reused, hence a new one each time. No
    // deadline is set on it, so the calling thread waits until the call ends by itself.
    grpc::ClientContext cc;
    Resp resp;
    grpc::Status st = (stub_.get()->*method)(&cc, req, &resp);
    if (!st.ok()) {
      return RPCError(st);
    }
    return resp;
  }

  // Takes the result by value so that its elements can be moved out. The items pointer names the
  // accessor of the repeated field, such as mutable_nodes for a NodeList, and so fixes the element
  // type.
  template <class L, class T>
  static base::Result<std::vector<T>> List(base::Result<L> r,
                                           google::protobuf::RepeatedPtrField<T>* (L::*items)()) {
    if (!r) {
      return r.error();
    }
    return ToVector(((*r).*items)());
  }

  // Keeps only success or failure; the content of the Removed reply is not passed on.
  static base::Status Done(const base::Result<v1::Removed>& r) {
    if (!r) {
      return r.error();
    }
    return base::Ok();
  }

  std::unique_ptr<Stub> stub_;
};

}  // namespace

// The path is made absolute first, so the CA path and the "unix:" target name the same place and
// don't depend on a later change of working directory: "run/../qv.sock" in /srv becomes
// "/srv/qv.sock". The null argument means that no node certificate goes along, as the server
// judges callers by uid.
base::Result<std::shared_ptr<ControlClient>> NewOrchestratorClient(const std::string& socketPath) {
  std::error_code ec;
  std::string path = std::filesystem::absolute(socketPath, ec).lexically_normal().string();
  // The server writes this file when it starts and removes it when it stops, so without a running
  // server the error usually comes from here. It is read once: the client keeps trusting the CA it
  // found now.
  auto ca = ReadFile(ControlCAPath(path));
  if (!ca) {
    return base::Errorf("unable to get connection on socket %q: %v", socketPath, ca.error());
  }
  // The server holds a manager certificate, as a manager's cluster port does.
  auto channel = DialManager("unix:" + path, *ca, nullptr);
  return std::shared_ptr<ControlClient>(std::make_shared<Client>(std::move(channel)));
}

// Errors that don't come from RPCError, such as an unreadable CA file, carry no tagged cause and
// give their full message.
std::string StatusMessage(const base::Error& err) {
  const base::Error* bare = err.Find(&kStatusMessage);
  return bare != nullptr ? bare->Message() : err.Message();
}

}  // namespace qvorch
