/*
 * Turns Marathon's JSON answers into records and keeps one background thread reading events for
 * each open subscription. An application listing is parsed whole, then walked by nested readers
 * that carry the path of the member at hand, so that an error can name it. An event stream goes
 * the other way round: records are filtered by type first, and their data is checked only when the
 * type is wanted. Subscribe starts the thread and waits for its first opening; the thread then
 * feeds a channel, reopening the stream after drops, until its context ends. Closing a
 * subscription cancels that context and then joins the thread.
 */
#include "platform/clients/marathon/marathon.h"

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/http/core/url.h"

namespace marathon {
namespace {

using nlohmann::json;

// Event records may carry a whole deployment plan; a line beyond this fails the stream.
constexpr size_t kMaxEventLine = 16 << 20;

// Member `key` of `j`, or nullptr when absent or null.
const json* Member(const json& j, std::string_view key) {
  auto it = j.find(key);
  // The pointer leads into `j`, so it is good only while that document lives. Treating null as
  // absent lets the readers below leave a field at its default for both.
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// Reads the members of one JSON object into a record; the first wrong type fails, naming the
// member's path.
class Reader {
 public:
  Reader(const json& j, std::string path) : j_(j), path_(std::move(path)) {}

  base::Status Text(std::string_view key, std::string& out) const {
    const json* v = Member(j_, key);
    if (v == nullptr) {
      return base::Ok();
    }
    if (!v->is_string()) {
      return Wrong(key, "a string", *v);
    }
    out = v->get<std::string>();
    return base::Ok();
  }

  template <class Int>
  base::Status Integer(std::string_view key, Int& out) const {
    const json* v = Member(j_, key);
    if (v == nullptr) {
      return base::Ok();
    }
    // Signed and unsigned integers both pass; a number written with a fraction, such as 30.0, is
    // parsed as floating point and refused.
    if (!v->is_number_integer()) {
      return Wrong(key, "an integer", *v);
    }
    out = v->get<Int>();
    return base::Ok();
  }

  base::Status Bool(std::string_view key, bool& out) const {
    const json* v = Member(j_, key);
    if (v == nullptr) {
      return base::Ok();
    }
    if (!v->is_boolean()) {
      return Wrong(key, "a boolean", *v);
    }
    out = v->get<bool>();
    return base::Ok();
  }

  // Each element of the list `key` through `item` (an object reader for object lists).
  template <class F>
  base::Status List(std::string_view key, F item) const {
    const json* v = Member(j_, key);
    if (v == nullptr) {
      return base::Ok();
    }
    if (!v->is_array()) {
      return Wrong(key, "a list", *v);
    }
    for (size_t i = 0; i < v->size(); ++i) {
      // The path grows with the nesting: the outermost reader has an empty path, so the first port
      // of the second task of the first application is ".apps[0].tasks[1].ports[0]". The first
      // failing element ends the walk.
      if (base::Status st = item((*v)[i], base::Sprintf("%s.%s[%d]", path_, key, i)); !st) {
        return st;
      }
    }
    return base::Ok();
  }

  // The object `key`, when present, through `f`.
  template <class F>
  base::Status Object(std::string_view key, F f) const {
    const json* v = Member(j_, key);
    if (v == nullptr) {
      return base::Ok();
    }
    if (!v->is_object()) {
      return Wrong(key, "an object", *v);
    }
    // The nested reader is a temporary that lives for this call, so `f` must not keep it.
    return f(Reader(*v, path_ + "." + std::string(key)));
  }

  bool Has(std::string_view key) const { return Member(j_, key) != nullptr; }

  // A map of texts; values of other types are left out.
  base::Status Labels(std::string_view key, std::optional<marathon::Labels>& out) const {
    const json* v = Member(j_, key);
    if (v == nullptr) {
      return base::Ok();
    }
    if (!v->is_object()) {
      return Wrong(key, "an object", *v);
    }
    // Set before the loop, so an empty object gives a present but empty map, while an absent or
    // null member leaves `out` unset.
    auto& labels = out.emplace();
    for (const auto& [k, value] : v->items()) {
      if (value.is_string()) {
        labels.emplace(k, value.get<std::string>());
      }
    }
    return base::Ok();
  }

 private:
  base::Error Wrong(std::string_view key, std::string_view want, const json& got) const {
    return base::Errorf("%s.%s: expected %s, got %s", path_, key, want, got.type_name());
  }

  // Held by reference: the parsed document must outlive the reader and the readers made from it.
  // DecodeApplications keeps it in a local for the whole walk.
  const json& j_;
  std::string path_;
};

// Each element of a list of objects through `f(Reader)`.
template <class F>
auto Objects(F f) {
  // Adapts a function on a Reader to the (value, path) form that List calls. A null element is an
  // error here, unlike a null member, which counts as absent.
  return [f](const json& j, const std::string& path) -> base::Status {
    if (!j.is_object()) {
      return base::Errorf("%s: expected an object, got %s", path, j.type_name());
    }
    return f(Reader(j, path));
  };
}

// Returns the first failure in the order written. The list's elements are evaluated before this
// runs, so in the decoders below a failed read does not stop the later ones; with a wrong "id" and
// a wrong "host", both are read and "id" is reported.
base::Status Must(std::initializer_list<base::Status> all) {
  for (const auto& st : all) {
    if (!st) {
      return st;
    }
  }
  return base::Ok();
}

base::Result<Task> DecodeTask(const Reader& r) {
  Task t;
  // The reads fill `t` as they go; on failure the half-filled task is dropped with the error
  // returned.
  base::Status st = Must({
      r.Text("id", t.ID),
      r.Text("host", t.Host),
      r.Text("state", t.State),
      r.Text("startedAt", t.StartedAt),
      r.List("ports",
             [&](const json& p, const std::string& path) -> base::Status {
               if (!p.is_number_integer()) {
                 return base::Errorf("%s: expected an integer, got %s", path, p.type_name());
               }
               t.Ports.push_back(p.get<int>());
               return base::Ok();
             }),
      r.List("ipAddresses", Objects([&](const Reader& a) {
               std::string ip;
               base::Status st = a.Text("ipAddress", ip);
               // Added even when the member is absent, as an empty text, so the list keeps one
               // entry per element. After a wrong type the entry does not matter, since the whole
               // task fails.
               t.IPAddresses.push_back(std::move(ip));
               return st;
             })),
  });
  if (!st) {
    return st.error();
  }
  return t;
}

base::Result<Application> DecodeApplication(const Reader& r) {
  Application a;
  base::Status st = Must({
      r.Text("id", a.ID),
      r.Labels("labels", a.Labels),
      r.List("tasks", Objects([&](const Reader& t) -> base::Status {
               // One bad task fails the application, and through it the whole listing.
               auto task = DecodeTask(t);
               if (!task) {
                 return task.error();
               }
               a.Tasks.push_back(std::move(*task));
               return base::Ok();
             })),
      r.List("deployments",
             [&](const json&, const std::string&) -> base::Status {
               // Only the number of elements counts; their content is not looked at, so no shape
               // of a deployment can fail the decoding.
               ++a.Deployments;
               return base::Ok();
             }),
      r.List("readinessChecks", Objects([&](const Reader& c) {
               int64_t timeout = 0;
               base::Status st = c.Integer("timeoutSeconds", timeout);
               a.ReadinessCheckTimeouts.push_back(timeout);
               return st;
             })),
      r.List("readinessCheckResults", Objects([&](const Reader& c) {
               ReadinessCheckResult res;
               base::Status st = Must({c.Text("taskId", res.TaskID), c.Bool("ready", res.Ready)});
               a.ReadinessCheckResults.push_back(std::move(res));
               return st;
             })),
      r.List("portDefinitions", Objects([&](const Reader& d) -> base::Status {
               std::optional<int> port;
               // Has tells a missing port from port 0: {"port": 0} gives 0, while {} and {"port":
               // null} give an empty optional. Integer alone would leave 0 in each case.
               if (d.Has("port")) {
                 int p = 0;
                 if (base::Status st = d.Integer("port", p); !st) {
                   return st;
                 }
                 port = p;
               }
               a.PortDefinitions.push_back(port);
               return base::Ok();
             })),
      r.Object("ipAddress",
               [&](const Reader& ip) {
                 // Set as soon as the member is an object, whatever is in it: "ipAddress": {}
                 // gives true with no discovery ports.
                 a.HasIPAddress = true;
                 return ip.Object("discovery", [&](const Reader& d) {
                   return d.List("ports", Objects([&](const Reader& p) {
                                   int number = 0;
                                   base::Status st = p.Integer("number", number);
                                   a.DiscoveryPorts.push_back(number);
                                   return st;
                                 }));
                 });
               }),
      r.List("networks", Objects([&](const Reader& n) {
               // Created by the first element, so an empty list leaves Networks unset, just as an
               // absent one does.
               if (!a.Networks) {
                 a.Networks.emplace();
               }
               Network net;
               base::Status st = n.Text("mode", net.Mode);
               a.Networks->push_back(std::move(net));
               return st;
             })),
      r.List("constraints",
             [&](const json& c, const std::string& path) -> base::Status {
               if (!c.is_array()) {
                 return base::Errorf("%s: expected a list, got %s", path, c.type_name());
               }
               std::vector<std::string> parts;
               for (const auto& part : c) {
                 if (!part.is_string()) {
                   return base::Errorf("%s: expected strings, got %s", path, part.type_name());
                 }
                 parts.push_back(part.get<std::string>());
               }
               a.Constraints.push_back(std::move(parts));
               return base::Ok();
             }),
  });
  if (!st) {
    return st.error();
  }
  return a;
}

}  // namespace

base::Result<std::vector<Application>> DecodeApplications(std::string_view body) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
  // tested before anything else is read from it.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    return base::NewError("invalid JSON");
  }
  if (!doc.is_object()) {
    return base::Errorf("expected an object, got %s", doc.type_name());
  }
  std::vector<Application> apps;
  // An object without "apps", or with a null one, gives an empty list and no error.
  base::Status st = Reader(doc, "").List("apps", Objects([&](const Reader& r) -> base::Status {
                                           auto app = DecodeApplication(r);
                                           if (!app) {
                                             return app.error();
                                           }
                                           apps.push_back(std::move(*app));
                                           return base::Ok();
                                         }));
  if (!st) {
    return st.error();
  }
  return apps;
}

uint64_t EventBit(std::string_view type) {
  for (size_t i = 0; i < std::size(kEventTypes); ++i) {
    if (kEventTypes[i] == type) {
      // The position in kEventTypes is the shift: "status_update_event" stands at index 1 and
      // gives 2. Reordering the list would change the meaning of filters built as plain numbers,
      // and a 64-bit mask has room for 64 types.
      return uint64_t{1} << i;
    }
  }
  return 0;
}

std::string Event::String() const { return base::Sprintf("{ID:%d Name:%s}", ID, Name); }

base::Result<std::optional<Event>> DecodeEvent(const apiclient::ServerSentEvent& record,
                                               uint64_t filter) {
  std::string name = record.Event;
  json data;
  bool parsed = false;
  // "message" is the default type of server-sent events, so it says nothing about the content, and
  // the type has to come from the data.
  if (name.empty() || name == "message") {
    data = json::parse(record.Data, nullptr, false);
    parsed = true;
    if (data.is_object()) {
      if (const json* type = Member(data, "eventType"); type != nullptr && type->is_string()) {
        name = type->get<std::string>();
      }
    }
  }
  uint64_t bit = EventBit(name);
  // An unlisted type has bit 0 and is dropped under any filter, even one with all bits set. A
  // "message" record with broken JSON or no "eventType" keeps its name and so ends here too,
  // without an error.
  if ((bit & filter) == 0) {
    return std::optional<Event>();
  }
  // Put off until the type is known to be wanted, which spares parsing the data of records that
  // are dropped.
  if (!parsed) {
    data = json::parse(record.Data, nullptr, false);
  }
  if (data.is_discarded() || !data.is_object()) {
    return base::Errorf("a %s record whose data is not a JSON object", name);
  }
  // The event carries the record's text as received; the parsed form served only to check it.
  return std::optional<Event>(Event{bit, std::move(name), record.Data});
}

// Destroying a thread that is still joinable would terminate the process.
Subscription::~Subscription() { Close(); }

// Cancelling has to come before the join, or the join would wait on a reader that has no reason to
// stop. A second call finds nothing to join, as when Subscribe closes a failed subscription and
// the destructor follows. It must not run on the reader's own thread, which also calls
// StreamError, because a thread cannot join itself.
void Subscription::Close() {
  if (cancel_) {
    cancel_();
  }
  if (reader_.joinable()) {
    reader_.join();
  }
}

base::Result<std::shared_ptr<Client>> Client::New(Config config) {
  apiclient::Options options = config.HTTP;
  options.Endpoints.clear();
  for (const auto& part : base::strings::Split(config.URL, ",")) {
    std::string_view url = base::strings::TrimSpace(part);
    if (!url.empty()) {
      options.Endpoints.emplace_back(url);
    }
  }
  if (options.Endpoints.empty()) {
    return base::NewError("no Marathon endpoint given");
  }
  // With neither a token nor basic credentials, the Auth given in the HTTP options stays as it is.
  if (!config.DCOSToken.empty()) {
    options.Auth.HeaderName = "Authorization";
    options.Auth.HeaderValue = "token=" + config.DCOSToken;
  } else if (!config.HTTPBasicAuthUser.empty() || !config.HTTPBasicPassword.empty()) {
    options.Auth.User = config.HTTPBasicAuthUser;
    options.Auth.Password = config.HTTPBasicPassword;
  }
  if (config.LogOutput) {
    options.Trace = config.LogOutput;
  }
  auto http = apiclient::Client::New(std::move(options));
  if (!http) {
    return http.error();
  }
  // The constructor is private, which rules out make_shared. Shared ownership is required because
  // Subscribe calls shared_from_this.
  std::shared_ptr<Client> c(new Client());
  c->config_ = std::move(config);
  c->http_ = std::move(*http);
  return c;
}

base::Result<std::vector<Application>> Client::Applications(
    const base::Context& ctx, const std::vector<std::pair<std::string, std::string>>& query) const {
  apiclient::Call call;
  call.Path = "/v2/apps";
  for (size_t i = 0; i < query.size(); ++i) {
    // The pairs {"a","1"}, {"a","2"} give "/v2/apps?a=1&a=2": order and repeated names are kept.
    call.Path += (i == 0 ? "?" : "&") + http::QueryEscape(query[i].first) + "=" +
                 http::QueryEscape(query[i].second);
  }
  call.Headers.emplace_back("Accept", "application/json");
  auto res = http_->Do(ctx, call);
  if (!res) {
    return res.error();
  }
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    return apiclient::StatusError(*res);
  }
  auto apps = DecodeApplications(res->Body);
  if (!apps) {
    return base::Errorf("decoding the application list of %s: %s", res->URL,
                        apps.error().Message());
  }
  return apps;
}

base::Status Client::ReadEvents(const base::Context& ctx, uint64_t filter,
                                const base::Chan<Event>& out,
                                const std::function<void()>& opened) const {
  apiclient::Call call;
  call.Path = "/v2/events";
  call.Headers.emplace_back("Accept", "text/event-stream");
  call.OnHead = [&](const apiclient::Response&) { opened(); };
  return http_->StreamEvents(
      ctx, call, kMaxEventLine, [&](const apiclient::ServerSentEvent& record) -> base::Status {
        auto event = DecodeEvent(record, filter);
        // Returning Ok keeps the stream going, so one bad record costs just itself.
        if (!event) {
          if (config_.StreamError) {
            config_.StreamError(base::Errorf("Skipping an event record: %s", event.error()));
          }
          return base::Ok();
        }
        if (!*event) {
          return base::Ok();
        }
        // Waits until the event is taken or the context ends. Without the second branch, a
        // subscriber that stopped receiving would hold the reader here and Close would never
        // return. `sent` stays false when the context wins, and the error then ends the reading.
        bool sent = false;
        base::Select()
            .Send(out, std::move(**event), [&](bool ok) { sent = ok; })
            .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
            .Wait();
        return sent ? base::Ok() : base::Status(base::ErrCanceled);
      });
}

base::Result<std::unique_ptr<Subscription>> Client::Subscribe(const base::Context& ctx,
                                                              uint64_t filter) const {
  std::unique_ptr<Subscription> sub(new Subscription());
  auto [streamCtx, cancel] = base::WithCancel(ctx);
  sub->cancel_ = cancel;
  // Carries the result of the first opening from the thread to this call, which blocks on it
  // below.
  auto first = std::make_shared<std::promise<base::Status>>();
  auto outcome = first->get_future();
  sub->reader_ =
      std::thread([self = shared_from_this(), streamCtx, filter, events = sub->events_, first] {
        const Config& config = self->config_;
        bool told = false;
        auto tell = [&](base::Status st) {
          // `opened` fires again on each successful reopening, and setting a promise twice throws,
          // so only the first result goes through.
          if (!told) {
            told = true;
            first->set_value(std::move(st));
          }
        };
        base::Duration wait = config.ReconnectWait;
        while (true) {
          bool opened = false;
          base::Status st = self->ReadEvents(streamCtx, filter, events, [&] {
            opened = true;
            wait = config.ReconnectWait;
            tell(base::Ok());
          });
          // Tested first, so that a stream ended by Close is not reported as dropped.
          if (streamCtx.Ended()) {
            break;
          }
          // Nothing told means the stream has never opened: the subscription fails without a
          // retry. A clean end counts as a failure too, since Subscribe would otherwise report
          // success.
          if (!told) {
            tell(st ? base::Status(base::NewError("the event stream ended at once")) : st);
            break;
          }
          if (config.StreamError) {
            config.StreamError(
                base::Errorf("The event stream %s; reopening it in %s",
                             st ? std::string("ended") : "failed: " + st.error().Message(), wait));
          }
          if (streamCtx.WaitFor(wait)) {  // ended while waiting
            break;
          }
          // Doubled after a failed reopening; a successful one has already reset it. With the
          // defaults, the wait after a drop is 500ms, then after successive failures 500ms, 1s,
          // 2s, 4s, 8s, 16s and 30s from there on.
          if (!opened) {
            wait = std::min(wait * 2, config.MaxReconnectWait);
          }
        }
        // Takes effect only when the context ended before the first opening. Subscribe holds the
        // promise as well, so without this its wait would never finish.
        tell(base::Status(base::ErrCanceled));
        events.Close();
      });
  base::Status st = outcome.get();
  if (!st) {
    sub->Close();
    return st.error();
  }
  return sub;
}

}  // namespace marathon
