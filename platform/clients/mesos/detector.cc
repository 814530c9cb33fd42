/*
 * Turns the nodes below a ZooKeeper path into decoded master records and calls an observer when
 * the leading record or the decoded set changes. New parses the URL and makes the store, Detect
 * starts the one thread, and Run loops on it: each delivery of a watch is taken as the full
 * content of the path, filtered and sorted by Records, then decoded value by value. What was last
 * reported lives in locals of Run, so it needs no lock and outlasts a lost watch. The destructor
 * has to cancel, join and close the store in that order.
 */
#include "platform/clients/mesos/detector.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/base/chan.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"
#include "platform/base/strings.h"
#include "platform/clients/kv/keys.h"
#include "platform/clients/kv/store.h"
#include "platform/clients/zookeeper/zookeeper.h"
#include "platform/logging/logger.h"

namespace mesos {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Compared with the name relative to the path; the text after it has to parse as a decimal number.
constexpr std::string_view kRecordPrefix = "json.info_";
// How long a detection waits before it follows the path again after losing it.
constexpr base::Duration kRetryWait = 500ms;

void Log(logging::Level level, const std::string& line) {
  logging::Logger& l = logging::StandardLogger();
  if (l.IsLevelEnabled(level)) {
    logging::Entry(l).Write(level, line);
  }
}

// An absent or null member is a success that leaves `out` as it was, so the caller's default
// stays.
base::Status Text(const json& j, std::string_view key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return base::Ok();
  }
  if (!it->is_string()) {
    return base::Errorf("%s: expected a string, got %s", key, it->type_name());
  }
  out = it->get<std::string>();
  return base::Ok();
}

// Accepts 0 to 65535 and leaves `out` empty when the member is absent or null. A number written
// with a fraction, such as 5050.0, fails.
base::Status Port(const json& j, std::optional<int32_t>& out) {
  auto it = j.find("port");
  if (it == j.end() || it->is_null()) {
    return base::Ok();
  }
  // An unsigned value too large for int64_t turns negative in the conversion, so the lower bound
  // rejects it.
  if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 65535) {
    return base::Errorf("port: expected a port number, got %s", it->dump());
  }
  out = static_cast<int32_t>(it->get<int64_t>());
  return base::Ok();
}

// A node directly below the path; the name is relative to the path and still has the record
// prefix.
struct Record {
  uint64_t sequence = 0;
  std::string name;
  std::string value;
};

// The records among the nodes below the path, lowest sequence first.
std::vector<Record> Records(const std::string& path, std::vector<clients::kv::KVPair> pairs) {
  const std::string prefix = clients::kv::KeyBelow(path, "");
  std::vector<Record> out;
  for (auto& p : pairs) {
    if (!p.Key.starts_with(prefix)) {
      continue;
    }
    // A view into p.Key, which stays intact when p.Value is moved out further down.
    std::string_view name = std::string_view(p.Key).substr(prefix.size());
    // The slash test drops deeper nodes: "json.info_1/x" has the right prefix but is no direct
    // child.
    if (!name.starts_with(kRecordPrefix) || name.find('/') != std::string_view::npos) {
      continue;
    }
    // "json.info_0000000005" gives 5; a suffix that is no number drops the node without a log
    // line.
    auto sequence = base::ParseUint(name.substr(kRecordPrefix.size()), 10, 64);
    if (!sequence) {
      continue;
    }
    out.push_back(Record{*sequence, std::string(name), std::move(p.Value)});
  }
  // Compares numbers, not text, so 9 comes before 10 whatever the zero padding.
  std::sort(out.begin(), out.end(),
            [](const Record& a, const Record& b) { return a.sequence < b.sequence; });
  return out;
}

}  // namespace

base::Result<MasterInfo> DecodeMasterInfo(std::string_view text) {
  // The last argument turns exceptions off; a syntax error comes back as a discarded value
  // instead.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    return base::NewError("master record: invalid JSON");
  }
  if (!j.is_object()) {
    return base::Errorf("master record: expected an object, got %s", j.type_name());
  }
  MasterInfo m;
  // Each further step runs only while `st` is good, so the first error is the one returned.
  base::Status st = Text(j, "id", m.ID);
  if (st) {
    st = Text(j, "pid", m.PID);
  }
  if (st) {
    st = Text(j, "hostname", m.Hostname);
  }
  if (st) {
    st = Port(j, m.Port);
  }
  if (auto ip = j.find("ip"); st && ip != j.end() && !ip->is_null()) {
    if (!ip->is_number_integer() || ip->get<int64_t>() < 0 ||
        ip->get<int64_t>() > std::numeric_limits<uint32_t>::max()) {
      st = base::Errorf("ip: expected a 32-bit number, got %s", ip->dump());
    } else {
      // 16777343 is 0x0100007F; its lowest byte, 127, is the first octet, which makes it
      // 127.0.0.1.
      m.IP = static_cast<uint32_t>(ip->get<int64_t>());
    }
  }
  if (auto a = j.find("address"); st && a != j.end() && !a->is_null()) {
    if (!a->is_object()) {
      st = base::Errorf("address: expected an object, got %s", a->type_name());
    } else {
      mesos::Address address;
      st = Text(*a, "hostname", address.Hostname);
      if (st) {
        st = Text(*a, "ip", address.IP);
      }
      if (st) {
        st = Port(*a, address.Port);
      }
      // Also stored after a failed member, which does no harm: the check of `st` below then
      // returns the error and drops `m`.
      m.Address = std::move(address);
    }
  }
  if (!st) {
    return base::Errorf("master record: %s", st.error().Message());
  }
  return m;
}

base::Result<ZkURL> ParseZkURL(std::string_view url) {
  constexpr std::string_view kScheme = "zk://";
  if (!url.starts_with(kScheme)) {
    return base::Errorf("not a ZooKeeper URL: %q", url);
  }
  std::string_view rest = url.substr(kScheme.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 == rest.size()) {
    return base::Errorf("ZooKeeper URL %q names no path", url);
  }
  ZkURL out;
  out.Path = std::string(rest.substr(slash));
  for (const std::string& server : base::strings::Split(rest.substr(0, slash), ",")) {
    if (server.empty()) {
      return base::Errorf("ZooKeeper URL %q has an empty server", url);
    }
    out.Servers.push_back(server);
  }
  return out;
}

base::Result<std::unique_ptr<MasterDetector>> MasterDetector::New(std::string_view zkURL,
                                                                  base::Duration sessionTimeout) {
  auto url = ParseZkURL(zkURL);
  if (!url) {
    return url.error();
  }
  auto store = clients::zookeeper::New(url->Servers,
                                       clients::kv::Config{.ConnectionTimeout = sessionTimeout});
  if (!store) {
    return store.error();
  }
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<MasterDetector> d(new MasterDetector());
  d->url_ = std::move(*url);
  d->store_ = std::move(*store);
  return d;
}

// Cancelling comes first, or the join could wait for a context that does not end. The store is
// closed last because Run uses it until the thread is done; callbacks can still run until the join
// returns.
MasterDetector::~MasterDetector() {
  if (cancel_) {
    cancel_();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  if (store_) {
    store_->Close();
  }
}

base::Status MasterDetector::Detect(const base::Context& ctx, MasterObserver observer) {
  // A thread stays joinable after its function has returned, and only the destructor joins it, so
  // one detector takes one Detect, even once the first context has ended.
  if (thread_.joinable()) {
    return base::NewError("the master detection runs already");
  }
  auto [dctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  // The thread holds its own copy of the context and owns the observer, so neither depends on the
  // caller's arguments.
  thread_ = std::thread([this, dctx, observer = std::move(observer)] { Run(dctx, observer); });
  return base::Ok();
}

void MasterDetector::Run(const base::Context& ctx, const MasterObserver& observer) {
  std::optional<std::string> leader;  // name and value of the reported leader's record
  std::vector<MasterInfo> masters;    // the set last reported
  auto handle = [&](std::vector<clients::kv::KVPair> pairs) {
    std::vector<Record> records = Records(url_.Path, std::move(pairs));
    if (records.empty()) {
      // Without a leader reported before, an empty path is no change and nothing is called.
      if (leader) {
        leader.reset();
        observer.OnMasterChanged(nullptr);
      }
    } else {
      auto info = DecodeMasterInfo(records.front().value);
      if (!info) {
        Log(logging::Level::kError,
            base::Sprintf("mesos: leading master record %s%s: %s", url_.Path,
                          "/" + records.front().name, info.error().Message()));
        // Leaves `leader` and `masters` untouched, so the next readable delivery is compared with
        // what the observer was last told.
        return;
      }
      // Includes the value, so a rewritten record under the same name counts as a new leader too.
      std::string key = records.front().name + "\n" + records.front().value;
      if (leader != key) {
        leader = key;
        // The pointer refers to a local of this call; an observer that needs the record later has
        // to copy it.
        observer.OnMasterChanged(&*info);
      }
    }
    std::vector<MasterInfo> all;
    for (const Record& r : records) {
      auto info = DecodeMasterInfo(r.value);
      if (!info) {
        Log(logging::Level::kError, base::Sprintf("mesos: master record %s/%s: %s", url_.Path,
                                                  r.name, info.error().Message()));
        continue;
      }
      all.push_back(std::move(*info));
    }
    // The comparison covers order and every field. It runs after the leader's report, so the
    // observer hears of a new leader before the new set.
    if (all != masters) {
      masters = std::move(all);
      observer.OnMastersChanged(masters);
    }
  };
  while (!ctx.Ended()) {
    auto watch = store_->WatchTree(url_.Path, ctx);
    if (watch) {
      while (true) {
        std::optional<std::vector<clients::kv::KVPair>> pairs;
        bool ended = false;
        base::Select()
            .Recv(*watch,
                  [&](std::optional<std::vector<clients::kv::KVPair>> p) { pairs = std::move(p); })
            .Recv(ctx.Done(), [&](std::optional<base::Unit>) { ended = true; })
            .Wait();
        // An empty `pairs` is taken as the end of this watch, and the outer loop then sets a new
        // one.
        if (ended || !pairs) {
          break;
        }
        handle(std::move(*pairs));
      }
    } else {
      Log(logging::Level::kDebug,
          base::Sprintf("mesos: following %s: %s", url_.Path, watch.error().Message()));
    }
    if (ctx.Ended()) {
      return;
    }
    Log(logging::Level::kDebug,
        base::Sprintf("mesos: the watch of %s ended; following it again", url_.Path));
    // Keeps a failing WatchTree from being called in a tight loop. A lost watch does not clear
    // `leader` or `masters`, so an unchanged path is not reported again afterwards.
    ctx.WaitFor(kRetryWait);
  }
}

}  // namespace mesos
