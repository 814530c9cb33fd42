/*
 * Turns bytes in three wire formats into Span values and stores them under a lock for tests to
 * read or wait for. JaegerAgent reads datagrams on its own thread, while HTTPReceiver's Serve loop
 * records each request and passes it to the subclass's Handle. Both routes call a free decoder and
 * end in Receiver::Add, with AddError before it when the payload did not decode. HeaderList stands
 * apart from them, as a carrier that keeps trace headers in a list.
 */
#include "test/tracereceiver/tracereceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/msgpack/msgpack.h"
#include "platform/thrift/compact.h"

namespace test::tracereceiver {

namespace {

// Pads with zeros, so 0xab gives "00000000000000ab". Zipkin ids arrive as text and do not pass
// through here.
std::string Hex16(uint64_t v) { return base::Sprintf("%016x", v); }

// The binary formats mark a span without a parent by id 0, which becomes the empty string.
std::string ParentHex(uint64_t v) { return v == 0 ? "" : Hex16(v); }

// A lone "event" field gives just its value, say "retry". With a second field the keys stay:
// "event=retry n=2". No fields give an empty string.
std::string EventText(const std::vector<std::pair<std::string, std::string>>& fields) {
  if (fields.size() == 1 && fields[0].first == "event") {
    return fields[0].second;
  }
  std::vector<std::string> parts;
  for (const auto& [k, v] : fields) {
    parts.push_back(k + "=" + v);
  }
  return base::strings::Join(parts, " ");
}

// A Jaeger Tag struct as (key, text of its value).
std::pair<std::string, std::string> JaegerTag(const thrift::compact::Struct& t) {
  const auto* key = t.Get(1);
  const auto* type = t.Get(2);
  std::string text;
  // Field 2 says which field holds the value: 0 is a string in field 3, 1 a double in 4, 2 a bool
  // in 5, 3 an integer in 6. A missing type becomes -1 and so ends in the default case. A missing
  // value gives empty text, or "false" for a bool.
  switch (type != nullptr ? type->Int() : -1) {
    case 0:
      text = t.Get(3) != nullptr ? t.Get(3)->String() : "";
      break;
    case 1:
      text = t.Get(4) != nullptr ? base::Sprint(t.Get(4)->Double()) : "";
      break;
    case 2:
      text = t.Get(5) != nullptr && t.Get(5)->Bool() ? "true" : "false";
      break;
    case 3:
      text = t.Get(6) != nullptr ? std::to_string(t.Get(6)->Int()) : "";
      break;
    default:
      text = "<bad tag type>";
  }
  return {key != nullptr ? key->String() : "", text};
}

// A string is taken as it is, because dump() would put quotes around it; other values become their
// JSON text, such as 200 or true.
std::string JSONText(const nlohmann::json& v) {
  if (v.is_string()) {
    return v.get<std::string>();
  }
  return v.dump();
}

}  // namespace

std::string Span::Tag(std::string_view key) const {
  auto it = Tags.find(std::string(key));
  return it == Tags.end() ? "" : it->second;
}

std::vector<Span> Receiver::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so spans that came earlier count at once. `n` is a
  // total since construction, as nothing removes spans. A payload that fails to decode adds none,
  // so the wait then runs on to the timeout, and callers must check the size they get back.
  cv_.wait_for(lock, timeout, [&] { return spans_.size() >= n; });
  return spans_;
}

std::vector<Span> Receiver::Spans() const {
  // The result is a copy made under the lock, since the receiving side may append while the test
  // reads.
  std::lock_guard lock(mu_);
  return spans_;
}

std::vector<std::string> Receiver::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

void Receiver::Add(std::vector<Span> spans) {
  {
    std::lock_guard lock(mu_);
    for (Span& s : spans) {
      spans_.push_back(std::move(s));
    }
  }
  // Notifies after the lock is released, so a woken waiter does not block on it at once.
  cv_.notify_all();
}

void Receiver::AddError(std::string e) {
  std::lock_guard lock(mu_);
  errors_.push_back(std::move(e));
}

// --- Jaeger -----------------------------------------------------------------------------------

std::vector<Span> DecodeJaegerBatch(std::string_view datagram, std::string* service,
                                    std::string* error) {
  auto m = thrift::compact::ReadMessage(datagram);
  if (!m) {
    *error = m.error().Message();
    return {};
  }
  if (m->Name != "emitBatch" || m->Type != thrift::compact::MessageType::kOneway) {
    *error = "unexpected call " + m->Name;
    return {};
  }
  const auto* batch = m->Args.Get(1);
  if (batch == nullptr) {
    *error = "no batch";
    return {};
  }
  // In the batch, field 1 is the process, whose own field 1 is the service name, and field 2 is
  // the list of spans. The service is reported even when the batch has no spans.
  const auto& b = batch->AsStruct();
  std::string svc;
  if (const auto* process = b.Get(1)) {
    if (const auto* name = process->AsStruct().Get(1)) {
      svc = name->String();
    }
  }
  *service = svc;
  std::vector<Span> out;
  const auto* spans = b.Get(2);
  if (spans == nullptr) {
    return out;
  }
  for (const auto& item : spans->AsList().Items) {
    const auto& s = item.AsStruct();
    // An absent field reads as 0. Thrift integers are signed, so an id with its top bit set
    // arrives negative; the cast keeps its bits, and -1 prints as sixteen f digits.
    auto num = [&](int16_t id) -> uint64_t {
      const auto* v = s.Get(id);
      return v != nullptr ? static_cast<uint64_t>(v->Int()) : 0;
    };
    Span sp;
    const uint64_t high = num(2);
    // Field 1 is the low half of the trace id and field 2 the high half. A high half of 1 and a
    // low half of 2 give 32 digits, "0000000000000001" then "0000000000000002"; a high half of 0
    // is dropped, leaving 16.
    sp.TraceID = high != 0 ? Hex16(high) + Hex16(num(1)) : Hex16(num(1));
    sp.SpanID = Hex16(num(3));
    sp.ParentID = ParentHex(num(4));
    sp.Name = s.Get(5) != nullptr ? s.Get(5)->String() : "";
    sp.Service = svc;
    // Field 7 holds the flags, where the bit of value 2 means debug: flags 3 set it, flags 1 do
    // not.
    sp.Debug = (num(7) & 2) != 0;
    sp.StartMicros = static_cast<int64_t>(num(8));
    sp.DurationMicros = static_cast<int64_t>(num(9));
    if (const auto* tags = s.Get(10)) {
      for (const auto& t : tags->AsList().Items) {
        auto [k, v] = JaegerTag(t.AsStruct());
        // When a key occurs twice, the later value wins.
        sp.Tags[k] = v;
      }
    }
    if (const auto* logs = s.Get(11)) {
      for (const auto& l : logs->AsList().Items) {
        std::vector<std::pair<std::string, std::string>> fields;
        // Only the fields of a log record are kept, not its time. A record without fields still
        // adds an empty event, so the number of events matches the number of records.
        if (const auto* fs = l.AsStruct().Get(2)) {
          for (const auto& f : fs->AsList().Items) {
            fields.push_back(JaegerTag(f.AsStruct()));
          }
        }
        sp.Events.push_back(EventText(fields));
      }
    }
    out.push_back(std::move(sp));
  }
  return out;
}

// State shared with the reader thread. `fd` and `port` are set before the thread starts and stay
// unchanged while it runs; `stop` is atomic because the destructor sets it during the loop. `mu`
// covers only `services` and `packets`, as spans and errors have the lock in Receiver.
struct JaegerAgent::Impl {
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<std::string> services;
  size_t packets = 0;
};

JaegerAgent::JaegerAgent() : impl_(std::make_unique<Impl>()) {
  impl_->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (impl_->fd < 0 || bind(impl_->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("cannot bind the test agent's UDP socket");
  }
  // Large enough that a burst of datagrams is not lost before the thread reads them.
  int size = 8 << 20;
  setsockopt(impl_->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  socklen_t len = sizeof a;
  // The bind used port 0, so the kernel chose a free port, and this call is what reveals it.
  getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  // Started last, because the thread uses the socket set up above.
  impl_->thread = std::thread([this] {
    // Larger than any UDP payload, so recv does not cut a datagram short.
    std::string buf(65536, '\0');
    while (!impl_->stop.load()) {
      pollfd p{impl_->fd, POLLIN, 0};
      // Returns after at most 50 ms without data, so the loop notices `stop` even when nothing
      // arrives.
      if (poll(&p, 1, 50) <= 0) {
        continue;
      }
      const ssize_t n = recv(impl_->fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        continue;
      }
      std::string service;
      std::string error;
      std::vector<Span> spans =
          DecodeJaegerBatch(std::string_view(buf.data(), static_cast<size_t>(n)), &service, &error);
      {
        std::lock_guard lock(impl_->mu);
        // Done before Add, so a test woken by WaitFor already finds the batch in Services and
        // Packets. A datagram that does not decode is counted too, usually with an empty service
        // name.
        impl_->packets++;
        impl_->services.push_back(service);
      }
      if (!error.empty()) {
        AddError(error);
      }
      Add(std::move(spans));
    }
  });
}

JaegerAgent::~JaegerAgent() {
  // The order matters: the thread uses the socket, Impl and the Receiver base, so it must have
  // ended before any of them goes away.
  impl_->stop = true;
  impl_->thread.join();
  close(impl_->fd);
}

std::string JaegerAgent::HostPort() const { return base::Sprintf("127.0.0.1:%d", impl_->port); }

std::vector<std::string> JaegerAgent::Services() const {
  std::lock_guard lock(impl_->mu);
  return impl_->services;
}

size_t JaegerAgent::Packets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->packets;
}

// --- Zipkin -----------------------------------------------------------------------------------

std::vector<Span> DecodeZipkinJSON(std::string_view body, std::string* error) {
  // With exceptions turned off here, malformed text gives a discarded value, which the next line
  // tests.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    *error = "not a JSON list of spans";
    return {};
  }
  std::vector<Span> out;
  for (const nlohmann::json& s : doc) {
    Span sp;
    sp.TraceID = s.value("traceId", "");
    sp.SpanID = s.value("id", "");
    sp.ParentID = s.value("parentId", "");
    sp.Name = s.value("name", "");
    sp.Debug = s.value("debug", false);
    sp.StartMicros = s.value("timestamp", int64_t{0});
    sp.DurationMicros = s.value("duration", int64_t{0});
    // The payload does not name its version, so each span is judged by its keys: one of these
    // three marks it as v2.
    const bool v2 = s.contains("localEndpoint") || s.contains("kind") || s.contains("tags");
    if (v2) {
      sp.Shared = s.value("shared", false);
      if (s.contains("localEndpoint")) {
        sp.Service = s["localEndpoint"].value("serviceName", "");
      }
      if (s.contains("kind")) {
        // Stored before the tags are copied, so a tag that is itself named "span.kind" replaces
        // it.
        sp.Tags["span.kind"] = base::strings::ToLower(s["kind"].get<std::string>());
      }
      // Held in a variable because items() only refers to the object; called on a temporary, it
      // would leave the loop reading a destroyed value.
      const nlohmann::json tags = s.value("tags", nlohmann::json::object());
      for (const auto& [k, v] : tags.items()) {
        sp.Tags[k] = JSONText(v);
      }
      for (const nlohmann::json& a : s.value("annotations", nlohmann::json::array())) {
        sp.Events.push_back(a.value("value", ""));
      }
    } else {
      // Version 1 has no kind field, so the side is read from the core annotations: "sr" and "ss"
      // mean server, "cs" and "cr" client. Any other text becomes an event. The last annotation
      // with an endpoint sets the service.
      for (const nlohmann::json& a : s.value("annotations", nlohmann::json::array())) {
        const std::string v = a.value("value", "");
        if (a.contains("endpoint")) {
          sp.Service = a["endpoint"].value("serviceName", "");
        }
        if (v == "sr" || v == "ss") {
          sp.Tags["span.kind"] = "server";
        } else if (v == "cs" || v == "cr") {
          sp.Tags["span.kind"] = "client";
        } else {
          sp.Events.push_back(v);
        }
      }
      for (const nlohmann::json& a : s.value("binaryAnnotations", nlohmann::json::array())) {
        sp.Tags[a.value("key", "")] = JSONText(a.value("value", nlohmann::json()));
        // Used only when no annotation gave a service name.
        if (a.contains("endpoint") && sp.Service.empty()) {
          sp.Service = a["endpoint"].value("serviceName", "");
        }
      }
    }
    out.push_back(std::move(sp));
  }
  return out;
}

std::string ZipkinCollector::Handle(const httptest::ParsedRequest& req) {
  std::string error;
  std::vector<Span> spans = DecodeZipkinJSON(req.Body, &error);
  if (!error.empty()) {
    AddError(error);
  }
  // Runs before the answer is returned, so a sender that has its 202 can count on the spans being
  // stored. A body that fails to decode gets the same answer and shows up only in Errors.
  Add(std::move(spans));
  return "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
}

std::string ZipkinCollector::URL(std::string_view path) const {
  return Server().URL() + std::string(path);
}

// --- Datadog ----------------------------------------------------------------------------------

std::vector<Span> DecodeDatadogTraces(std::string_view body, std::string* error) {
  auto doc = qvmsgpack::Read(body);
  if (!doc) {
    *error = doc.error().Message();
    return {};
  }
  std::vector<Span> out;
  // The body is a list of traces, each a list of spans; the result is flat, and spans are told
  // apart by TraceID.
  for (const qvmsgpack::Value& trace : doc->AsArray()) {
    for (const qvmsgpack::Value& s : trace.AsArray()) {
      auto get = [&](std::string_view key) -> const qvmsgpack::Value& {
        // Stands in for a missing key, so the reads below need no null check. It is static because
        // the lambda returns a reference to it.
        static const qvmsgpack::Value none;
        const qvmsgpack::Value* v = s.Get(key);
        return v != nullptr ? *v : none;
      };
      Span sp;
      sp.TraceID = Hex16(get("trace_id").Uint());
      sp.SpanID = Hex16(get("span_id").Uint());
      sp.ParentID = ParentHex(get("parent_id").Uint());
      sp.Name = get("name").String();
      sp.Service = get("service").String();
      // Datadog sends nanoseconds; the division drops the rest, so 1500999 becomes 1500.
      sp.StartMicros = get("start").Int() / 1000;
      sp.DurationMicros = get("duration").Int() / 1000;
      // These two are fields of the span, not tags. They are written first, so a "meta" entry of
      // the same name replaces them, and "metrics" in turn replaces "meta".
      sp.Tags["resource"] = get("resource").String();
      sp.Tags["type"] = get("type").String();
      for (const auto& [k, v] : get("meta").AsMap()) {
        sp.Tags[k.String()] = v.String();
      }
      for (const auto& [k, v] : get("metrics").AsMap()) {
        sp.Tags[k.String()] = base::Sprint(v.Double());
      }
      if (get("error").Int() == 1) {
        sp.Tags["error"] = "true";
      }
      out.push_back(std::move(sp));
    }
  }
  return out;
}

std::string DatadogAgent::Handle(const httptest::ParsedRequest& req) {
  // Compares the whole target, so a query string leads to the 404 as well. Such a request is not
  // decoded, but Serve has already recorded it.
  const bool traces = (req.Method == "PUT" || req.Method == "POST") &&
                      (req.Target == "/v0.3/traces" || req.Target == "/v0.4/traces");
  if (!traces) {
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  }
  std::string error;
  std::vector<Span> spans = DecodeDatadogTraces(req.Body, &error);
  if (!error.empty()) {
    AddError(error);
  }
  Add(std::move(spans));
  // A test may call SetResponse while the server is answering, so the length and the body must be
  // read under one lock.
  std::lock_guard lock(responseMu_);
  return base::Sprintf(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
      response_.size(), response_);
}

std::string DatadogAgent::HostPort() const { return Server().Addr(); }

void DatadogAgent::SetResponse(std::string json) {
  std::lock_guard lock(responseMu_);
  response_ = std::move(json);
}

// --- carrier --------------------------------------------------------------------------------

opentracing::expected<void> HeaderList::Set(opentracing::string_view key,
                                            opentracing::string_view value) const {
  // Appends without looking for the key: set twice, it is listed twice, and Get returns the first
  // value. The method is const, which is why `fields_` is mutable.
  fields_.emplace_back(key, value);
  return {};
}

opentracing::expected<void> HeaderList::ForeachKey(
    std::function<opentracing::expected<void>(opentracing::string_view key,
                                              opentracing::string_view value)>
        f) const {
  for (const auto& [k, v] : fields_) {
    // The first failure from the callback ends the walk and is passed on to the caller.
    if (auto r = f(k, v); !r) {
      return r;
    }
  }
  return {};
}

std::string HeaderList::Get(std::string_view key) const {
  for (const auto& [k, v] : fields_) {
    if (k == key) {
      return v;
    }
  }
  return "";
}

// --- HTTP -------------------------------------------------------------------------------------

HTTPReceiver::HTTPReceiver()
    : server_(std::make_unique<httptest::Backend>(
          [this](httptest::BackendConn& c) { return Serve(c); })) {}

// Handles one connection, request after request, until a read or a write fails.
httptest::Task<void> HTTPReceiver::Serve(httptest::BackendConn& c) {
  for (;;) {
    auto req = co_await c.ReadRequest();
    if (!req) {
      co_return;
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer goes out, so a client that has its reply finds the request in
      // Requests. The lock ends with this block and is not held across the co_await below, where
      // the coroutine may be suspended.
      requests_.push_back(*req);
    }
    const std::string answer = Handle(*req);
    if (!(co_await c.Write(answer))) {
      co_return;
    }
  }
}

std::vector<httptest::ParsedRequest> HTTPReceiver::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace test::tracereceiver
