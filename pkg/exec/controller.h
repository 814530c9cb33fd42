// What every controller of the system shares: the slots that do nothing report success, and a
// controller overrides only those that do its work.
#pragma once

#include "platform/orchestrator/executor.h"

namespace quorvessa::exec {

namespace v1 = qvorch::v1;

class NoopController : public qvorch::exec::Controller {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Status Prepare(const base::Context&) override { return base::Ok(); }
  base::Status Remove(const base::Context&) override { return base::Ok(); }
  base::Status Shutdown(const base::Context&) override { return base::Ok(); }
  base::Status Start(const base::Context&) override { return base::Ok(); }
  base::Status Terminate(const base::Context&) override { return base::Ok(); }
  base::Status Update(const base::Context&, const v1::Task&) override { return base::Ok(); }
  base::Status Wait(const base::Context&) override { return base::Ok(); }
};

}  // namespace quorvessa::exec
