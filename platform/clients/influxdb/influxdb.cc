/*
 * Sends points to InfluxDB in its line protocol, over HTTP or UDP, and collects the metrics they
 * are made from. Counter, gauge and histogram handles record into a `Series` shared with the
 * `Store`, which finds it by name and tags. `Influx::Gather` drains the changed series into a
 * batch, and a client's `Write` turns that batch into lines through `AppendLine`. Recording and
 * gathering may run at the same time: histograms use a lock, the other kinds an atomic value with
 * a `dirty` flag.
 */
#include "platform/clients/influxdb/influxdb.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/base/atomic_float.h"
#include "platform/base/fmt.h"
#include "platform/base/udp.h"
#include "platform/http/client/client.h"
#include "platform/http/core/url.h"

namespace clients::influxdb {

namespace {

// `special` are the characters to escape with a backslash; a line feed or carriage return
// would end the line, so it becomes a blank.
void AppendEscaped(std::string& out, std::string_view s, std::string_view special) {
  // The blank that replaces a line break is itself escaped when `special` contains one, as it does
  // in names and tags.
  for (char c : s) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
    if (special.find(c) != std::string_view::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
}

// False means that nothing was appended. Integers carry the suffix "i", since the protocol reads a
// bare number as a float: 3 as an integer is "3i". Strings are quoted, with quotes and backslashes
// escaped.
bool AppendField(std::string& out, const FieldValue& v) {
  if (const double* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) {
      return false;  // the line protocol has no NaN or infinity
    }
    out += base::FormatFloat(*d, 'f', -1, 64);
  } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
    out += std::to_string(*i);
    out.push_back('i');
  } else if (const bool* b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  } else {
    out.push_back('"');
    for (char c : std::get<std::string>(v)) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
      }
      out.push_back(c);
    }
    out.push_back('"');
  }
  return true;
}

// The error an answer reports: the "error" member of its JSON, else its text.
std::string AnswerError(const http::Response& res) {
  std::string_view body = http::BodyText(res);
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object() && doc.contains("error") && doc["error"].is_string()) {
    return doc["error"].get<std::string>();
  }
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) {
    body.remove_suffix(1);
  }
  // An answer without any text still gives a message, the HTTP status.
  return body.empty() ? res.Status : std::string(body);
}

// Without `datagrams` the lines are returned as one text; with it they are packed there and the
// returned text is empty. A line is never split, so one longer than `payloadSize` gets a datagram
// of its own. With a size of 512, lines of 300, 200 and 100 bytes give datagrams of 500 and 100.
std::string Lines(const BatchPoints& batch, std::vector<std::string>* datagrams,
                  size_t payloadSize) {
  std::string all;
  for (const Point& p : batch.Points) {
    std::string line;
    AppendLine(line, p);
    if (line.empty()) {
      continue;
    }
    line.push_back('\n');
    if (datagrams == nullptr) {
      all += line;
    } else if (!datagrams->empty() && datagrams->back().size() + line.size() <= payloadSize) {
      datagrams->back() += line;
    } else {
      datagrams->push_back(std::move(line));
    }
  }
  return all;
}

class httpClient final : public Client {
 public:
  explicit httpClient(http::URL url, base::Duration timeout) : url_(std::move(url)) {
    client_.Timeout = timeout;
  }

  base::Status Write(const BatchPoints& batch) override {
    http::URL u = Endpoint("write");
    http::Values q;
    q.Set("db", batch.Config.Database);
    q.Set("rp", batch.Config.RetentionPolicy);
    // Has to match the unit of the timestamps that `AppendLine` writes.
    q.Set("precision", "ns");
    u.RawQuery = q.Encode();
    auto res = client_.Post(u.String(), "", Lines(batch, nullptr, 0));
    if (!res) {
      return res.error();
    }
    if (res->StatusCode != 204 && res->StatusCode != 200) {
      return base::Error(AnswerError(*res));
    }
    return base::Ok();
  }

  base::Status Query(std::string_view command) override {
    http::Values form;
    form.Set("q", command);
    auto res = client_.Post(Endpoint("query").String(), "application/x-www-form-urlencoded",
                            form.Encode());
    if (!res) {
      return res.error();
    }
    auto doc = nlohmann::json::parse(http::BodyText(*res), nullptr, false);
    // The body is searched before the status is looked at, because InfluxDB can answer 200 and
    // report a failed statement inside "results".
    if (doc.is_object()) {
      if (doc.contains("error") && doc["error"].is_string()) {
        return base::Error(doc["error"].get<std::string>());
      }
      if (doc.contains("results") && doc["results"].is_array()) {
        for (const auto& r : doc["results"]) {
          if (r.is_object() && r.contains("error") && r["error"].is_string()) {
            return base::Error(r["error"].get<std::string>());
          }
        }
      }
    }
    if (res->StatusCode != 200) {
      return base::Error(AnswerError(*res));
    }
    return base::Ok();
  }

 private:
  http::URL Endpoint(std::string_view name) const {
    http::URL u = url_;
    if (!u.Path.ends_with('/')) {
      u.Path.push_back('/');
    }
    u.Path += name;
    // The raw form still holds the path without the added name, so it is dropped to keep it from
    // contradicting `Path`.
    u.RawPath.clear();
    return u;
  }

  http::URL url_;
  http::Client client_;
};

class udpClient final : public Client {
 public:
  udpClient(base::UDPConn conn, size_t payloadSize)
      : conn_(std::move(conn)), payloadSize_(payloadSize) {}

  base::Status Write(const BatchPoints& batch) override {
    std::vector<std::string> datagrams;
    Lines(batch, &datagrams, payloadSize_);
    // Stops at the first datagram that fails; those before it have already been sent.
    for (const std::string& d : datagrams) {
      if (auto st = conn_.Write(d); !st) {
        return st;
      }
    }
    return base::Ok();
  }

  base::Status Query(std::string_view) override {
    return base::Error("Querying via UDP is not supported");
  }

 private:
  base::UDPConn conn_;
  size_t payloadSize_;
};

}  // namespace

// Appends one line without its line feed, such as "cpu,host=a value=1.5 1000", or leaves `out` as
// it was when no field can be written. `Lines` relies on that to skip such points.
void AppendLine(std::string& out, const Point& p) {
  size_t start = out.size();
  AppendEscaped(out, p.Measurement, ", ");
  for (const auto& [k, v] : p.Tags) {
    if (k.empty() || v.empty()) {
      continue;  // the line protocol has no empty tag
    }
    out.push_back(',');
    AppendEscaped(out, k, ",= ");
    out.push_back('=');
    AppendEscaped(out, v, ",= ");
  }
  bool any = false;
  for (const auto& [k, v] : p.Fields) {
    size_t mark = out.size();
    // A blank parts the fields from the tags and commas part the fields. `any` is set only once a
    // field is kept, so when the first is NaN and gets cut back to `mark`, the next one still
    // starts with the blank.
    out.push_back(any ? ',' : ' ');
    AppendEscaped(out, k, ",= ");
    out.push_back('=');
    if (!AppendField(out, v)) {
      out.resize(mark);
      continue;
    }
    any = true;
  }
  if (!any) {
    out.resize(start);  // a point needs a field
    return;
  }
  out.push_back(' ');
  out += std::to_string(p.Time.time_since_epoch().count());
}

base::Result<std::unique_ptr<Client>> NewHTTPClient(const HTTPConfig& config) {
  auto u = http::Parse(config.Addr);
  if (!u) {
    return u.error();
  }
  if (u->Scheme != "http" && u->Scheme != "https") {
    return base::Errorf(
        "Unsupported protocol scheme: %s, your address must start with http:// or https://",
        u->Scheme);
  }
  return std::unique_ptr<Client>(std::make_unique<httpClient>(*u, config.Timeout));
}

base::Result<std::unique_ptr<Client>> NewUDPClient(const UDPConfig& config) {
  auto conn = base::UDPConn::Dial(config.Addr);
  if (!conn) {
    return conn.error();
  }
  // A configured size of 0 becomes 1, which sends each line in its own datagram.
  return std::unique_ptr<Client>(
      std::make_unique<udpClient>(std::move(*conn), std::max<size_t>(config.PayloadSize, 1)));
}

namespace internal {

enum class Kind { kCounter, kGauge, kHistogram };

// Counters and gauges use `value` and `dirty`, histograms only `observations`. The flag tells a
// gauge set to 0 from one not touched since the last gathering.
struct Series {
  Kind kind = Kind::kCounter;
  std::string name;
  TagSet tags;
  base::AtomicFloat value;
  std::atomic<bool> dirty{false};
  std::mutex mu;  // guards observations
  std::vector<double> observations;
};

class Store {
 public:
  explicit Store(TagSet global) : global_(std::move(global)) {}

  // Without `tags` the global ones apply; given tags replace them and are not merged. The kind is
  // not part of the key, so a series keeps the kind it was first requested with.
  std::shared_ptr<Series> Get(Kind kind, std::string_view name, const TagSet* tags) {
    const TagSet& t = tags != nullptr ? *tags : global_;
    std::string key(name);
    for (const auto& [k, v] : t) {
      // The zero bytes keep the parts apart: without them the tag "a" with value "bc" and the tag
      // "ab" with value "c" would share a key.
      key.push_back('\0');
      key += k;
      key.push_back('\0');
      key += v;
    }
    std::lock_guard lock(mu_);
    auto& s = series_[key];
    if (s == nullptr) {
      s = std::make_shared<Series>();
      s->kind = kind;
      s->name = std::string(name);
      s->tags = t;
    }
    return s;
  }

  std::vector<Point> Gather(base::Time now) {
    std::vector<Point> points;
    std::lock_guard lock(mu_);
    for (auto it = series_.begin(); it != series_.end();) {
      Series& s = *it->second;
      Point p{s.name, s.tags, {}, now};
      switch (s.kind) {
        case Kind::kCounter:
          // The flag is cleared before the value is taken, while `Counter::Add` changes the value
          // before setting the flag. An addition made meanwhile is therefore either in this count
          // or marked for the next, which may then report 0.
          if (s.dirty.exchange(false)) {
            p.Fields.emplace_back("count", s.value.Exchange(0));
          }
          break;
        case Kind::kGauge:
          if (s.dirty.exchange(false)) {
            // Read without a reset, unlike a counter, so that `Gauge::Add` goes on from the last
            // value.
            p.Fields.emplace_back("value", s.value.Load());
          }
          break;
        case Kind::kHistogram: {
          std::vector<double> observed;
          {
            std::lock_guard seriesLock(s.mu);
            // Taking the whole list by swap keeps the series lock short; sorting happens after it
            // is released.
            observed.swap(s.observations);
          }
          if (observed.empty()) {
            break;
          }
          std::sort(observed.begin(), observed.end());
          double sum = 0;
          for (double v : observed) {
            sum += v;
          }
          p.Fields.emplace_back("count", int64_t(observed.size()));
          p.Fields.emplace_back("sum", sum);
          for (auto [field, q] :
               {std::pair{"p50", 0.50}, {"p90", 0.90}, {"p95", 0.95}, {"p99", 0.99}}) {
            // Nearest rank.
            size_t rank = size_t(std::ceil(q * double(observed.size())));
            // With 10 observations p50 has rank 5 and so index 4, while p95 has rank ceil(9.5) =
            // 10, the largest value.
            p.Fields.emplace_back(field, observed[std::max<size_t>(rank, 1) - 1]);
          }
          break;
        }
      }
      bool idle = p.Fields.empty();
      if (!idle) {
        points.push_back(std::move(p));
      }
      // A series nobody can record into any more and that has nothing to send is forgotten.
      if (idle && it->second.use_count() == 1) {
        it = series_.erase(it);
      } else {
        ++it;
      }
    }
    return points;
  }

  const TagSet& Global() const { return global_; }

 private:
  TagSet global_;
  std::mutex mu_;  // guards series_; handles take their series only under it
  std::map<std::string, std::shared_ptr<Series>> series_;
};

}  // namespace internal

const TagSet& Metric::BoundTags() const { return series_->tags; }

// Labels come as name and value in turn, and a last name without a value gets "unknown": {"code",
// "200", "method"} adds code=200 and method=unknown. A label already bound is overwritten in the
// copy, so the current series keeps its tags.
std::shared_ptr<internal::Series> Metric::Rebind(std::span<const std::string_view> labels) const {
  TagSet tags = series_->tags;
  for (size_t i = 0; i < labels.size(); i += 2) {
    tags[std::string(labels[i])] = i + 1 < labels.size() ? std::string(labels[i + 1]) : "unknown";
  }
  return store_->Get(series_->kind, series_->name, &tags);
}

void Counter::Add(double delta) const {
  // The value changes before the flag is set. In the reverse order `Gather` could clear the flag
  // without seeing the addition, which would then wait for the next one.
  series_->value.Add(delta);
  series_->dirty.store(true);
}

void Gauge::Set(double value) const {
  series_->value.Store(value);
  series_->dirty.store(true);
}

void Gauge::Add(double delta) const {
  series_->value.Add(delta);
  series_->dirty.store(true);
}

void Histogram::Observe(double value) const {
  std::lock_guard lock(series_->mu);
  series_->observations.push_back(value);
}

Influx::Influx(TagSet tags, BatchPointsConfig config)
    : store_(std::make_shared<internal::Store>(std::move(tags))), config_(std::move(config)) {}

Counter Influx::NewCounter(std::string_view name) {
  return Counter(store_, store_->Get(internal::Kind::kCounter, name, nullptr));
}

Gauge Influx::NewGauge(std::string_view name) {
  return Gauge(store_, store_->Get(internal::Kind::kGauge, name, nullptr));
}

Histogram Influx::NewHistogram(std::string_view name) {
  return Histogram(store_, store_->Get(internal::Kind::kHistogram, name, nullptr));
}

// Gathering takes the counts and observations out of the store, so the returned batch is the only
// place that still has them.
BatchPoints Influx::Gather(base::Time now) { return BatchPoints{config_, store_->Gather(now)}; }

}  // namespace clients::influxdb
