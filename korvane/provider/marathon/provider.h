// Settings of the Marathon provider.
#pragma once

#include <optional>
#include <string>

#include "korvane/provider/base_provider.h"
#include "korvane/types/dynamic.h"
#include "varsk/parse/duration.h"

namespace korvane::provider::marathon {

struct Basic {
  std::string HTTPBasicAuthUser;
  std::string HTTPBasicPassword;
  bool operator==(const Basic&) const = default;
};
REFLECT(Basic, "marathon.Basic",
        REFLECT_FIELD(HTTPBasicAuthUser).Description("Basic authentication User"),
        REFLECT_FIELD(HTTPBasicPassword).Description("Basic authentication Password").Credential());

struct Provider : BaseProvider {
  std::string Endpoint;
  std::string Domain;
  bool ExposedByDefault = false;
  bool GroupsAsSubDomains = false;
  std::string DCOSToken;
  bool MarathonLBCompatibility = false;
  bool FilterMarathonConstraints = false;
  std::optional<types::ClientTLS> TLS;
  varsk::parse::Duration DialerTimeout;
  varsk::parse::Duration ResponseHeaderTimeout;
  varsk::parse::Duration TLSHandshakeTimeout;
  varsk::parse::Duration KeepAlive;
  bool ForceTaskHostname = false;
  std::optional<marathon::Basic> Basic;
  bool RespectReadinessChecks = false;
  bool operator==(const Provider&) const = default;
};
// DCOSToken and HTTPBasicPassword are credentials: masked wherever the record is shown, blanked
// in the anonymized copy.
REFLECT(
    Provider, "marathon.Provider", REFLECT_EMBED(BaseProvider).Squash().Export(),
    REFLECT_FIELD(Endpoint)
        .Description(
            "Marathon server endpoint. You can also specify multiple endpoint for Marathon")
        .Export(),
    REFLECT_FIELD(Domain).Description("Default domain used").Export(),
    REFLECT_FIELD(ExposedByDefault).Description("Expose Marathon apps by default").Export(),
    REFLECT_FIELD(GroupsAsSubDomains).Description("Convert Marathon groups to subdomains").Export(),
    REFLECT_FIELD(DCOSToken)
        .Description("DCOSToken for DCOS environment, This will override the Authorization header")
        .Credential(),
    REFLECT_FIELD(MarathonLBCompatibility)
        .Description("Add compatibility with marathon-lb labels")
        .Export(),
    REFLECT_FIELD(FilterMarathonConstraints)
        .Description("Enable use of Marathon constraints in constraint filtering")
        .Export(),
    REFLECT_FIELD(TLS).Description("Enable TLS support").Export(),
    REFLECT_FIELD(DialerTimeout).Description("Set a dialer timeout for Marathon").Export(),
    REFLECT_FIELD(ResponseHeaderTimeout)
        .Description("Set a response header timeout for Marathon")
        .Export(),
    REFLECT_FIELD(TLSHandshakeTimeout)
        .Description("Set a TLS handhsake timeout for Marathon")
        .Export(),
    REFLECT_FIELD(KeepAlive).Description("Set a TCP Keep Alive time in seconds").Export(),
    REFLECT_FIELD(ForceTaskHostname).Description("Force to use the task's hostname.").Export(),
    REFLECT_FIELD(Basic).Description("Enable basic authentication").Export(),
    REFLECT_FIELD(RespectReadinessChecks)
        .Description("Filter out tasks with non-successful readiness checks during deployments")
        .Export());

}  // namespace korvane::provider::marathon

BASE_TYPE_NAME(korvane::provider::marathon::Provider, "*marathon.Provider");
