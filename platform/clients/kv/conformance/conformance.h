// The behaviour every key-value back-end must show, as one table of test cases that each
// back-end's test plugs into with a Harness: get, recursive list, exists, put with a lapsing
// time-to-live, atomic operations, watches delivering at once and on change, locks held, renewed
// and lost on their time-to-live, leader election, and the distinct key-not-found and
// not-supported errors. A back-end without a capability must answer its calls with
// ErrCallNotSupported, which the same cases check instead.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/kv/store.h"

namespace clients::kv::conformance {

struct Capabilities {
  bool Write = true;  // Put, Delete, DeleteTree, AtomicPut, AtomicDelete
  bool TTL = true;    // Put with a time-to-live
  bool Watch = true;  // Watch, WatchTree
  bool Lock = true;   // NewLock
  // Values are bytes; without it they are UTF-8 text (etcd v2 carries values in JSON strings)
  // and other bytes are refused.
  bool BinaryValues = true;
};

// One back-end under test. Made once per test process; peers it starts live until the process
// ends.
class Harness {
 public:
  virtual ~Harness() = default;
  // Opens a new store on the back-end. A read-only back-end's store holds SeedData().
  virtual base::Result<StorePtr> Open() = 0;
  virtual Capabilities Caps() const { return {}; }
  // The time-to-live the cases give keys and locks: short, but one the back-end accepts.
  virtual base::Duration ShortTTL() const { return std::chrono::seconds(2); }
  // How much later than its time-to-live a key or lock may lapse on this back-end.
  virtual base::Duration LapseGrace() const { return std::chrono::seconds(3); }
};

// Keys and values that the reading cases expect (all below "conformance/"). Writable back-ends
// get them put at the first case; read-only ones must hold them already.
const std::vector<std::pair<std::string, std::string>>& SeedData();

// Registers every case of the table as a test "<suite>.<Case>" running on the harness that
// `factory` makes (once, at the first case that runs). Call it at static initialisation:
//   const bool registered = clients::kv::conformance::Register("Consul", [] { ... });
bool Register(const std::string& suite, std::function<std::unique_ptr<Harness>()> factory);

}  // namespace clients::kv::conformance
