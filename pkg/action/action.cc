/*
 * Turns an operator's request into calls on the cluster, the ACME managers and the backup engine,
 * reached through small abstract interfaces. A deploy takes the longest path: it checks the ACME
 * account, sends the server half, copies sections of that half into the provider half, sends the
 * result to two more services and saves the whole configuration. That order matters, because the
 * copied sections must be in place before the provider half is serialized. The listing actions
 * fetch records, then filter or mark them for display.
 */
#include "pkg/action/action.h"

#include <chrono>

#include "korvane/anonymize/anonymize.h"
#include "korvane/log/log.h"
#include "platform/base/fmt.h"
#include "platform/logging/formatter.h"
#include "platform/reflect/json.h"

namespace quorvessa::action {

namespace log = korvane::log;

namespace {

// Forwards to the facade and hands its results and errors back unchanged. It shares ownership of
// the facade, which must not be null because the methods dereference it unchecked.
class facadeDeployer final : public deployer {
 public:
  explicit facadeDeployer(std::shared_ptr<core::Quorvessa> q) : q_(std::move(q)) {}
  base::Result<std::string> CreateServerService(std::string payload) override {
    return q_->CreateServerService(std::move(payload));
  }
  base::Result<std::string> CreateConfigMessageCleanerService(std::string payload) override {
    return q_->CreateConfigMessageCleanerService(std::move(payload));
  }
  base::Result<std::string> CreateBackendProviderService(
      std::string payload, std::vector<v1::ResourceReference> references) override {
    return q_->CreateBackendProviderService(std::move(payload), std::move(references));
  }
  base::Status SaveDeployedConfiguration(const types::QuorvessaConfiguration* c) override {
    return q_->SaveDeployedConfiguration(c);
  }

 private:
  std::shared_ptr<core::Quorvessa> q_;
};

// Offers just the two reading calls, so code that holds this view cannot reach the manager's other
// methods.
class accountView final : public acmeAccountManager {
 public:
  explicit accountView(std::shared_ptr<acme::AccountManager> m) : m_(std::move(m)) {}
  base::Result<acme::Account> Current() override { return m_->Current(); }
  base::Result<std::vector<acme::Account>> List(const acme::AccountFilter& filter) override {
    return m_->List(filter);
  }

 private:
  std::shared_ptr<acme::AccountManager> m_;
};

class certificateView final : public acmeCertificateManager {
 public:
  explicit certificateView(std::shared_ptr<acme::CertificateManager> m) : m_(std::move(m)) {}
  base::Result<std::vector<v1::ResourceReference>> ReferencesForAccount(
      const std::string& name) override {
    return m_->ReferencesForAccount(name);
  }

 private:
  std::shared_ptr<acme::CertificateManager> m_;
};

// The anonymized text of a half, for the debug lines: never the payload itself.
template <class T>
std::string shown(const T& half) {
  // A half that cannot be anonymized is replaced by a fixed text, so a failure here neither
  // exposes the raw half nor stops the deploy.
  auto masked = korvane::anonymize::Do(half, false);
  return masked ? *masked : std::string("(unavailable)");
}

// Compares each option with the placeholder, not with the empty string, so an option set to "" is
// also reported. It only logs: the values stay in the configuration that is sent.
void showACMEConfigWarnings(const korvane::acme::ACME& a) {
  if (a.CAServer != kUnusedOptionPlaceholder) {
    log::Warnf(
        "Option \"--acme.caserver\" has been set to %q, but is being ignored, CA server set in "
        "the current ACME account will be used instead.",
        a.CAServer);
  }
  if (a.Email != kUnusedOptionPlaceholder) {
    log::Warnf(
        "Option \"--acme.mail\" has been set to %q, but is being ignored, email address set in "
        "the current ACME account will be used instead.",
        a.Email);
  }
}

}  // namespace

// The concrete views live in the unnamed namespace, so these factories are the way for other files
// to obtain them.
std::shared_ptr<deployer> NewDeployer(std::shared_ptr<core::Quorvessa> q) {
  return std::make_shared<facadeDeployer>(std::move(q));
}
std::shared_ptr<acmeAccountManager> NewAccountView(std::shared_ptr<acme::AccountManager> m) {
  return std::make_shared<accountView>(std::move(m));
}
std::shared_ptr<acmeCertificateManager> NewCertificateView(
    std::shared_ptr<acme::CertificateManager> m) {
  return std::make_shared<certificateView>(std::move(m));
}

// Every path returns an error; the account list only decides its text. With accounts "one" and
// "two" the middle of the message is "  - one" and "  - two" on separate lines.
base::Error Deploy::noACMEAccountSelected() {
  auto accounts = acmeAccounts->List(acme::AllAccountsFilter);
  if (!accounts) {
    return base::Errorf("unable to list available ACME accounts: %v", accounts.error());
  }
  if (accounts->empty()) {
    return base::NewError(
        "no ACME account configured, please create one with the `acme-add-account` command");
  }
  std::string text =
      "no ACME account selected, please select one of the following account with the "
      "`acme-use-account` command:\n";
  for (const auto& a : *accounts) {
    text += "  - " + a.Name + "\n";
  }
  text +=
      "or create a new account with the `acme-add-account` command and select it with the "
      "`acme-use-account` command";
  return base::NewError(std::move(text));
}

base::Result<std::vector<v1::ResourceReference>> Deploy::collectACMECertificateReferences() {
  auto current = acmeAccounts->Current();
  if (!current) {
    // No selected account means no references rather than a failure, because a deploy without an
    // ACME section also comes through here.
    if (current.error().Is(acme::ErrNoAccountSelected)) {
      return std::vector<v1::ResourceReference>();
    }
    return base::Errorf("unable to find current ACME account: %v", current.error());
  }
  auto refs = acmeCerts->ReferencesForAccount(current->Name);
  if (!refs) {
    return base::Errorf("unable to get references for account %q: %v", current->Name, refs.error());
  }
  return refs;
}

// Steps already taken are not undone when a later one fails: an error from the provider service
// leaves the new server service in place.
base::Status Deploy::Do(types::QuorvessaConfiguration& c) {
  // Both references are base-class views of the same object. Writing through providers therefore
  // changes c, which the caller keeps and the final save receives.
  types::ServerConfiguration& server = c;
  types::ProviderConfiguration& providers = c;
  // This check comes before the first service call, so a missing account leaves the cluster
  // untouched.
  if (server.ACME) {
    showACMEConfigWarnings(*server.ACME);
    auto current = acmeAccounts->Current();
    if (!current) {
      if (current.error().Is(acme::ErrNoAccountSelected)) {
        return noACMEAccountSelected();
      }
      return base::Errorf("unable to get current ACME account: %v", current.error());
    }
  }
  auto serverJSON = reflect::MarshalJSON(server);
  if (!serverJSON) {
    return base::Errorf("unable to marshal the server configuration: %v", serverJSON.error());
  }
  log::Debugf("Configuration sent to data nodes: %s", shown(server));
  if (auto id = deployer->CreateServerService(std::move(*serverJSON)); !id) {
    return base::Errorf("unable to create Korvane servers: %v", id.error());
  }
  // Without an ACME section the provider half keeps whatever ACMEConfig it already had, whereas
  // the entry points below are overwritten in either case.
  if (server.ACME) {
    providers.ACMEConfig = server.ACME;
  }
  providers.DefaultEntryPointsConfig = server.DefaultEntryPoints;
  providers.EntryPointsConfig = server.EntryPoints;
  // Must follow the copies above, or the control nodes would get a configuration without the entry
  // points and ACME section.
  auto providerJSON = reflect::MarshalJSON(providers);
  if (!providerJSON) {
    return base::Errorf("unable to marshal the provider configuration: %v", providerJSON.error());
  }
  log::Debugf("Configuration sent to control nodes: %s", shown(providers));
  // Passes a copy, since the same JSON is moved into the provider service below.
  if (auto id = deployer->CreateConfigMessageCleanerService(*providerJSON); !id) {
    return base::Errorf("unable to create the confg message cleaner: %v", id.error());
  }
  auto refs = collectACMECertificateReferences();
  if (!refs) {
    return base::Errorf("unable to collect ACME certificate references: %v", refs.error());
  }
  if (auto id = deployer->CreateBackendProviderService(std::move(*providerJSON), std::move(*refs));
      !id) {
    return base::Errorf("unable to create provider manager: %v", id.error());
  }
  // The services are already in place by now, so a failed save is logged and the deploy still
  // succeeds.
  if (auto st = deployer->SaveDeployedConfiguration(&c); !st) {
    log::Errorf("Unable to store the configuration: %v", st.error());
  }
  return base::Ok();
}

// The ID returned by the start call is what the wait call needs. A start failure gets added
// context, while a wait failure is returned as it is.
base::Result<std::string> Backup::Do(const BackupConfig& config) {
  log::Debugf("Starting backup service on node %q", nodeID);
  auto serviceID = backuper->StartBackup({nodeID, config.ArchiveType, config.Force});
  if (!serviceID) {
    return base::Errorf("unable to create backup service: %v", serviceID.error());
  }
  return backuper->WaitForBackupCompletion(*serviceID);
}

Node toNode(const v1::Node& n) {
  Node out;
  out.ID = n.meta().id();
  // Prefers the reported hostname and falls back to the name in the spec when the description is
  // missing or its hostname is empty.
  out.Name = n.has_description() && !n.description().hostname().empty()
                 ? n.description().hostname()
                 : n.spec().annotations().name();
  out.Membership = v1::NodeSpec::Membership_Name(n.spec().membership());
  out.Status = v1::NodeStatus::State_Name(n.status().state());
  out.Availability = v1::NodeSpec::Availability_Name(n.spec().availability());
  // Reads the role asked for in the spec, not one reported by the node.
  switch (n.spec().desired_role()) {
    case v1::MANAGER:
      out.Role = "CONTROL NODE";
      break;
    case v1::WORKER:
      out.Role = "DATA NODE";
      break;
    default:
      out.Role = "UNKNOWN";
  }
  out.IP = n.status().addr();
  // Without the presence check, a worker would show the enum's default name instead of "N/A".
  out.RaftReachability =
      n.has_manager_status()
          ? v1::ManagerStatus::Reachability_Name(n.manager_status().reachability())
          : "N/A";
  if (n.meta().has_created_at()) {
    // The cast drops any part finer than the system clock's tick. Seconds 1573000000 with nanos
    // 500000000 print as "2019-11-06T00:26:40.5Z"; a record without a timestamp keeps an empty
    // string.
    std::chrono::system_clock::time_point t = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(n.meta().created_at().seconds()) +
            std::chrono::nanoseconds(n.meta().created_at().nanos())));
    logging::AppendRFC3339Nano(out.CreatedAt, t, true);
  }
  // A node whose desired role is no longer manager is not shown as leader, even if its manager
  // status still says so.
  out.IsLeader = n.spec().desired_role() == v1::MANAGER && n.has_manager_status() &&
                 n.manager_status().leader();
  return out;
}

base::Result<std::vector<Node>> ListNodes::Do() {
  auto nodes = nodeLister();
  if (!nodes) {
    return nodes.error();
  }
  std::vector<Node> out;
  for (const auto& n : *nodes) {
    // The bootstrap node is hidden once the full list holds another record. A list of just that
    // node shows it; adding node "m" leaves only "m".
    if (nodes->size() > 1 && n.spec().annotations().name() == core::kBootstrapNodeName) {
      continue;
    }
    out.push_back(toNode(n));
  }
  return out;
}

base::Result<std::vector<acme::Account>> ListACMEAccounts::Do() {
  auto accounts = acmeAccountLister->List(acme::AllAccountsFilter);
  if (!accounts) {
    return accounts.error();
  }
  auto current = acmeAccountLister->Current();
  // Having no selected account is a normal state here: the list is returned with no mark added.
  if (!current && !current.error().Is(acme::ErrNoAccountSelected)) {
    return current.error();
  }
  if (current) {
    for (auto& a : *accounts) {
      // Name and email must both match, and the loop stops at the first match, so at most one
      // account is marked here.
      if (a.Name == current->Name && a.Email == current->Email) {
        a.Current = true;
        break;
      }
    }
  }
  return accounts;
}

}  // namespace quorvessa::action
