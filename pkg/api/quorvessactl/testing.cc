/*
 * Builds the server's dependencies from a single recording object. Dependencies() hands that
 * object out under seven interfaces and wraps it once more for the account listing, so calls to
 * all of them land in one ordered list. The object holds only a reference to its Doubles: errors
 * and prepared answers are read at each call, so a test may change them between calls, and the
 * Doubles must stay alive and in place while the dependencies are in use.
 */
#include "pkg/api/quorvessactl/testing.h"

#include "platform/base/fmt.h"

namespace quorvessa::quorvessactl::testing {

namespace {

base::Status answer(const std::optional<base::Error>& err) {
  if (err) {
    return *err;
  }
  return base::Ok();
}

// The three Do and two Add overloads differ in their parameters, so one class can override them
// all. Each method appends to calls before it looks at its error, so failed calls are recorded
// too.
class fake final : public deployAction,
                   public backupAction,
                   public listNodesAction,
                   public restore,
                   public acmeAccountManager,
                   public certificateManager,
                   public acmeStatusChecker {
 public:
  explicit fake(Doubles& d) : d_(d) {}

  base::Status Do(const base::Context&, types::QuorvessaConfiguration&) override {
    d_.calls.push_back("deploy");
    return answer(d_.deployErr);
  }
  base::Result<std::string> Do(const base::Context&, const action::BackupConfig& c) override {
    d_.calls.push_back(base::Sprintf("backup %s %t", c.ArchiveType, c.Force));
    if (d_.backupErr) {
      return *d_.backupErr;
    }
    return d_.archive;
  }
  base::Result<std::vector<action::Node>> Do(const base::Context&) override {
    d_.calls.push_back("list nodes");
    if (d_.listNodesErr) {
      return *d_.listNodesErr;
    }
    return d_.nodes;
  }
  base::Status Restore(std::string_view archive, const std::string& type) override {
    // Only the archive's length is recorded, not its bytes: three bytes of type tar give "restore
    // tar 3".
    d_.calls.push_back(base::Sprintf("restore %s %d", type, archive.size()));
    return answer(d_.restoreErr);
  }
  base::Status Add(acme::Account& account) override {
    d_.calls.push_back("add " + account.Name);
    if (d_.addErr) {
      return *d_.addErr;
    }
    // Reached only on success, so added holds the accepted accounts while calls also counts the
    // refused ones.
    d_.added.push_back(account);
    return base::Ok();
  }
  base::Result<acme::Account> Find(const std::string& name) override {
    d_.calls.push_back("find " + name);
    if (d_.findErr) {
      return *d_.findErr;
    }
    acme::Account a;
    a.Name = name;
    return a;
  }
  base::Status Use(const std::string& name) override {
    d_.calls.push_back("use " + name);
    return answer(d_.useErr);
  }
  base::Result<std::vector<acme::Account>> List(const acme::AccountFilter&) override {
    d_.calls.push_back("list accounts");
    if (d_.listAccountsErr) {
      return *d_.listAccountsErr;
    }
    return d_.accounts;
  }
  base::Status Add(acme::Certificate certificate) override {
    d_.calls.push_back("add certificate " + certificate.AccountName);
    if (d_.addCertErr) {
      return *d_.addCertErr;
    }
    d_.addedCerts.push_back(std::move(certificate));
    return base::Ok();
  }
  base::Result<bool> IsEnabled() override {
    d_.calls.push_back("status");
    if (d_.statusErr) {
      return *d_.statusErr;
    }
    return d_.acmeEnabled;
  }

 private:
  Doubles& d_;
};

// The account listing action's view, distinct from the manager's List.
class accountsListing final : public listACMEAccountsAction {
 public:
  explicit accountsListing(std::shared_ptr<fake> f) : f_(std::move(f)) {}
  base::Result<std::vector<acme::Account>> Do(const base::Context&) override {
    // Going through List gives this view the same "list accounts" entry, error and answer as the
    // manager.
    return f_->List({});
  }

 private:
  std::shared_ptr<fake> f_;
};

}  // namespace

ServerDependencies Doubles::Dependencies() {
  auto f = std::make_shared<fake>(*this);
  return ServerDependencies{.deploy = f,
                            .backup = f,
                            .listNodes = f,
                            .listACMEAccounts = std::make_shared<accountsListing>(f),
                            .restorer = f,
                            .acmeAccounts = f,
                            .acmeCerts = f,
                            .acmeStatus = f};
}

}  // namespace quorvessa::quorvessactl::testing
