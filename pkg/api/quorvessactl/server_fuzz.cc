// Feeds the control API server decoded requests with arbitrary fields: the first byte picks the
// operation, the second how the doubles behind the server answer, the rest is the request's
// wire form as a client could send it.
#include <cstddef>
#include <cstdint>

#include "pkg/api/quorvessactl/server.h"
#include "pkg/api/quorvessactl/testing.h"

namespace {

using namespace quorvessa::quorvessactl;

// Gives false when the bytes do not decode as Req, and the cases below then skip the call, so a
// handler sees only messages that decoded in full.
template <class Req>
bool parse(Req& req, const uint8_t* data, size_t size) {
  return req.ParseFromArray(data, static_cast<int>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first two bytes steer the run; an input of exactly two is accepted and leaves an empty
  // wire form to parse.
  if (size < 2) {
    return 0;
  }
  // The remainder is 0 to 7, so each byte value selects some operation: 13 gives 5,
  // UseACMEAccount.
  const uint8_t op = data[0] % 8;
  const uint8_t mode = data[1];
  data += 2;
  size -= 2;
  // Built anew per input, so no recorded call or injected error carries over and a finding replays
  // from its bytes alone.
  testing::Doubles d;
  const base::Error err = base::NewError("double failed");
  // The low four bits act independently: mode 5 turns ACME on and fails the adds, deploy, backup
  // and restore, while the status check still answers.
  if (mode & 1) {
    d.acmeEnabled = true;
  }
  if (mode & 2) {
    d.statusErr = err;
  }
  if (mode & 4) {
    d.addErr = d.addCertErr = d.deployErr = d.backupErr = d.restoreErr = err;
  }
  if (mode & 8) {
    d.useErr = d.findErr = d.listNodesErr = d.listAccountsErr = err;
  }
  auto server = NewAPIServer(d.Dependencies());
  const base::Context ctx = base::Background();
  Empty empty;
  switch (op) {
    case 0: {
      ::DeployRequest req;
      if (parse(req, data, size)) {
        (void)server->Deploy(ctx, req, &empty);
      }
      break;
    }
    case 1: {
      ::BackupRequest req;
      ::BackupResponse resp;
      if (parse(req, data, size)) {
        (void)server->Backup(ctx, req, &resp);
      }
      break;
    }
    case 2: {
      ::RestoreRequest req;
      if (parse(req, data, size)) {
        (void)server->Restore(ctx, req, &empty);
      }
      break;
    }
    // Both listings take an Empty request, so the bytes after the second are ignored.
    case 3: {
      ::ListNodesResponse resp;
      (void)server->ListNodes(ctx, empty, &resp);
      break;
    }
    case 4: {
      ::ListACMEAccountsResponse resp;
      (void)server->ListACMEAccounts(ctx, empty, &resp);
      break;
    }
    case 5: {
      ::UseACMEAccountRequest req;
      if (parse(req, data, size)) {
        (void)server->UseACMEAccount(ctx, req, &empty);
      }
      break;
    }
    case 6: {
      ::AddACMEAccountRequest req;
      if (parse(req, data, size)) {
        (void)server->AddACMEAccount(ctx, req, &empty);
      }
      break;
    }
    default: {
      ::AddACMECertificateRequest req;
      if (parse(req, data, size)) {
        (void)server->AddACMECertificate(ctx, req, &empty);
      }
      break;
    }
  }
  return 0;
}
