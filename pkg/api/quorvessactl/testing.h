// Doubles of the control API server's dependencies, shared by its table test and fuzz target:
// each records its calls and answers with the error it was given.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/quorvessactl/server.h"

namespace quorvessa::quorvessactl::testing {

struct Doubles {
  // What each dependency answers; empty: success.
  std::optional<base::Error> deployErr, backupErr, restoreErr, listNodesErr, listAccountsErr,
      addErr, findErr, useErr, addCertErr, statusErr;
  bool acmeEnabled = false;
  std::string archive = "archive";
  std::vector<action::Node> nodes;
  std::vector<acme::Account> accounts;

  // What reached them, one entry per call ("deploy", "backup tar true", "add name", ...).
  std::vector<std::string> calls;
  std::vector<acme::Account> added;
  std::vector<acme::Certificate> addedCerts;

  ServerDependencies Dependencies();
};

}  // namespace quorvessa::quorvessactl::testing
