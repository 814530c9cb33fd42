/*
 * Gathers metric values in a map of slots and turns them into StatsD text on demand. Handles
 * record straight into their slot without the store's lock: counters and gauges through atomics,
 * timings under the slot's own mutex. Flush takes the pending lines from the store, which empties
 * counters and timings, and packs them into datagrams that WriteTo sends over UDP. With goes back
 * to the store, so handles bound to the same series share one slot.
 */
#include "platform/clients/statsd/statsd.h"

#include <atomic>

#include "platform/base/atomic_float.h"
#include "platform/base/fmt.h"
#include "platform/base/udp.h"

namespace clients::statsd {

namespace internal {

enum class Kind { kCounter, kGauge, kTiming };

// The state of one series, shared by the store's map and the handles bound to it. Counters and
// gauges use value and dirty, timings use observations; head and tail are built once, so a line
// only has to format its number.
struct Slot {
  Kind kind = Kind::kCounter;
  std::string name;  // without the prefix
  std::string type;  // "c", "g", "ms", "h"
  std::string head;  // "prefix.name:"
  std::string tail;  // "|c" or "|c|#tag:value,..."
  base::AtomicFloat value;
  std::atomic<bool> dirty{false};
  std::mutex mu;  // guards observations
  std::vector<double> observations;
};

namespace {

// A label text cannot hold the datagram's separators.
void AppendTagText(std::string& out, std::string_view s) {
  for (char c : s) {
    out.push_back(c == '|' || c == ',' || c == '\n' || c == '\r' ? '_' : c);
  }
}

void AppendValue(std::string& out, const Slot& s, double v) {
  out += s.head;
  // 'f' with precision -1 gives the shortest digits without an exponent: 0.000012, not 1.2e-05.
  out += base::FormatFloat(v, 'f', -1, 64);
  out += s.tail;
}

}  // namespace

class Store {
 public:
  Store(std::string prefix, Dialect dialect) : prefix_(std::move(prefix)), dialect_(dialect) {}

  // Finds or creates the slot of a series. The key is the name plus the tail, so "a|c" and "a|ms"
  // are two slots, and DogStatsD tags count in their bound order. In the plain dialect labels stay
  // out of the key.
  std::shared_ptr<Slot> Get(Kind kind, std::string_view type, std::string_view name,
                            const std::vector<std::string>& labels) {
    std::string tail = "|" + std::string(type);
    if (dialect_ == Dialect::kDogStatsD && !labels.empty()) {
      tail += "|#";
      for (size_t i = 0; i + 1 < labels.size(); i += 2) {
        if (i > 0) {
          tail.push_back(',');
        }
        AppendTagText(tail, labels[i]);
        tail.push_back(':');
        AppendTagText(tail, labels[i + 1]);
      }
    }
    std::string key = std::string(name) + tail;
    std::lock_guard lock(mu_);
    auto& s = slots_[key];
    if (s == nullptr) {
      s = std::make_shared<Slot>();
      s->kind = kind;
      s->name = std::string(name);
      s->type = std::string(type);
      s->head = prefix_ + std::string(name) + ":";
      s->tail = std::move(tail);
    }
    return s;
  }

  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::lock_guard lock(mu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      Slot& s = *it->second;
      bool idle = true;
      switch (s.kind) {
        case Kind::kCounter:
          // The flag is cleared before the value is taken, and Add sets it after the value. An Add
          // in between costs at most an extra line of 0; in the reverse order its delta could wait
          // unsent until the next Add.
          if (s.dirty.exchange(false)) {
            idle = false;
            AppendValue(lines.emplace_back(), s, s.value.Exchange(0));
          }
          break;
        case Kind::kGauge:
          if (s.dirty.exchange(false)) {
            idle = false;
            double v = s.value.Load();
            if (v < 0) {
              // A signed gauge value is a change in StatsD: set 0, then go down.
              AppendValue(lines.emplace_back(), s, 0);
            }
            AppendValue(lines.emplace_back(), s, v);
          }
          break;
        case Kind::kTiming: {
          // Swapping the vector out keeps the slot's lock short, so Observe can go on while the
          // lines are formatted.
          std::vector<double> observed;
          {
            std::lock_guard slotLock(s.mu);
            observed.swap(s.observations);
          }
          idle = observed.empty();
          for (double v : observed) {
            AppendValue(lines.emplace_back(), s, v);
          }
          break;
        }
      }
      // A series nobody can record into any more and that has nothing to send is forgotten.
      if (idle && it->second.use_count() == 1) {
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
    return lines;
  }

 private:
  std::string prefix_;
  Dialect dialect_;
  std::mutex mu_;  // guards slots_; handles take their slot only under it
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace internal

using internal::Kind;

// Fills up an odd list with the value "unknown" and looks the slot up under this handle's kind,
// type and name. The full list goes out through labels, so the new handle can be extended again.
std::shared_ptr<internal::Slot> Handle::Bind(std::span<const std::string_view> more,
                                             std::vector<std::string>& labels) const {
  labels = labels_;
  labels.insert(labels.end(), more.begin(), more.end());
  if (more.size() % 2 == 1) {
    labels.emplace_back("unknown");
  }
  return store_->Get(slot_->kind, slot_->type, slot_->name, labels);
}

Counter Counter::With(std::span<const std::string_view> labelNamesValues) const {
  std::vector<std::string> labels;
  auto slot = Bind(labelNamesValues, labels);
  return Counter(store_, std::move(slot), std::move(labels));
}

void Counter::Add(double delta) const {
  slot_->value.Add(delta);
  slot_->dirty.store(true);
}

Gauge Gauge::With(std::span<const std::string_view> labelNamesValues) const {
  std::vector<std::string> labels;
  auto slot = Bind(labelNamesValues, labels);
  return Gauge(store_, std::move(slot), std::move(labels));
}

void Gauge::Set(double value) const {
  slot_->value.Store(value);
  slot_->dirty.store(true);
}

void Gauge::Add(double delta) const {
  slot_->value.Add(delta);
  slot_->dirty.store(true);
}

Timing Timing::With(std::span<const std::string_view> labelNamesValues) const {
  std::vector<std::string> labels;
  auto slot = Bind(labelNamesValues, labels);
  return Timing(store_, std::move(slot), std::move(labels));
}

void Timing::Observe(double value) const {
  std::lock_guard lock(slot_->mu);
  slot_->observations.push_back(value);
}

Client::Client(std::string prefix, Dialect dialect)
    : store_(std::make_shared<internal::Store>(std::move(prefix), dialect)) {}

Counter Client::NewCounter(std::string_view name) {
  return Counter(store_, store_->Get(Kind::kCounter, "c", name, {}), {});
}

Gauge Client::NewGauge(std::string_view name) {
  return Gauge(store_, store_->Get(Kind::kGauge, "g", name, {}), {});
}

Timing Client::NewTiming(std::string_view name) {
  return Timing(store_, store_->Get(Kind::kTiming, "ms", name, {}), {});
}

Timing Client::NewHistogram(std::string_view name) {
  return Timing(store_, store_->Get(Kind::kTiming, "h", name, {}), {});
}

// Packs greedily in line order, counting the newline. With maxPacket 17, two 8-byte lines make 8 +
// 1 + 8 = 17 and share a datagram; a third would need 26 and starts the next.
std::vector<std::string> Client::Flush(size_t maxPacket) {
  std::vector<std::string> datagrams;
  for (std::string& line : store_->Lines()) {
    if (!datagrams.empty() && datagrams.back().size() + 1 + line.size() <= maxPacket) {
      datagrams.back().push_back('\n');
      datagrams.back() += line;
    } else {
      datagrams.push_back(std::move(line));
    }
  }
  return datagrams;
}

// Flushes before dialing, so with nothing recorded the address is not looked at. The first failed
// write ends the call, and flushed lines are not put back for a later one.
base::Status Client::WriteTo(std::string_view address) {
  std::vector<std::string> datagrams = Flush();
  if (datagrams.empty()) {
    return base::Ok();
  }
  auto conn = base::UDPConn::Dial(address);
  if (!conn) {
    return conn.error();
  }
  for (const std::string& d : datagrams) {
    if (auto st = conn->Write(d); !st) {
      return st;
    }
  }
  return base::Ok();
}

}  // namespace clients::statsd
