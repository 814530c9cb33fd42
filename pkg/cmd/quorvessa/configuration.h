// The records of the command line: the deployed configuration with the options of the root
// command and `deploy`, the records of the client commands, and the option checks the node
// commands share. Every option comes from a field's tags (see varsk); the records are filled
// from deploy.toml and the command line before a command runs.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "molven/kv_source.h"
#include "pkg/types/configuration.h"
#include "pkg/types/quorvessa_log.h"
#include "platform/base/error.h"
#include "platform/reflect/reflect.h"

namespace quorvessa::cmd::quorvessa {

namespace types = ::quorvessa::types;

inline constexpr std::string_view kDefaultQuorvessaSocket = "/var/run/quorvessa.sock";
inline constexpr std::string_view kDefaultControlAPISocket = "/var/run/quorvessactl.sock";
// The production directory of the public ACME certificate authority (version 2).
inline constexpr std::string_view kDefaultCAServer =
    "https://acme-v02.api.letsencrypt.org/directory";

// The record of the root command and of `deploy`: the deployed configuration, flattened, and
// where to find the file and the control socket.
struct ClusterConfiguration : types::QuorvessaConfiguration {
  std::string ConfigFile;
  std::string QuorvessaSocket;
  std::optional<::quorvessa::types::QuorvessaLog> QuorvessaLog;
  bool operator==(const ClusterConfiguration&) const = default;

  // Reconciles LogLevel and QuorvessaLog before `deploy` sets up its logging: the section's
  // Korvane level wins, a missing one takes LogLevel (by default "info"), and the section's
  // ACME level switches ACME logging on. What it decides is printed to `out`, one line each.
  void setKorvaneLogOption(std::ostream& out);
};
REFLECT(ClusterConfiguration, "main.ClusterConfiguration",
        REFLECT_EMBED(types::QuorvessaConfiguration).Squash().Export(),
        REFLECT_FIELD(ConfigFile).Description("Configuration file to use").Short('c'),
        REFLECT_FIELD(QuorvessaSocket).Description("Path to the Quorvessa socket").Short('s'),
        REFLECT_FIELD(QuorvessaLog).Description("Quorvessa logger settings"));

// The engine's static-configuration defaults of the cluster edition, as a root record.
ClusterConfiguration NewClusterConfiguration();
// The contents the root record's sections take when switched on without values.
ClusterConfiguration NewClusterPointerConfiguration();

// The key-value source of the first key-value provider section present (Consul, Etcd,
// Zookeeper, Boltdb, in this order), with the store that provider opens and its prefix; none
// without such a section. The store's error is returned beside the source.
struct KvSourceResult {
  std::unique_ptr<molven::KvSource> source;
  std::optional<base::Error> error;
};
KvSourceResult CreateKvSource(types::ProviderConfiguration& providers);

// "option %q is mandatory" for an empty value, or a list without an element.
base::Status required(const std::string& value, std::string_view option);
base::Status requiredSlice(const std::vector<std::string>& value, std::string_view option);

// The client commands' records.

struct ListNodesCmd {
  std::string QuorvessaSocket{kDefaultQuorvessaSocket};
  bool Details = false;
  bool operator==(const ListNodesCmd&) const = default;
};
REFLECT(ListNodesCmd, "main.ListNodesCmd",
        REFLECT_FIELD(QuorvessaSocket).Description("Path to the Quorvessa socket").Short('s'),
        REFLECT_FIELD(Details).Description("Display additional information on the nodes"));

struct SupportCmd {
  std::string QuorvessaSocket{kDefaultQuorvessaSocket};
  std::string SupportCommand = "list-services";
  bool operator==(const SupportCmd&) const = default;
};
REFLECT(SupportCmd, "main.SupportCmd",
        REFLECT_FIELD(QuorvessaSocket).Description("Path to the Quorvessa socket").Short('s'),
        REFLECT_FIELD(SupportCommand).Description("Support command to execute"));

struct SwarmRemoveNodeCmd {
  std::string QuorvessaSocket{kDefaultQuorvessaSocket};
  std::string Node;
  bool Down = false;
  bool operator==(const SwarmRemoveNodeCmd&) const = default;
};
REFLECT(SwarmRemoveNodeCmd, "main.SwarmRemoveNodeCmd",
        REFLECT_FIELD(QuorvessaSocket).Description("Path to the Quorvessa socket").Short('s'),
        REFLECT_FIELD(Node).Description("ID of the node to remove").Short('n'),
        REFLECT_FIELD(Down)
            .Description("Set whether or not all down nodes should be removed")
            .Short('d'));

struct envConfig {
  std::string QuorvessaSocket{kDefaultQuorvessaSocket};
  bool operator==(const envConfig&) const = default;
};
REFLECT(envConfig, "main.envConfig",
        REFLECT_FIELD(QuorvessaSocket).Description("Path to the Quorvessa socket").Short('s'));

struct backupCmd {
  bool Debug = false;
  std::string ControlAPISocket{kDefaultControlAPISocket};
  std::string ArchivePath = "quorvessa-backup";
  std::string ArchiveType = "tar";
  bool Force = false;
  bool operator==(const backupCmd&) const = default;
};
REFLECT(backupCmd, "main.backupCmd", REFLECT_FIELD(Debug).Description("Enable verbose logging"),
        REFLECT_FIELD(ControlAPISocket).Description("Path to the Quorvessa Control API socket"),
        REFLECT_FIELD(ArchivePath).Description("Path of the archive to create"),
        REFLECT_FIELD(ArchiveType).Description("Type of the archive to create"),
        REFLECT_FIELD(Force).Description(
            "Force new backup, canceling already running backup and starting a new one"));

struct AddACMEAccountConfig {
  std::string ControlAPISocket{kDefaultControlAPISocket};
  std::string Name;
  std::string Email;
  std::string CAServer{kDefaultCAServer};
  std::string KeyType = "RSA4096";
  std::string URI;
  std::string PrivateKey;
  bool Use = false;
  bool operator==(const AddACMEAccountConfig&) const = default;
};
REFLECT(AddACMEAccountConfig, "main.AddACMEAccountConfig",
        REFLECT_FIELD(ControlAPISocket).Description("Path to the Quorvessa control API socket"),
        REFLECT_FIELD(Name).Description("Name of the ACME account"),
        REFLECT_FIELD(Email).Description("Email of the ACME account"),
        REFLECT_FIELD(CAServer).Description("CAServer to register with"),
        REFLECT_FIELD(KeyType).Description("Type of the private key"),
        REFLECT_FIELD(URI).Description("Registration URI (for existing account)"),
        REFLECT_FIELD(PrivateKey)
            .Description("Filepath or content containing private key in PEM or base64 encoded "
                         "PEM content format (for existing account)"),
        REFLECT_FIELD(Use).Description(
            "Set this account as the current ACME account for this cluster (irreversible)"));

struct AddACMECertificateConfig {
  std::string ControlAPISocket{kDefaultControlAPISocket};
  std::string AccountName;
  std::string BackupCert;
  std::string CertFile;
  std::string KeyFile;
  bool operator==(const AddACMECertificateConfig&) const = default;
};
REFLECT(AddACMECertificateConfig, "main.AddACMECertificateConfig",
        REFLECT_FIELD(ControlAPISocket).Description("Path to the Quorvessa control API socket"),
        REFLECT_FIELD(AccountName).Description("ACME Account to link to the certificate"),
        REFLECT_FIELD(BackupCert)
            .Description("JSON file from a Quorvessa Backup containing the certificate data"),
        REFLECT_FIELD(CertFile).Description("PEM-encoded certificate to be imported"),
        REFLECT_FIELD(KeyFile).Description("PEM-encoded certificate key to be imported"));

struct UseACMEAccountConfig {
  std::string ControlAPISocket{kDefaultControlAPISocket};
  std::string Name;
  bool operator==(const UseACMEAccountConfig&) const = default;
};
REFLECT(UseACMEAccountConfig, "main.UseACMEAccountConfig",
        REFLECT_FIELD(ControlAPISocket).Description("Path to the Quorvessa control API socket"),
        REFLECT_FIELD(Name).Description("Name of the ACME account to use"));

struct acmeListAccountsCmd {
  std::string ControlAPISocket{kDefaultControlAPISocket};
  bool operator==(const acmeListAccountsCmd&) const = default;
};
REFLECT(acmeListAccountsCmd, "main.acmeListAccountsCmd",
        REFLECT_FIELD(ControlAPISocket).Description("Path to the Quorvessa Control API socket"));

// The record of the commands without options.
struct emptyConfig {
  bool operator==(const emptyConfig&) const = default;
};
REFLECT(emptyConfig, "struct {}");

}  // namespace quorvessa::cmd::quorvessa
