/*
 * Implements the API calls on top of injected dependencies and adapts the real actions and ACME
 * managers to those interfaces. A call hands its work to the dependencies and turns the outcome
 * into a gRPC status: INVALID_ARGUMENT for a request the caller must change, FAILED_PRECONDITION
 * while ACME is enabled, INTERNAL when a dependency fails. The calls that change ACME accounts or
 * certificates first make sure that ACME is not enabled. The server object holds nothing but its
 * dependencies and takes no locks, so ordering between concurrent calls is up to them.
 */
#include "pkg/api/quorvessactl/server.h"

#include "korvane/provider/acme/provider.h"
#include "platform/base/fmt.h"
#include "platform/reflect/json.h"

namespace quorvessa::quorvessactl {

namespace {

template <class... Args>
grpc::Status status(grpc::StatusCode code, std::string_view format, const Args&... args) {
  return grpc::Status(code, base::Sprintf(format, args...));
}

template <class... Args>
grpc::Status invalid(std::string_view format, const Args&... args) {
  return status(grpc::StatusCode::INVALID_ARGUMENT, format, args...);
}

template <class... Args>
grpc::Status internal(std::string_view format, const Args&... args) {
  return status(grpc::StatusCode::INTERNAL, format, args...);
}

// Stands for a backup engine or restorer the node does not have.
const base::Error kNotAvailable = base::NewError("not available on this node");

std::string bytesOf(const reflect::Bytes& b) { return std::string(b.begin(), b.end()); }
reflect::Bytes toBytes(std::string_view s) {
  return reflect::Bytes(std::vector<uint8_t>(s.begin(), s.end()));
}

// The backup engine and the restorer may be null, which their calls report as an error. The other
// dependencies used here are dereferenced unchecked and must be set.
class apiServer final : public APIServer {
 public:
  explicit apiServer(ServerDependencies d) : d_(std::move(d)) {}

  grpc::Status Deploy(const base::Context& ctx, const ::DeployRequest& req, Empty*) override {
    types::QuorvessaConfiguration c;
    // Both documents fill one object: each cast selects the base class whose fields the parser
    // writes, so the server part and the provider part are read separately. Nothing is deployed
    // unless both parse.
    if (auto st = reflect::UnmarshalJSON(req.server_cfg_json(),
                                         static_cast<types::ServerConfiguration&>(c));
        !st) {
      return invalid("unable to unmarshal server configuration: %v", st.error());
    }
    if (auto st = reflect::UnmarshalJSON(req.provider_cfg_json(),
                                         static_cast<types::ProviderConfiguration&>(c));
        !st) {
      return invalid("unable to unmarshal provider configuration: %v", st.error());
    }
    if (auto st = d_.deploy->Do(ctx, c); !st) {
      return internal("unable to deploy new configuration: %v", st.error());
    }
    return grpc::Status::OK;
  }

  grpc::Status Backup(const base::Context& ctx, const ::BackupRequest& req,
                      ::BackupResponse* resp) override {
    // Checked before the engine is, so an unknown type gives INVALID_ARGUMENT even on a node
    // without backups. The match is exact: "TAR" or an empty type is refused.
    if (req.archive_type() != "tar" && req.archive_type() != "zip") {
      return invalid("unsupported archive type: %s", req.archive_type());
    }
    // A missing engine becomes an ordinary failed result, so one error path serves both cases and
    // the caller reads "unable to generate backup archive: not available on this node".
    auto archive = d_.backup ? d_.backup->Do(ctx, {req.archive_type(), req.force()})
                             : base::Result<std::string>(kNotAvailable);
    if (!archive) {
      return internal("unable to generate backup archive: %v", archive.error());
    }
    *resp->mutable_archive() = std::move(*archive);
    return grpc::Status::OK;
  }

  grpc::Status Restore(const base::Context&, const ::RestoreRequest& req, Empty*) override {
    // The archive type is not checked here, unlike in Backup; it goes to the restorer as sent, and
    // a type refused there comes back as INTERNAL.
    auto st = d_.restorer ? d_.restorer->Restore(req.archive(), req.archive_type())
                          : base::Status(kNotAvailable);
    if (!st) {
      return internal("unable to restore the backup archive: %v", st.error());
    }
    return grpc::Status::OK;
  }

  grpc::Status ListNodes(const base::Context& ctx, const Empty&,
                         ::ListNodesResponse* resp) override {
    auto nodes = d_.listNodes->Do(ctx);
    if (!nodes) {
      return internal("unable to list nodes: %v", nodes.error());
    }
    // The list belongs to this call, so its strings are moved into the response rather than
    // copied. An empty list gives an empty response with OK.
    for (auto& n : *nodes) {
      ::Node* m = resp->add_nodes();
      m->set_id(std::move(n.ID));
      m->set_name(std::move(n.Name));
      m->set_membership(std::move(n.Membership));
      m->set_status(std::move(n.Status));
      m->set_availability(std::move(n.Availability));
      m->set_role(std::move(n.Role));
      m->set_ip(std::move(n.IP));
      m->set_raft_reachability(std::move(n.RaftReachability));
      m->set_is_leader(n.IsLeader);
    }
    return grpc::Status::OK;
  }

  grpc::Status ListACMEAccounts(const base::Context& ctx, const Empty&,
                                ::ListACMEAccountsResponse* resp) override {
    auto accounts = d_.listACMEAccounts->Do(ctx);
    if (!accounts) {
      return internal("unable to list ACME accounts: %v", accounts.error());
    }
    // Only these four fields go out; the private key and the registration of an account stay
    // behind.
    for (auto& a : *accounts) {
      ::Account* m = resp->add_accounts();
      m->set_email(std::move(a.Email));
      m->set_name(std::move(a.Name));
      m->set_ca_server(std::move(a.CAServer));
      m->set_current(a.Current);
    }
    return grpc::Status::OK;
  }

  grpc::Status UseACMEAccount(const base::Context&, const ::UseACMEAccountRequest& req,
                              Empty*) override {
    // The helper's status goes back unchanged, so the caller can tell an enabled ACME
    // (FAILED_PRECONDITION) from a check that failed (INTERNAL).
    if (auto st = ensureACMEIsDisabled(); !st.ok()) {
      return st;
    }
    if (auto st = d_.acmeAccounts->Use(req.name()); !st) {
      return internal("unable to use acme account %q: %v", req.name(), st.error());
    }
    return grpc::Status::OK;
  }

  grpc::Status AddACMEAccount(const base::Context&, const ::AddACMEAccountRequest& req,
                              Empty*) override {
    if (auto st = ensureACMEIsDisabled(); !st.ok()) {
      return st;
    }
    acme::Account account;
    account.Email = req.email();
    if (!req.private_key().empty()) {
      account.PrivateKey = toBytes(req.private_key());
    }
    account.KeyType = korvane::provider::acme::GetKeyType(req.key_type());
    account.Name = req.name();
    account.CAServer = req.ca_server();
    // A new account is not handed to Add as current, even if the request asks for its use. Making
    // it current is left to Use below, after Add has succeeded.
    account.Current = false;
    if (!req.uri().empty()) {
      account.Registration.emplace();
      account.Registration->URI = req.uri();
    }
    // Validated apart from Add so that bad input gives INVALID_ARGUMENT, while a failure inside
    // Add gives INTERNAL.
    if (auto st = acme::ValidateNewAccount(account); !st) {
      return invalid("invalid acme account: %v", st.error());
    }
    if (auto st = d_.acmeAccounts->Add(account); !st) {
      return internal("unable to add acme account %q: %v", req.name(), st.error());
    }
    if (req.use()) {
      // Nothing is rolled back when Use fails: the account stays added and the message says so.
      // The caller can then retry with UseACMEAccount instead of adding the account again.
      if (auto st = d_.acmeAccounts->Use(req.name()); !st) {
        return internal("account %q added successfully but could not be used in cluster: %v",
                        req.name(), st.error());
      }
    }
    return grpc::Status::OK;
  }

  grpc::Status AddACMECertificate(const base::Context&, const ::AddACMECertificateRequest& req,
                                  Empty*) override {
    // Keeps the first missing field only: an empty request yields "invalid certificate: missing
    // account name", though the certificate and key are missing too. These checks come before any
    // dependency is asked.
    std::string_view missing;
    if (req.account_name().empty()) {
      missing = "missing account name";
    } else if (req.certificate().empty()) {
      missing = "missing certificate";
    } else if (req.key().empty()) {
      missing = "missing private key";
    }
    if (!missing.empty()) {
      return invalid("invalid certificate: %v", missing);
    }
    if (auto st = ensureACMEIsDisabled(); !st.ok()) {
      return st;
    }
    // Only the account's existence matters; the value found is not used. This keeps a certificate
    // from reaching the manager under an unknown account name, which is reported as INTERNAL like
    // any other failed lookup.
    if (auto found = d_.acmeAccounts->Find(req.account_name()); !found) {
      return internal("unable to find ACME account %q: %v", req.account_name(), found.error());
    }
    acme::Certificate cert;
    cert.AccountName = req.account_name();
    acme::ChainOf(cert) = toBytes(req.certificate());
    cert.Key = toBytes(req.key());
    if (auto st = d_.acmeCerts->Add(std::move(cert)); !st) {
      return internal("unable to add certificate: %v", st.error());
    }
    return grpc::Status::OK;
  }

 private:
  // Account and certificate changes through the API are refused while the deployed static
  // configuration runs ACME itself.
  grpc::Status ensureACMEIsDisabled() {
    // If the status cannot be read the change is refused too, since ACME might be running.
    auto enabled = d_.acmeStatus->IsEnabled();
    if (!enabled) {
      return internal("unable to check ACME status: %v", enabled.error());
    }
    if (*enabled) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          "ACME provider is already enabled on this cluster");
    }
    return grpc::Status::OK;
  }

  ServerDependencies d_;
};

// The views from here on adapt concrete objects to the server's interfaces and share ownership, so
// an action lives at least as long as its view. The context is dropped because the wrapped Do
// takes none: cancelling a call does not reach a deployment through it.
class deployView final : public deployAction {
 public:
  explicit deployView(std::shared_ptr<action::Deploy> a) : a_(std::move(a)) {}
  base::Status Do(const base::Context&, types::QuorvessaConfiguration& c) override {
    return a_->Do(c);
  }

 private:
  std::shared_ptr<action::Deploy> a_;
};

class backupView final : public backupAction {
 public:
  explicit backupView(std::shared_ptr<action::Backup> a) : a_(std::move(a)) {}
  base::Result<std::string> Do(const base::Context&, const action::BackupConfig& c) override {
    return a_->Do(c);
  }

 private:
  std::shared_ptr<action::Backup> a_;
};

class listNodesView final : public listNodesAction {
 public:
  explicit listNodesView(std::shared_ptr<action::ListNodes> a) : a_(std::move(a)) {}
  base::Result<std::vector<action::Node>> Do(const base::Context&) override { return a_->Do(); }

 private:
  std::shared_ptr<action::ListNodes> a_;
};

class listACMEAccountsView final : public listACMEAccountsAction {
 public:
  explicit listACMEAccountsView(std::shared_ptr<action::ListACMEAccounts> a) : a_(std::move(a)) {}
  base::Result<std::vector<acme::Account>> Do(const base::Context&) override { return a_->Do(); }

 private:
  std::shared_ptr<action::ListACMEAccounts> a_;
};

class accountManagerView final : public acmeAccountManager {
 public:
  explicit accountManagerView(std::shared_ptr<acme::AccountManager> m) : m_(std::move(m)) {}
  base::Status Add(acme::Account& account) override { return m_->Add(account); }
  base::Result<acme::Account> Find(const std::string& name) override { return m_->Find(name); }
  base::Status Use(const std::string& name) override { return m_->Use(name); }
  base::Result<std::vector<acme::Account>> List(const acme::AccountFilter& filter) override {
    return m_->List(filter);
  }

 private:
  std::shared_ptr<acme::AccountManager> m_;
};

class certificateManagerView final : public certificateManager {
 public:
  explicit certificateManagerView(std::shared_ptr<acme::CertificateManager> m) : m_(std::move(m)) {}
  // Taken by value and moved on, so this layer adds no copy of the key and chain.
  base::Status Add(acme::Certificate certificate) override {
    return m_->Add(std::move(certificate));
  }

 private:
  std::shared_ptr<acme::CertificateManager> m_;
};

class statusCheckerView final : public acmeStatusChecker {
 public:
  explicit statusCheckerView(std::shared_ptr<acme::StatusChecker> c) : c_(std::move(c)) {}
  // Asks the checker anew at each call; the view caches nothing, so its answer is as current as
  // the checker's own.
  base::Result<bool> IsEnabled() override { return c_->IsEnabled(); }

 private:
  std::shared_ptr<acme::StatusChecker> c_;
};

}  // namespace

std::shared_ptr<APIServer> NewAPIServer(ServerDependencies deps) {
  return std::make_shared<apiServer>(std::move(deps));
}

std::shared_ptr<deployAction> NewDeployAction(std::shared_ptr<action::Deploy> a) {
  return std::make_shared<deployView>(std::move(a));
}
// Do not wrap a null engine: the view itself is not null, so it would pass the check in Backup and
// then be called. A node without backups leaves the dependency empty.
std::shared_ptr<backupAction> NewBackupAction(std::shared_ptr<action::Backup> a) {
  return std::make_shared<backupView>(std::move(a));
}
std::shared_ptr<listNodesAction> NewListNodesAction(std::shared_ptr<action::ListNodes> a) {
  return std::make_shared<listNodesView>(std::move(a));
}
std::shared_ptr<listACMEAccountsAction> NewListACMEAccountsAction(
    std::shared_ptr<action::ListACMEAccounts> a) {
  return std::make_shared<listACMEAccountsView>(std::move(a));
}
std::shared_ptr<acmeAccountManager> NewAccountManagerView(std::shared_ptr<acme::AccountManager> m) {
  return std::make_shared<accountManagerView>(std::move(m));
}
std::shared_ptr<certificateManager> NewCertificateManagerView(
    std::shared_ptr<acme::CertificateManager> m) {
  return std::make_shared<certificateManagerView>(std::move(m));
}
std::shared_ptr<acmeStatusChecker> NewStatusCheckerView(std::shared_ptr<acme::StatusChecker> c) {
  return std::make_shared<statusCheckerView>(std::move(c));
}

}  // namespace quorvessa::quorvessactl
