// The executor of qvorch-testnode and of the in-process tests of the orchestration layer. Its
// task kinds:
// - "sleep": runs until the task is to stop;
// - "fail-start": Start fails;
// - "exit-after": ends on its own, without an error, after the duration its payload holds
//   ("300ms");
// - "dump-deps": Start writes each config and secret its task references, then it runs until
//   the task is to stop.
// Every call is one line of the events file (and of Events()): "<task id> <call>", with
// "<task id> config <id> <name> <data>" (or "secret ...", or "absent <id>") for what dump-deps
// found; the data is quoted. Also "configure <node id>" and "credentials <node id> <role>".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/orchestrator/credentials.h"
#include "platform/orchestrator/executor.h"

namespace test::orchestrator {

inline constexpr std::string_view kFailStartError = "the task was told to fail its start";

class FakeExecutor final : public qvorch::exec::Executor, public qvorch::CredentialsConsumer {
 public:
  // `eventsPath` empty: events are kept in memory only.
  explicit FakeExecutor(std::string eventsPath = "");

  base::Status Configure(const base::Context& ctx, const qvorch::v1::Node& node) override;
  base::Result<std::unique_ptr<qvorch::exec::Controller>> Controller(
      const qvorch::v1::Task& task) override;
  base::Result<qvorch::v1::NodeDescription> Describe(const base::Context& ctx) override;
  base::Status SetNetworkBootstrapKeys(std::span<const qvorch::exec::EncryptionKey> keys) override;
  qvorch::exec::DependencyManager<qvorch::v1::Config>& Configs() override { return configs_; }
  qvorch::exec::DependencyManager<qvorch::v1::Secret>& Secrets() override { return secrets_; }

  void SetNodeCredentials(std::shared_ptr<const qvorch::NodeCredentials> credentials) override;

  void Event(const std::string& line);
  std::vector<std::string> Events() const;
  // The events of one task, without its ID.
  std::vector<std::string> EventsOf(const std::string& taskID) const;
  std::shared_ptr<const qvorch::NodeCredentials> NodeCredentials() const;

 private:
  std::string path_;
  qvorch::exec::DependencyManager<qvorch::v1::Config> configs_;
  qvorch::exec::DependencyManager<qvorch::v1::Secret> secrets_;
  mutable std::mutex mutex_;  // guards what follows
  std::vector<std::string> events_;
  std::shared_ptr<const qvorch::NodeCredentials> credentials_;
};

}  // namespace test::orchestrator
