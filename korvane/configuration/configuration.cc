/*
 * Turns a configuration as read from its sources into the one the server runs on, and describes
 * its fields for reflection. SetEffectiveConfiguration rewrites the record in place, in numbered
 * steps where later ones rely on what earlier ones created. ValidateConfiguration then checks that
 * ACME has a usable entry point, and InitACMEProvider moves the ACME section out into a provider.
 * Since that last call usually removes the section, validation only has something to check if it
 * runs first. Deprecated settings are carried over to their current fields with a warning in the
 * log.
 */
#include "korvane/configuration/configuration.h"

#include "korvane/acme/convert.h"
#include "korvane/log/log.h"
#include "korvane/provider/acme/local_store.h"

namespace korvane::configuration {

// Lists the fields in the same order as the struct. Cluster and RootCAs are the two entries
// without Export(), and Cluster is also the only one with no description.
REFLECT_DEFINE(
    GlobalConfiguration, "configuration.GlobalConfiguration",
    REFLECT_FIELD(LifeCycle).Description("Timeouts influencing the server life cycle").Export(),
    REFLECT_FIELD(GraceTimeOut)
        .Description("(Deprecated) Duration to give active requests a chance to finish "
                     "before Korvane stops")
        .Short('g')
        .Export(),
    REFLECT_FIELD(Debug).Description("Enable debug mode").Short('d').Export(),
    REFLECT_FIELD(CheckNewVersion)
        .Description("Periodically check if a new version has been released")
        .Export(),
    REFLECT_FIELD(SendAnonymousUsage)
        .Description("send periodically anonymous usage statistics")
        .Export(),
    REFLECT_FIELD(AccessLogsFile).Description("(Deprecated) Access logs file").Export(),
    REFLECT_FIELD(AccessLog).Description("Access log settings").Export(),
    REFLECT_FIELD(KorvaneLogsFile)
        .Description("(Deprecated) Korvane logs file. Stdout is used when omitted or empty")
        .Export(),
    REFLECT_FIELD(KorvaneLog).Description("Korvane log settings").Export(),
    REFLECT_FIELD(Tracing).Description("OpenTracing configuration").Export(),
    REFLECT_FIELD(LogLevel).Description("Log level").Short('l').Export(),
    REFLECT_FIELD(EntryPoints)
        .Description("Entrypoints definition using format: --entryPoints='Name:http "
                     "Address::8000 Redirect.EntryPoint:https' --entryPoints='Name:https "
                     "Address::4442 TLS:tests/korvane.crt,tests/korvane.key;prod/"
                     "korvane.crt,prod/korvane.key'")
        .Export(),
    REFLECT_FIELD(Cluster),
    REFLECT_FIELD(Constraints)
        .Description("Filter services by constraint, matching with service tags")
        .Export(),
    REFLECT_FIELD(ACME).Description("Enable ACME (Let's Encrypt): automatic SSL").Export(),
    REFLECT_FIELD(DefaultEntryPoints)
        .Description("Entrypoints to be used by frontends that do not specify any entrypoint")
        .Export(),
    REFLECT_FIELD(ProvidersThrottleDuration)
        .Description("Backends throttle duration: minimum duration between 2 events from "
                     "providers before applying a new configuration. It avoids unnecessary "
                     "reloads if multiples events are sent in a short amount of time.")
        .Export(),
    REFLECT_FIELD(MaxIdleConnsPerHost)
        .Description("If non-zero, controls the maximum idle (keep-alive) to keep per-host.  "
                     "If zero, DefaultMaxIdleConnsPerHost is used")
        .Export(),
    REFLECT_FIELD(IdleTimeout)
        .Description("(Deprecated) maximum amount of time an idle (keep-alive) connection "
                     "will remain idle before closing itself.")
        .Export(),
    REFLECT_FIELD(InsecureSkipVerify).Description("Disable SSL certificate verification").Export(),
    REFLECT_FIELD(RootCAs).Description("Add cert file for self-signed certificate"),
    REFLECT_FIELD(Retry).Description("Enable retry sending request if network error").Export(),
    REFLECT_FIELD(HealthCheck).Description("Health check parameters").Export(),
    REFLECT_FIELD(RespondingTimeouts)
        .Description("Timeouts for incoming requests to the Korvane instance")
        .Export(),
    REFLECT_FIELD(ForwardingTimeouts)
        .Description("Timeouts for requests forwarded to the backend servers")
        .Export(),
    REFLECT_FIELD(AllowMinWeightZero)
        .Description("Allow weight to take 0 as minimum real value.")
        .Export(),
    REFLECT_FIELD(KeepTrailingSlash).Description("Do not remove trailing slash.").Export(),
    REFLECT_FIELD(Web)
        .Description("(Deprecated) Enable Web backend with default settings")
        .Export(),
    REFLECT_FIELD(Docker).Description("Enable Docker backend with default settings").Export(),
    REFLECT_FIELD(File).Description("Enable File backend with default settings").Export(),
    REFLECT_FIELD(Marathon).Description("Enable Marathon backend with default settings").Export(),
    REFLECT_FIELD(Consul).Description("Enable Consul backend with default settings").Export(),
    REFLECT_FIELD(ConsulCatalog)
        .Description("Enable Consul catalog backend with default settings")
        .Export(),
    REFLECT_FIELD(Etcd).Description("Enable Etcd backend with default settings").Export(),
    REFLECT_FIELD(Zookeeper).Description("Enable Zookeeper backend with default settings").Export(),
    REFLECT_FIELD(Boltdb).Description("Enable Boltdb backend with default settings").Export(),
    REFLECT_FIELD(Kubernetes)
        .Description("Enable Kubernetes backend with default settings")
        .Export(),
    REFLECT_FIELD(Mesos).Description("Enable Mesos backend with default settings").Export(),
    REFLECT_FIELD(Eureka).Description("Enable Eureka backend with default settings").Export(),
    REFLECT_FIELD(ECS).Description("Enable ECS backend with default settings").Export(),
    REFLECT_FIELD(Rancher).Description("Enable Rancher backend with default settings").Export(),
    REFLECT_FIELD(DynamoDB).Description("Enable DynamoDB backend with default settings").Export(),
    REFLECT_FIELD(ServiceFabric)
        .Description("Enable Service Fabric backend with default settings")
        .Export(),
    REFLECT_FIELD(Rest).Description("Enable Rest backend with default settings").Export(),
    REFLECT_FIELD(API).Description("Enable api/dashboard").Export(),
    REFLECT_FIELD(Metrics).Description("Enable a metrics exporter").Export(),
    REFLECT_FIELD(Ping).Description("Enable ping").Export(),
    REFLECT_FIELD(HostResolver).Description("Enable CNAME Flattening").Export())

namespace {

// Each base ends in a slash, so only the exact host matches and whatever path follows it can be
// kept.
constexpr std::string_view kV1ProductionBase = "https://acme-v01.api.letsencrypt.org/";
constexpr std::string_view kV1StagingBase = "https://acme-staging.api.letsencrypt.org/";
constexpr std::string_view kV2StagingBase = "https://acme-staging-v02.api.letsencrypt.org/";

// Settles the version as 1 or 2. Version 1 survives only together with a custom template file: a
// Filename with version 0 or 1 gives 1 and a warning, while an empty Filename gives 2 whatever was
// set. An absent provider is left absent.
template <class P>
void ApplyTemplateVersion(std::optional<P>& p) {
  if (!p) {
    return;
  }
  if (!p->Filename.empty() && p->TemplateVersion != 2) {
    log::Warnf("Template version 1 is deprecated, please use version 2, see TemplateVersion.");
    p->TemplateVersion = 1;
  } else {
    p->TemplateVersion = 2;
  }
}

// An absent section names no entry point, so the optional is tested before it is read.
bool NamesInternal(const std::optional<api::Handler>& a) {
  return a && a->EntryPoint == kInternalEntryPoint;
}

}  // namespace

// Compares the start of the address with the known version 1 bases and rewrites only that part,
// keeping the path. An empty setting returns the default directory without a warning.
std::string GetSafeACMECAServer(const std::string& caServer) {
  if (caServer.empty()) {
    return std::string(kDefaultACMECAServer);
  }
  std::string server = caServer;
  if (server.starts_with(kV1ProductionBase)) {
    // The prefix has already matched, so the first "v01" found is the one in the host name, at
    // index 13, and not one further along in the path.
    server.replace(server.find("v01"), 3, "v02");
  } else if (server.starts_with(kV1StagingBase)) {
    // The staging host carries no version in its name, so there is no digit to swap and the whole
    // base is replaced.
    server.replace(0, kV1StagingBase.size(), kV2StagingBase);
  } else {
    // Returning here skips the warning, which is meant only for addresses that were changed.
    return server;
  }
  // The indexed verbs let the new address appear twice in the text while being passed once.
  log::Warnf(
      "The CA server %[1]q refers to a v01 endpoint of the ACME API, please change to %[2]q. "
      "Fallback to %[2]q.",
      caServer, server);
  return server;
}

// The order of the steps matters. The default "http" entry point is decided before the web section
// can add the internal one, since otherwise the map would no longer be empty. The loop over entry
// points comes after all of them exist, and API->Debug is copied after the web section may have
// created API and switched Debug on. Sections that are absent are skipped, apart from LifeCycle,
// which is created.
void GlobalConfiguration::SetEffectiveConfiguration(const std::string& configFile) {
  // 1. The default entry point.
  if (EntryPoints.empty()) {
    EntryPoint http;
    http.Address = ":80";
    http.ForwardedHeaders = ForwardedHeaders{.Insecure = true};
    EntryPoints["http"] = std::move(http);
    // Replaces any list set earlier; with no entry points defined, "http" is the only name it
    // could refer to.
    DefaultEntryPoints = configuration::DefaultEntryPoints(std::vector<std::string>{"http"});
  }

  // 2. The deprecated web section.
  if (Web) {
    log::Warnf(
        "web provider configuration is deprecated, you should use these options : api, rest "
        "provider, ping and metrics");
    // One of the four is enough to have the web section ignored, even if the others are absent.
    // The section itself stays in the record.
    if (API || Metrics || Ping || Rest) {
      log::Warnf(
          "web option is ignored if you use it with one of these options : api, rest provider, "
          "ping or metrics");
    } else {
      // Builds the internal entry point from the web settings. It replaces an entry already stored
      // under that name, and because it exists from here on, step 3 does not add its ":8080" one.
      EntryPoint internal;
      internal.Address = Web->Address;
      internal.Auth = Web->Auth;
      // The certificate decides whether there is TLS; a KeyFile on its own has no effect.
      if (!Web->CertFile.empty()) {
        // TLS is an optional, so it must exist before a certificate can be added to it.
        internal.TLS.emplace();
        internal.TLS->Certificates.push_back(
            tls::Certificate{tls::FileOrContent(Web->CertFile), tls::FileOrContent(Web->KeyFile)});
      }
      EntryPoints[std::string(kInternalEntryPoint)] = std::move(internal);
      API = api::Handler{.EntryPoint = std::string(kInternalEntryPoint), .Dashboard = true};
      API->Statistics = Web->Statistics;
      Ping = ping::Handler(std::string(kInternalEntryPoint));
      // Taken over as it is, so metrics stay off when the web section has none.
      Metrics = Web->Metrics;
      // The web setting can switch debugging on, but a false value there never switches it off.
      if (!Debug) {
        Debug = Web->Debug;
      }
    }
  }

  // 3. The internal entry point, when a component names it.
  bool internalNamed =
      NamesInternal(API) || (Ping && Ping->EntryPoint == kInternalEntryPoint) ||
      (Metrics && Metrics->Prometheus && Metrics->Prometheus->EntryPoint == kInternalEntryPoint) ||
      (Rest && Rest->EntryPoint == kInternalEntryPoint);
  // An entry the user defined under this name is kept, address included. The default is added only
  // when the name is missing from the map.
  if (internalNamed && EntryPoints.find(kInternalEntryPoint) == EntryPoints.end()) {
    EntryPoint internal;
    internal.Address = ":8080";
    EntryPoints[std::string(kInternalEntryPoint)] = std::move(internal);
  }

  // 4. Every entry point.
  for (auto& [name, entry] : EntryPoints) {
    // The map holds optionals, so a name can be present with no entry point behind it; such names
    // are left as they are.
    if (!entry) {
      continue;
    }
    EntryPoint& ep = *entry;
    // Applies only when the section is missing; one that is present keeps its own values, even if
    // they are all at their defaults.
    if (!ep.ForwardedHeaders) {
      ep.ForwardedHeaders = ForwardedHeaders{.Insecure = true};
    }
    if (!ep.WhitelistSourceRange.empty()) {
      log::Warnf("Deprecated configuration found: %s. Please use %s.", "whiteListSourceRange",
                 "whiteList.sourceRange");
      // The old range moves into a new WhiteList and is then cleared. If a WhiteList already
      // exists it wins, and the old range is left where it was, with only the warning logged.
      if (!ep.WhiteList) {
        ep.WhiteList = types::WhiteList{.SourceRange = ep.WhitelistSourceRange};
        ep.WhitelistSourceRange = {};
      }
    }
    if (ep.TLS) {
      if (ep.TLS->MinVersion.empty()) {
        ep.TLS->MinVersion = "VersionTLS10";
      }
      // Needs at least one certificate to fall back on; with an empty list DefaultCertificate
      // stays absent.
      if (!ep.TLS->DefaultCertificate && !ep.TLS->Certificates.empty()) {
        log::Infof(
            "No tls.defaultCertificate given for %s: using the first item in tls.certificates "
            "as a fallback.",
            name);
        // This is a copy, so the first certificate also remains in the list.
        ep.TLS->DefaultCertificate = ep.TLS->Certificates.front();
      }
    }
  }

  // 5-6. The life cycle and its deprecated top-level grace time-out.
  if (!LifeCycle) {
    // Step 6 writes through LifeCycle, so it has to exist even when nothing was configured.
    LifeCycle.emplace();
  }
  // The deprecated value wins when it is positive: 5s here and 10s in LifeCycle gives 5s. Zero
  // means it was not set, and LifeCycle keeps its 10s.
  if (GraceTimeOut.Nanoseconds() > 0) {
    log::Warnf(
        "top-level grace period configuration has been deprecated -- please use lifecycle "
        "grace period");
    LifeCycle->GraceTimeOut = GraceTimeOut;
  }

  // 7. Template versions and provider fix-ups.
  ApplyTemplateVersion(Docker);
  // Zero and negative values both become 15, while 1 and above are kept.
  if (Docker && Docker->SwarmModeRefreshSeconds < 1) {
    Docker->SwarmModeRefreshSeconds = 15;
  }
  ApplyTemplateVersion(Marathon);
  ApplyTemplateVersion(Mesos);
  // A non-zero Delay overrides RefreshSeconds: a Delay of 10s with RefreshSeconds at its default
  // of 30s gives 10s.
  if (Eureka && Eureka->Delay.Nanoseconds() != 0) {
    log::Warnf("Delay has been deprecated -- please use RefreshSeconds");
    Eureka->RefreshSeconds = Eureka->Delay;
  }
  ApplyTemplateVersion(ECS);
  ApplyTemplateVersion(ConsulCatalog);
  ApplyTemplateVersion(Rancher);
  if (Rancher) {
    // Looks at the provider through its APIConfiguration part, so the assignment below copies just
    // the deprecated API settings and nothing else of the provider.
    const provider::rancher::APIConfiguration& deprecated = *Rancher;
    if (!deprecated.Endpoint.empty() || !deprecated.AccessKey.empty() ||
        !deprecated.SecretKey.empty()) {
      // An API section given in the current form takes precedence over the deprecated fields. The
      // warning is logged in both cases.
      if (!Rancher->API) {
        Rancher->API = deprecated;
      }
      log::Warnf(
          "Deprecated configuration found: rancher.[accesskey|secretkey|endpoint]. Please use "
          "rancher.api.[accesskey|secretkey|endpoint] instead.");
    }
    if (Rancher->Metadata && Rancher->Metadata->Prefix.empty()) {
      Rancher->Metadata->Prefix = "latest";
    }
  }

  // 8-10.
  if (API) {
    // Overwrites whatever the API section held, so the global flag is the single source for
    // debugging.
    API->Debug = Debug;
  }
  // An empty Path becomes "/", "/admin" becomes "/admin/", and "/admin/" stays as it is. This also
  // runs when the web section was ignored in step 2.
  if (Web && !Web->Path.ends_with("/")) {
    Web->Path += "/";
  }
  if (File) {
    // Set even when configFile is empty, replacing any earlier value.
    File->KorvaneFile = configFile;
  }

  // 11. ACME.
  if (ACME) {
    // Done here so that InitACMEProvider can copy the address without looking at it again.
    ACME->CAServer = GetSafeACMECAServer(ACME->CAServer);
    // The three checks rank the challenges: DNS before TLS, TLS before HTTP. With all three set,
    // HTTP goes first, then TLS, and the last check finds nothing left to resolve, so DNS remains.
    if (ACME->DNSChallenge && ACME->HTTPChallenge) {
      log::Warnf(
          "Unable to use DNS challenge and HTTP challenge at the same time. Fallback to DNS "
          "challenge.");
      ACME->HTTPChallenge.reset();
    }
    if (ACME->DNSChallenge && ACME->TLSChallenge) {
      log::Warnf(
          "Unable to use DNS challenge and TLS challenge at the same time. Fallback to DNS "
          "challenge.");
      ACME->TLSChallenge.reset();
    }
    if (ACME->HTTPChallenge && ACME->TLSChallenge) {
      log::Warnf(
          "Unable to use HTTP challenge and TLS challenge at the same time. Fallback to TLS "
          "challenge.");
      ACME->HTTPChallenge.reset();
    }
    // Only warns about names with a trailing dot, main and alternative alike; the names themselves
    // are not changed.
    for (const types::Domain& domain : ACME->Domains) {
      if (domain.Main.ends_with(".")) {
        log::Warnf("FQDN detected, please remove the trailing dot: %s", domain.Main);
      }
      for (const std::string& san : domain.SANs) {
        if (san.ends_with(".")) {
          log::Warnf("FQDN detected, please remove the trailing dot: %s", san);
        }
      }
    }
    // Storage wins when both are set, and then no warning is logged.
    if (!ACME->StorageFile.empty() && ACME->Storage.empty()) {
      log::Warnf("ACME.StorageFile is deprecated, use ACME.Storage instead");
      ACME->Storage = ACME->StorageFile;
    }
    if (!ACME->DNSProvider.empty()) {
      log::Warnf("ACME.DNSProvider is deprecated, use ACME.DNSChallenge instead");
      ACME->DNSChallenge = provider::acme::DNSChallenge{
          .Provider = ACME->DNSProvider, .DelayBeforeCheck = ACME->DelayDontCheckDNS};
    }
    // The flag is still honoured after the warning: it stays set, and InitACMEProvider passes it
    // on.
    if (ACME->OnDemand) {
      log::Warnf("ACME.OnDemand is deprecated");
    }
  }

  // 12. Tracing: the chosen back-end gets its defaults, the other two are dropped. An unknown
  // back-end keeps every section; Setup, which then leaves tracing off, is the one to say so.
  if (Tracing) {
    // These helpers warn only when a section was really there. A configuration that names just its
    // back-end logs nothing, while the defaults, which fill in all three, log two warnings.
    auto dropJaeger = [&] {
      if (Tracing->Jaeger) {
        log::Warnf("Jaeger configuration will be ignored");
        Tracing->Jaeger.reset();
      }
    };
    auto dropZipkin = [&] {
      if (Tracing->Zipkin) {
        log::Warnf("Zipkin configuration will be ignored");
        Tracing->Zipkin.reset();
      }
    };
    auto dropDataDog = [&] {
      if (Tracing->DataDog) {
        log::Warnf("DataDog configuration will be ignored");
        Tracing->DataDog.reset();
      }
    };
    // The comparison is exact, so "Jaeger" with a capital matches no branch and counts as an
    // unknown back-end.
    if (Tracing->Backend == "jaeger") {
      // Defaults are used only for a section that is missing; one that is present is kept whole
      // and not merged with them.
      if (!Tracing->Jaeger) {
        Tracing->Jaeger = tracing::jaeger::Config::Default();
      }
      dropZipkin();
      dropDataDog();
    } else if (Tracing->Backend == "zipkin") {
      if (!Tracing->Zipkin) {
        Tracing->Zipkin = tracing::zipkin::Config::Default();
      }
      dropJaeger();
      dropDataDog();
    } else if (Tracing->Backend == "datadog") {
      if (!Tracing->DataDog) {
        Tracing->DataDog = tracing::datadog::Config::Default();
      }
      dropZipkin();
      dropJaeger();
    }
  }
}

// Meant to run after SetEffectiveConfiguration, since the CA server, storage and challenges are
// copied as they stand. It ends in one of three ways: null when there is nothing to provide, an
// error when storage is missing, or a provider that takes over the section's settings.
base::Result<std::shared_ptr<provider::acme::Provider>> GlobalConfiguration::InitACMEProvider() {
  if (!ACME) {
    return nullptr;
  }
  if (ACME->Storage.empty()) {
    // The section goes away along with the error, so a caller that logs it and carries on runs
    // with ACME off.
    ACME.reset();
    return base::Errorf(
        "unable to initialize ACME provider with no storage location for the certificates");
  }
  // Comes after the storage check, so a cluster without storage still gets the error. Here the
  // section is kept, unlike in the other two cases that start with one.
  if (Cluster) {
    return nullptr;
  }
  // The settings are copied field by field, so the provider does not depend on the section that is
  // removed at the end. A setting added to the ACME section reaches the provider only if it is
  // copied here too.
  auto p = std::make_shared<provider::acme::Provider>();
  p->Email = ACME->Email;
  p->ACMELogging = ACME->ACMELogging;
  p->CAServer = ACME->CAServer;
  p->Storage = ACME->Storage;
  p->EntryPoint = ACME->EntryPoint;
  p->KeyType = ACME->KeyType;
  p->OnHostRule = ACME->OnHostRule;
  p->OnDemand = ACME->OnDemand;
  p->DNSChallenge = ACME->DNSChallenge;
  p->HTTPChallenge = ACME->HTTPChallenge;
  p->TLSChallenge = ACME->TLSChallenge;
  p->Domains = ACME->Domains;
  p->Store = provider::acme::NewLocalStore(ACME->Storage);
  // Both this call and the store above read the storage location from the section, so they must
  // come before the reset.
  acme::ConvertToNewFormat(ACME->Storage);
  // From here on CheckACMEEntryPoint sees no ACME section and reports success, whatever the entry
  // point was.
  ACME.reset();
  return p;
}

// Leaves the decision to CheckACMEEntryPoint, which returns a status and so can be called without
// risk of ending the process.
void GlobalConfiguration::ValidateConfiguration() const {
  if (auto status = CheckACMEEntryPoint(); !status) {
    // The message goes through "%s" because it contains an entry point name from the
    // configuration, and a percent sign in it must not be read as a format verb.
    log::Fatalf("%s", status.error().Message());
  }
}

// Without an ACME section there is nothing to check and the result is success. Otherwise the entry
// point must be in the map and must have TLS, checked in that order so that each failure gets its
// own message.
base::Status GlobalConfiguration::CheckACMEEntryPoint() const {
  if (!ACME) {
    return base::Ok();
  }
  auto it = EntryPoints.find(ACME->EntryPoint);
  if (it == EntryPoints.end()) {
    return base::Errorf("Unknown entrypoint %q for ACME configuration", ACME->EntryPoint);
  }
  // A name with no entry point behind it is reported as lacking TLS. That test has to come first,
  // as the second one reads through the optional.
  if (!it->second || !it->second->TLS) {
    return base::Errorf("Entrypoint %q has no TLS configuration for ACME configuration",
                        ACME->EntryPoint);
  }
  return base::Ok();
}

// The descriptors of the records declared in configuration.h, built here once.
REFLECT_DEFINE(LifeCycle, "configuration.LifeCycle",
               REFLECT_FIELD(RequestAcceptGraceTimeout)
                   .Description("Duration to keep accepting requests before Korvane initiates the "
                                "graceful shutdown procedure"),
               REFLECT_FIELD(GraceTimeOut)
                   .Description("Duration to give active requests a chance to finish before Korvane "
                                "stops"))

REFLECT_DEFINE(RespondingTimeouts, "configuration.RespondingTimeouts",
               REFLECT_FIELD(ReadTimeout)
                   .Description("ReadTimeout is the maximum duration for reading the entire request, "
                                "including the body. If zero, no timeout is set")
                   .Export(),
               REFLECT_FIELD(WriteTimeout)
                   .Description("WriteTimeout is the maximum duration before timing out writes of the "
                                "response. If zero, no timeout is set")
                   .Export(),
               REFLECT_FIELD(IdleTimeout)
                   .Description("IdleTimeout is the maximum amount duration an idle (keep-alive) "
                                "connection will remain idle before closing itself. Defaults to 180 "
                                "seconds. If zero, no timeout is set")
                   .Export())

REFLECT_DEFINE(ForwardingTimeouts, "configuration.ForwardingTimeouts",
               REFLECT_FIELD(DialTimeout)
                   .Description("The amount of time to wait until a connection to a backend server can "
                                "be established. Defaults to 30 seconds. If zero, no timeout exists")
                   .Export(),
               REFLECT_FIELD(ResponseHeaderTimeout)
                   .Description("The amount of time to wait for a server's response headers after "
                                "fully writing the request (including its body, if any). If zero, no "
                                "timeout exists")
                   .Export())

REFLECT_DEFINE(
           HealthCheckConfig, "configuration.HealthCheckConfig",
           REFLECT_FIELD(Interval).Description("Default periodicity of enabled health checks").Export())

REFLECT_DEFINE(HostResolverConfig, "configuration.HostResolverConfig",
               REFLECT_FIELD(CnameFlattening)
                   .Description("A flag to enable/disable CNAME flattening")
                   .Export(),
               REFLECT_FIELD(ResolvConfig).Description("resolv.conf used for DNS resolving").Export(),
               REFLECT_FIELD(ResolvDepth)
                   .Description("The maximal depth of DNS recursive resolving")
                   .Export())

REFLECT_DEFINE(Retry, "configuration.Retry",
               REFLECT_FIELD(Attempts).Description("Number of attempts").Export())

REFLECT_DEFINE(
           WebCompatibility, "configuration.WebCompatibility",
           REFLECT_FIELD(Address).Description("(Deprecated) Web administration port").Export(),
           REFLECT_FIELD(CertFile).Description("(Deprecated) SSL certificate").Export(),
           REFLECT_FIELD(KeyFile).Description("(Deprecated) SSL certificate").Export(),
           REFLECT_FIELD(ReadOnly).Description("(Deprecated) Enable read only API").Export(),
           REFLECT_FIELD(Statistics).Description("(Deprecated) Enable more detailed statistics").Export(),
           REFLECT_FIELD(Metrics).Description("(Deprecated) Enable a metrics exporter").Export(),
           REFLECT_FIELD(Path).Description("(Deprecated) Root path for dashboard and API").Export(),
           REFLECT_FIELD(Auth).Export(), REFLECT_FIELD(Debug).Export())

}  // namespace korvane::configuration
