// The run operations of the commands that talk to the control API over its unix socket: the
// four ACME commands and `backup`. Each opens a client on the record's socket, makes one call
// and reports its outcome.
#pragma once

#include "pkg/cmd/quorvessa/configuration.h"
#include "platform/base/error.h"

namespace quorvessa::cmd::quorvessa {

// Sends the account; the private key option is read and decoded before the call.
base::Status runAddACMEAccount(AddACMEAccountConfig& config);
// Sends a certificate and its key from a backup document or from two files.
base::Status runAddACMECertificate(AddACMECertificateConfig& config);
// Makes the named account the cluster's current one.
base::Status runUseACMEAccount(UseACMEAccountConfig& config);
// Prints the cluster's accounts as a table.
base::Status acmeListAccounts(acmeListAccountsCmd& config);
// Downloads an archive and saves it under a name made of the time, the path and the type.
base::Status runBackupCommand(backupCmd& config);

}  // namespace quorvessa::cmd::quorvessa
