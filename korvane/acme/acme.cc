/*
 * Adapts the manager to the internal router interface: ChallengeRouter wraps the manager held in
 * `state`, and AddRoutes hands the mux router on to it.
 */
#include "korvane/acme/acme.h"

#include "mux/mux.h"

namespace korvane::acme {

namespace {

class challengeRouter final : public types::InternalRouter {
 public:
  explicit challengeRouter(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}
  void AddRoutes(mux::Router& router) override { manager_->AddRoutes(router); }

 private:
  // Shared ownership keeps the manager alive as long as the router.
  std::shared_ptr<Manager> manager_;
};

}  // namespace

std::shared_ptr<types::InternalRouter> ACME::ChallengeRouter() const {
  return std::make_shared<challengeRouter>(state.manager);
}

}  // namespace korvane::acme
