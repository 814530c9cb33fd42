// Leader election on a key-value lock: every candidate runs for the same key, and the one that
// holds the lock leads, with its node name as the key's value. The engine's cluster leadership
// stands on it; any back-end with locks serves.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/kv/store.h"

namespace clients::kv {

class Candidate {
 public:
  // After Resign, the candidate waits this long before it runs again, so that a waiting
  // candidate takes the lock first.
  static constexpr base::Duration kResignPause = std::chrono::seconds(1);

  Candidate(StorePtr store, std::string key, std::string node, base::Duration lockTTL);
  ~Candidate();
  Candidate(const Candidate&) = delete;
  Candidate& operator=(const Candidate&) = delete;

  struct Campaign {
    // false when a round starts and when the lock is lost, true when it is taken. Read it:
    // the campaign waits for each result to be taken.
    base::Chan<bool> Elected;
    // A store failure, after which the campaign has ended (both channels are then closed).
    base::Chan<base::Error> Errors;
  };

  // Starts campaigning. While a campaign runs, a second call returns its channels; once it has
  // ended (a store failure, or Stop), a call starts a new one.
  Campaign RunForElection();
  bool IsLeader() const { return leader_.load(); }
  // Drops the lock when held, then campaigns again.
  void Resign();
  // Ends the campaign, dropping the lock when held, and waits for it.
  void Stop();

 private:
  void Run();
  // Sends on a campaign channel unless the campaign is stopped first.
  template <class T>
  bool Deliver(const base::Chan<T>& ch, T value);

  StorePtr store_;
  std::string key_;
  std::string node_;
  base::Duration ttl_;
  std::atomic<bool> leader_{false};

  std::mutex mutex_;
  std::atomic<bool> running_{false};
  Campaign campaign_;
  base::Context stopped_;
  base::CancelFunc stop_;
  base::Chan<base::Unit> resign_{1};
  std::thread thread_;
};

}  // namespace clients::kv
