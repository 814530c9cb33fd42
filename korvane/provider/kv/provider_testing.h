// Test helpers for the key-value providers: a store wrapper that counts requests and lets a
// test end the tree watches it opened, and a provider started in a thread of its own with a
// routine pool, whose messages the test receives.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvane/safe/pool.h"
#include "korvane/types/dynamic.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/clients/kv/store.h"

namespace korvane::provider::kv::testing {

namespace ckv = ::clients::kv;

class WatchableStore final : public ckv::Store {
 public:
  explicit WatchableStore(ckv::StorePtr inner) : inner_(std::move(inner)) {}

  base::Status Put(std::string_view key, std::string_view value,
                   const ckv::WriteOptions& options) override {
    return inner_->Put(key, value, options);
  }
  base::Result<ckv::KVPair> Get(std::string_view key) override {
    requests++;
    return inner_->Get(key);
  }
  base::Status Delete(std::string_view key) override { return inner_->Delete(key); }
  base::Result<bool> Exists(std::string_view key) override {
    requests++;
    return inner_->Exists(key);
  }
  base::Result<std::vector<ckv::KVPair>> List(std::string_view directory) override {
    requests++;
    return inner_->List(directory);
  }
  base::Status DeleteTree(std::string_view directory) override {
    return inner_->DeleteTree(directory);
  }
  base::Result<base::Chan<ckv::KVPair>> Watch(std::string_view key,
                                              const base::Context& stop) override {
    return inner_->Watch(key, stop);
  }
  // The inner watch, relayed through a channel that EndWatches closes.
  base::Result<base::Chan<std::vector<ckv::KVPair>>> WatchTree(std::string_view directory,
                                                               const base::Context& stop) override {
    watchTrees++;
    {
      std::lock_guard lock(mu_);
      directories_.emplace_back(directory);
      watchers_.insert(std::this_thread::get_id());
    }
    auto [ctx, cancel] = base::WithCancel(stop);
    auto inner = inner_->WatchTree(directory, ctx);
    if (!inner) {
      cancel();
      return inner.error();
    }
    base::Chan<std::vector<ckv::KVPair>> out;
    base::Chan<bool> end(1);
    {
      std::lock_guard lock(mu_);
      ends_.push_back(end);
    }
    std::thread([in = *inner, out, end, cancel] {
      while (true) {
        std::optional<std::vector<ckv::KVPair>> v;
        bool ended = false;
        base::Select()
            .Recv(in, [&](std::optional<std::vector<ckv::KVPair>> got) { v = std::move(got); })
            .Recv(end, [&](std::optional<bool>) { ended = true; })
            .Wait();
        if (ended || !v) {
          break;
        }
        base::Select()
            .Send(out, std::move(*v), [](bool) {})
            .Recv(end, [&](std::optional<bool>) { ended = true; })
            .Wait();
        if (ended) {
          break;
        }
      }
      cancel();
      out.Close();
    }).detach();
    return out;
  }
  base::Result<std::unique_ptr<ckv::Locker>> NewLock(std::string_view key,
                                                     const ckv::LockOptions& options) override {
    return inner_->NewLock(key, options);
  }
  base::Result<ckv::KVPair> AtomicPut(std::string_view key, std::string_view value,
                                      const ckv::KVPair* previous,
                                      const ckv::WriteOptions& options) override {
    return inner_->AtomicPut(key, value, previous, options);
  }
  base::Status AtomicDelete(std::string_view key, const ckv::KVPair& previous) override {
    return inner_->AtomicDelete(key, previous);
  }
  void Close() override { inner_->Close(); }

  // Closes the channel of every tree watch opened so far, as a store that ends them would.
  void EndWatches() {
    std::lock_guard lock(mu_);
    for (auto& end : ends_) {
      end.TrySend(true);
    }
    ends_.clear();
  }

  std::vector<std::string> Directories() const {
    std::lock_guard lock(mu_);
    return directories_;
  }

  // How many threads opened tree watches: one per watch routine.
  size_t Watchers() const {
    std::lock_guard lock(mu_);
    return watchers_.size();
  }

  std::atomic<int64_t> requests{0};
  std::atomic<int> watchTrees{0};

 private:
  ckv::StorePtr inner_;
  mutable std::mutex mu_;
  std::vector<base::Chan<bool>> ends_;
  std::vector<std::string> directories_;
  std::set<std::thread::id> watchers_;
};

// A provider's Provide running in a thread with a pool of its own. The destructor closes the
// channel, stops the pool and joins.
template <class P>
class Running {
 public:
  explicit Running(P provider)
      : provider_(std::move(provider)), pool_(safe::NewPool(base::Background())) {
    thread_ = std::thread([this] {
      result_ = provider_.Provide(messages, *pool_);
      provided_ = true;
    });
  }
  ~Running() {
    messages.Close();
    pool_->Cleanup();
    thread_.join();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // The next message, those taken while waiting in Provided first.
  std::optional<types::ConfigMessage> Next(base::Duration timeout = std::chrono::seconds(20)) {
    if (!pending_.empty()) {
      auto m = std::move(pending_.front());
      pending_.erase(pending_.begin());
      return m;
    }
    return messages.RecvFor(timeout);
  }
  // Whether Provide has returned (no error), waiting up to `timeout`. Messages sent meanwhile
  // (a watch's may come before Provide's own) are taken, so that Provide's send goes through,
  // and kept for Next.
  bool Provided(base::Duration timeout = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!provided_ && std::chrono::steady_clock::now() < until) {
      if (auto m = messages.RecvFor(std::chrono::milliseconds(10))) {
        pending_.push_back(std::move(*m));
      }
    }
    return provided_ && result_.has_value();
  }
  bool ProvidedYet() const { return provided_; }

  base::Chan<types::ConfigMessage> messages;

 private:
  P provider_;
  std::unique_ptr<safe::Pool> pool_;
  std::thread thread_;
  std::atomic<bool> provided_{false};
  base::Status result_;
  std::vector<types::ConfigMessage> pending_;
};

// Writes a backend and a routed frontend below "korvane" with `p`'s client, starts `p` and
// checks its first configuration (under `storeType`), then that a changed rule is sent again.
template <class P>
void ServesOneRoutedConfiguration(P p, const std::string& storeType) {
  const std::string host = "Host:" + storeType + ".example";
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"korvane/backends/b1/servers/s1/url", "http://127.0.0.1:8081"},
           {"korvane/frontends/f1/backend", "b1"},
           {"korvane/frontends/f1/routes/r1/rule", host}}) {
    ASSERT_TRUE(p.kvClient->Put(k, v, {}));
  }
  Running<P> running(p);
  auto first = running.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ProviderName, storeType);
  const auto& c = *first->Configuration;
  ASSERT_TRUE(c.Frontends.contains("f1") && c.Backends.contains("b1"));
  EXPECT_EQ(c.Frontends.at("f1")->Routes.at("r1").Rule, host);
  EXPECT_EQ(c.Backends.at("b1")->Servers.at("s1").URL, "http://127.0.0.1:8081");
  EXPECT_TRUE(running.Provided());
  ASSERT_TRUE(p.kvClient->Put("korvane/frontends/f1/routes/r1/rule", "Host:changed", {}));
  bool changed = false;
  for (int i = 0; i < 5 && !changed; i++) {
    auto next = running.Next();
    ASSERT_TRUE(next);
    changed = next->Configuration->Frontends.at("f1")->Routes.at("r1").Rule == "Host:changed";
  }
  EXPECT_TRUE(changed);
}

// How many of `lines` hold `text`.
inline size_t CountLines(const std::vector<std::string>& lines, std::string_view text) {
  size_t n = 0;
  for (const auto& line : lines) {
    n += line.find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

}  // namespace korvane::provider::kv::testing
