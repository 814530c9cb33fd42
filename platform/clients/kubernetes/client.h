// A Kubernetes API client for the Ingress provider and the cluster layer: the REST calls
// (LIST, WATCH, the Ingress status update), caches that list and then watch one kind in one
// namespace (or all of them), and a factory of such caches per namespace. A cache relists when
// its watch's version has expired (410 Gone), watches again from the last version seen after a
// dropped stream, and hands every cached object to its handlers again each resync period.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/apiclient/client.h"
#include "platform/clients/kubernetes/objects.h"

namespace kubernetes {

enum class Kind { Ingress, Service, Endpoints, Secret };
std::string_view KindName(Kind kind);  // "Ingress", ...

// A failed API call: the HTTP status and the Status object's reason ("NotFound", "Expired").
extern const base::ErrorIdentity kAPIError;
struct APIStatus {
  int Code = 0;
  std::string Reason;
  std::string Message;
};
// The error of a cache read that found nothing: reason "NotFound", code 404.
base::Error NotFoundError(Kind kind, std::string_view ns, std::string_view name);
// The API error of an answer outside 200-299, from its Status object.
base::Error ResponseError(const apiclient::Response& res);
// Whether `err` is an API error with reason "NotFound".
bool IsNotFound(const base::Error& err);

struct ListResult {
  std::vector<Object> Items;
  std::string ResourceVersion;
};

struct WatchEvent {
  std::string Type;            // "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR"
  std::optional<Object> Item;  // unset for BOOKMARK and ERROR
  std::string ResourceVersion;
  APIStatus Status;  // for ERROR
};

// Decodes one object of `kind` from its JSON form.
base::Result<Object> DecodeObject(Kind kind, std::string_view json);
// Decodes one watch event line. An object that does not decode fails with its kind and name.
base::Result<WatchEvent> DecodeWatchEvent(Kind kind, std::string_view json);

class RESTClient {
 public:
  // `onBadObject` hears of each listed or watched object that does not decode (the error names
  // its kind and name); the object is left out and the list or watch goes on.
  explicit RESTClient(std::shared_ptr<apiclient::Client> api,
                      std::function<void(const base::Error&)> onBadObject = {})
      : api_(std::move(api)), onBadObject_(std::move(onBadObject)) {}

  // The collection path: "/api/v1/namespaces/NS/services", "/apis/extensions/v1beta1/ingresses".
  static std::string Path(Kind kind, std::string_view ns);

  base::Result<ListResult> List(const base::Context& ctx, Kind kind, std::string_view ns) const;
  // Watches from `resourceVersion` until the stream ends (Ok), `onEvent` fails or `ctx` ends.
  // An answer outside 200-299 fails with the API error (a 410 for an expired version).
  base::Status Watch(const base::Context& ctx, Kind kind, std::string_view ns,
                     std::string_view resourceVersion,
                     const std::function<base::Status(const WatchEvent&)>& onEvent) const;
  // PUTs the Ingress's status to its status sub-resource.
  base::Status UpdateIngressStatus(const base::Context& ctx, const Ingress& ingress) const;

 private:
  void BadObject(const base::Error& err) const;

  std::shared_ptr<apiclient::Client> api_;
  std::function<void(const base::Error&)> onBadObject_;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void OnAdd(const Object& obj) = 0;
  virtual void OnUpdate(const Object& oldObj, const Object& newObj) = 0;
  virtual void OnDelete(const Object& obj) = 0;
};

// How long a cache waits before it lists again after a failure, or watches again after a
// dropped stream.
struct Backoff {
  base::Duration Initial{std::chrono::milliseconds(800)};
  base::Duration Max{std::chrono::seconds(30)};
};

// A cache of one kind in one namespace ("" for all) that lists and watches on a routine of its
// own once started.
class Informer {
 public:
  Informer(std::shared_ptr<const RESTClient> rest, Kind kind, std::string ns, base::Duration resync,
           Backoff backoff);
  ~Informer();
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  Kind kind() const { return kind_; }
  // Handlers added before Start see every object; the handler must outlive the informer.
  void AddEventHandler(std::shared_ptr<EventHandler> handler);
  // Starts the routine once; it ends with `stop` or the destructor.
  void Start(const base::Context& stop);
  bool Started() const;
  // Waits for the first complete list; false when `stop` ended first.
  bool WaitForSync(const base::Context& stop) const;
  bool HasSynced() const;

  // Reads of the cache (safe from any thread).
  base::Result<Object> Get(std::string_view ns, std::string_view name) const;
  std::vector<Object> List() const;
  // Lists and relists so far (a test checks that a resumed watch did not relist).
  size_t Lists() const { return lists_.load(); }

 private:
  void Run(const base::Context& ctx);
  void Replace(ListResult list);
  void Apply(const WatchEvent& ev);
  void Resync(const base::Context& ctx);
  std::vector<std::shared_ptr<EventHandler>> Handlers() const;

  std::shared_ptr<const RESTClient> rest_;
  Kind kind_;
  std::string ns_;
  base::Duration resync_;
  Backoff backoff_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Object, std::less<>> items_;  // "namespace/name"
  std::vector<std::shared_ptr<EventHandler>> handlers_;
  bool synced_ = false;
  bool started_ = false;
  std::atomic<size_t> lists_{0};
  base::CancelFunc cancel_;
  std::thread thread_;
  std::thread resyncThread_;
};

// The caches of one namespace ("" for all), made on first use and started together.
class InformerFactory {
 public:
  InformerFactory(std::shared_ptr<const RESTClient> rest, std::string ns, base::Duration resync,
                  Backoff backoff = {})
      : rest_(std::move(rest)), ns_(std::move(ns)), resync_(resync), backoff_(backoff) {}

  const std::string& Namespace() const { return ns_; }
  Informer& For(Kind kind);
  // Starts the informers not started yet.
  void Start(const base::Context& stop);
  // Waits for every started informer; the kinds that had not synchronised when `stop` ended.
  std::vector<Kind> WaitForCacheSync(const base::Context& stop);

 private:
  std::shared_ptr<const RESTClient> rest_;
  std::string ns_;
  base::Duration resync_;
  Backoff backoff_;
  std::mutex mu_;
  std::map<Kind, std::unique_ptr<Informer>> informers_;
};

}  // namespace kubernetes
