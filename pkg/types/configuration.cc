/*
 * Makes a complete configuration out of the engine's static one, replaces file references in it by
 * the contents of the files, and defines the reflection descriptors of the configuration records.
 * A configuration consists of a server half and a provider half, and the default entry points,
 * entry points and ACME settings are copied into both, under names of their own in the provider
 * half. Loading file contents works in place on the server half only. The descriptors take most of
 * their field descriptions from the engine's own, looked up by field name.
 */
#include "pkg/types/configuration.h"

#include "platform/base/fmt.h"
#include "platform/base/panic.h"

namespace quorvessa::types {
namespace {

// Replaces each item by its contents. On failure the list is left empty.
base::Status readAll(korvane::tls::FilesOrContents& list) {
  // Collected separately, so the list being walked is not changed until every item has been read.
  korvane::tls::FilesOrContents contents;
  for (const auto& item : list) {
    auto content = item.Read();
    if (!content) {
      // This assignment destroys the items the loop is walking over, so the function has to return
      // right after it. The error message is still available because it belongs to `content`, not
      // to `item`.
      list = korvane::tls::FilesOrContents();
      return base::Errorf("unable to read content: %v", content.error());
    }
    contents.push_back(korvane::tls::FileOrContent(std::move(*content)));
  }
  list = std::move(contents);
  return base::Ok();
}

// Returns a new certificate holding both contents and leaves the one passed in as it was, so a
// caller can decide what a failure does to its own copy. The certificate file is read before the
// key, so if both are unreadable the error names the certificate.
base::Result<korvane::tls::Certificate> readCertificate(const korvane::tls::Certificate& cert) {
  auto certContent = cert.CertFile.Read();
  if (!certContent) {
    return base::Errorf("unable to get content of cert file: %v", certContent.error());
  }
  auto keyContent = cert.KeyFile.Read();
  if (!keyContent) {
    return base::Errorf("unable to get content of key file: %v", keyContent.error());
  }
  return korvane::tls::Certificate{korvane::tls::FileOrContent(std::move(*certContent)),
                                   korvane::tls::FileOrContent(std::move(*keyContent))};
}

// Loads the client CAs, then the certificates, then the default certificate, and stops at the
// first failure. What was loaded before that point stays loaded: if a certificate cannot be read,
// the client CA lists already hold contents.
base::Status loadEntryPoint(const std::string& name, korvane::tls::TLS& tls) {
  // An entry point can name client CAs in two places, and both lists are replaced by their
  // contents.
  for (auto* list : {&tls.ClientCAFiles, &tls.ClientCA.Files}) {
    if (auto st = readAll(*list); !st) {
      return base::Errorf("unable to load client CAs files: %v", st.error());
    }
  }
  // As in readAll, the loaded certificates are gathered aside and put in place only when all of
  // them could be read.
  korvane::tls::Certificates certificates;
  for (const auto& cert : tls.Certificates) {
    auto loaded = readCertificate(cert);
    if (!loaded) {
      // One unreadable certificate empties the whole list, including those that loaded well. The
      // entry point is thus never left with a mixture of paths and contents in this list.
      tls.Certificates = korvane::tls::Certificates();
      return base::Errorf("unable to load certificate content for entry point %q: %v", name,
                          loaded.error());
    }
    certificates.push_back(std::move(*loaded));
  }
  tls.Certificates = std::move(certificates);
  // The default certificate is optional. If reading it fails, it keeps its former value, unlike
  // the lists above, which are emptied.
  if (tls.DefaultCertificate) {
    auto loaded = readCertificate(*tls.DefaultCertificate);
    if (!loaded) {
      return base::Errorf("unable to load default certificate content for entrypoint %q: %v", name,
                          loaded.error());
    }
    tls.DefaultCertificate = std::move(*loaded);
  }
  return base::Ok();
}

}  // namespace

// Takes the description, the short name and the exported flag from the engine's field of the same
// name, so that an option shared with the engine is described in one place. The rest of the
// descriptor, its own name included, is left as it was. A field named differently here passes the
// engine's name: DefaultEntryPointsConfig is looked up as "DefaultEntryPoints".
reflect::FieldInfo EngineTags(reflect::FieldInfo field, std::string_view engineName) {
  // An empty name means that the field is called the same in the engine.
  if (engineName.empty()) {
    engineName = field.name;
  }
  for (const auto& engine : reflect::TypeOf<kconf::GlobalConfiguration>().fields) {
    if (engine.name == engineName) {
      field.description = engine.description;
      field.shortName = engine.shortName;
      field.exported = engine.exported;
      return field;
    }
  }
  // A name the engine does not know is a mistake in the program, not in a configuration. Throwing
  // makes it show when the descriptor is built, where otherwise an option would be left without
  // its description. Renaming a field here therefore requires the engine's name as second
  // argument.
  throw base::Panic("types: the engine's static configuration has no field " +
                    std::string(engineName));
}

// Copies the engine's settings field by field, so a setting added to the engine reaches this
// configuration only when a line for it is added here.
QuorvessaConfiguration DefaultQuorvessaConfiguration(const kconf::GlobalConfiguration& global) {
  QuorvessaConfiguration c;
  // A reference to the base part, not a copy, so the assignments below change `c` itself. Naming
  // the half also makes clear which of the two a field belongs to.
  ServerConfiguration& s = c;
  s.LifeCycle = global.LifeCycle;
  s.GraceTimeOut = global.GraceTimeOut;
  s.AccessLog = global.AccessLog;
  s.KorvaneLog = global.KorvaneLog;
  s.Tracing = global.Tracing;
  s.EntryPoints = global.EntryPoints;
  s.Cluster = global.Cluster;
  s.Constraints = global.Constraints;
  s.ACME = global.ACME;
  s.DefaultEntryPoints = global.DefaultEntryPoints;
  s.IdleTimeout = global.IdleTimeout;
  s.RootCAs = global.RootCAs;
  s.Retry = global.Retry;
  s.HealthCheck = global.HealthCheck;
  s.RespondingTimeouts = global.RespondingTimeouts;
  s.ForwardingTimeouts = global.ForwardingTimeouts;
  s.Web = global.Web;
  s.Metrics = global.Metrics;
  s.HostResolver = global.HostResolver;
  s.MaxIdleConnsPerHost = global.MaxIdleConnsPerHost;
  s.InsecureSkipVerify = global.InsecureSkipVerify;
  s.AllowMinWeightZero = global.AllowMinWeightZero;
  s.Debug = global.Debug;
  s.CheckNewVersion = global.CheckNewVersion;
  s.SendAnonymousUsage = global.SendAnonymousUsage;
  s.AccessLogsFile = global.AccessLogsFile;
  s.LogLevel = global.LogLevel;
  s.KorvaneLogsFile = global.KorvaneLogsFile;

  ProviderConfiguration& p = c;
  // These three repeat values already given to the server half. Both halves have to be filled,
  // since code that is handed only the provider half cannot see the other one.
  p.DefaultEntryPointsConfig = global.DefaultEntryPoints;
  p.EntryPointsConfig = global.EntryPoints;
  p.ACMEConfig = global.ACME;
  p.ProvidersThrottleDuration = global.ProvidersThrottleDuration;
  // The engine's Docker provider is only the base part of the type used here, so it cannot be
  // assigned directly. The base is copied into a new DockerConfiguration, whose UCPBundlePath
  // keeps its default. Without a Docker provider in the engine's settings, the field stays unset.
  if (global.Docker) {
    DockerConfiguration docker;
    static_cast<kprov::docker::Provider&>(docker) = *global.Docker;
    p.Docker = std::move(docker);
  }
  p.Marathon = global.Marathon;
  p.Consul = global.Consul;
  p.ConsulCatalog = global.ConsulCatalog;
  p.Etcd = global.Etcd;
  p.Zookeeper = global.Zookeeper;
  p.Boltdb = global.Boltdb;
  p.Kubernetes = global.Kubernetes;
  p.Mesos = global.Mesos;
  p.Eureka = global.Eureka;
  p.ECS = global.ECS;
  p.Rancher = global.Rancher;
  p.DynamoDB = global.DynamoDB;
  p.ServiceFabric = global.ServiceFabric;
  p.Rest = global.Rest;
  return c;
}

// Changes the configuration in place and returns at the first failure without undoing earlier
// work. After an error the root CAs and some entry points may already hold contents while later
// entry points still name files, so the configuration should then be dropped or loaded afresh.
base::Status LoadFilesContent(QuorvessaConfiguration& configuration) {
  if (auto st = readAll(configuration.RootCAs); !st) {
    return base::Errorf("unable to load RootCAs: %v", st.error());
  }
  // The qualified name selects the server half's entry points; the copy under EntryPointsConfig in
  // the provider half is not visited.
  for (auto& [name, entryPoint] : configuration.ServerConfiguration::EntryPoints) {
    // An entry point may be null or have no TLS settings, and then there is no file to read. The
    // check must come before the dereference below.
    if (!entryPoint || !entryPoint->TLS) {
      continue;
    }
    if (auto st = loadEntryPoint(name, *entryPoint->TLS); !st) {
      return st;
    }
  }
  return base::Ok();
}

// The descriptors of the records declared in configuration.h, built here once.
REFLECT_DEFINE(ServerConfiguration, "types.ServerConfiguration",
               EngineTags(REFLECT_FIELD(LifeCycle)), EngineTags(REFLECT_FIELD(GraceTimeOut)),
               EngineTags(REFLECT_FIELD(AccessLog)), EngineTags(REFLECT_FIELD(KorvaneLog)),
               EngineTags(REFLECT_FIELD(Tracing)), EngineTags(REFLECT_FIELD(EntryPoints)),
               EngineTags(REFLECT_FIELD(Cluster)), EngineTags(REFLECT_FIELD(Constraints)),
               EngineTags(REFLECT_FIELD(ACME)), EngineTags(REFLECT_FIELD(DefaultEntryPoints)),
               EngineTags(REFLECT_FIELD(IdleTimeout)), EngineTags(REFLECT_FIELD(RootCAs)),
               EngineTags(REFLECT_FIELD(Retry)), EngineTags(REFLECT_FIELD(HealthCheck)),
               EngineTags(REFLECT_FIELD(RespondingTimeouts)),
               EngineTags(REFLECT_FIELD(ForwardingTimeouts)), EngineTags(REFLECT_FIELD(Web)),
               EngineTags(REFLECT_FIELD(Metrics)), EngineTags(REFLECT_FIELD(HostResolver)),
               EngineTags(REFLECT_FIELD(MaxIdleConnsPerHost)),
               EngineTags(REFLECT_FIELD(InsecureSkipVerify)),
               EngineTags(REFLECT_FIELD(AllowMinWeightZero)), EngineTags(REFLECT_FIELD(Debug)),
               EngineTags(REFLECT_FIELD(CheckNewVersion)),
               EngineTags(REFLECT_FIELD(SendAnonymousUsage)),
               EngineTags(REFLECT_FIELD(AccessLogsFile)), EngineTags(REFLECT_FIELD(LogLevel)),
               EngineTags(REFLECT_FIELD(KorvaneLogsFile))
                   .Description("(Deprecated) Korvane logs file. Overrides stdout"))

REFLECT_DEFINE(DockerConfiguration, "types.DockerConfiguration",
               REFLECT_EMBED(kprov::docker::Provider).Squash().Export(),
               REFLECT_FIELD(UCPBundlePath)
                   .Description("Path to a UCP bundle for use within Docker EE")
                   .Long("ucpbundle")
                   .Export())

REFLECT_DEFINE(ProviderConfiguration, "types.ProviderConfiguration",
               EngineTags(REFLECT_FIELD(DefaultEntryPointsConfig), "DefaultEntryPoints")
                   .Json("DefaultEntryPoints"),
               REFLECT_FIELD(EntryPointsConfig)
                   .Json("EntryPoints")
                   .Description("Entrypoints definition")
                   .Export(),
               REFLECT_FIELD(ACMEConfig).Json("ACME"),
               EngineTags(REFLECT_FIELD(ProvidersThrottleDuration)),
               EngineTags(REFLECT_FIELD(Docker)), EngineTags(REFLECT_FIELD(Marathon)),
               EngineTags(REFLECT_FIELD(Consul)), EngineTags(REFLECT_FIELD(ConsulCatalog)),
               EngineTags(REFLECT_FIELD(Etcd)), EngineTags(REFLECT_FIELD(Zookeeper)),
               EngineTags(REFLECT_FIELD(Boltdb)), EngineTags(REFLECT_FIELD(Kubernetes)),
               EngineTags(REFLECT_FIELD(Mesos)), EngineTags(REFLECT_FIELD(Eureka)),
               EngineTags(REFLECT_FIELD(ECS)), EngineTags(REFLECT_FIELD(Rancher)),
               EngineTags(REFLECT_FIELD(DynamoDB)), EngineTags(REFLECT_FIELD(ServiceFabric)),
               EngineTags(REFLECT_FIELD(Rest)))

REFLECT_DEFINE(QuorvessaConfiguration, "types.QuorvessaConfiguration",
               REFLECT_EMBED(ServerConfiguration).Squash().Export(),
               REFLECT_EMBED(ProviderConfiguration).Squash().Export())

REFLECT_DEFINE(
    BootstrapMetricsConfiguration, "types.BootstrapMetricsConfiguration",
    REFLECT_FIELD(Address).Description("Address on which the data-nodes expose the metrics"))

REFLECT_DEFINE(BootstrapAPIConfiguration, "types.BootstrapAPIConfiguration",
               REFLECT_FIELD(Address).Description("Address on which the API listens"),
               REFLECT_FIELD(Metrics).Description("Enable metrics"))

REFLECT_DEFINE(LabelPair, "io_prometheus_client.LabelPair",
               REFLECT_FIELD(Name).Json("name").OmitEmpty(),
               REFLECT_FIELD(Value).Json("value").OmitEmpty())

REFLECT_DEFINE(CollectedMetric, "types.CollectedMetric",
               REFLECT_FIELD(FamilyName).Json("FamilyName"), REFLECT_FIELD(Labels).Json("Labels"),
               REFLECT_FIELD(Count).Json("Count"), REFLECT_FIELD(Sum).Json("Sum"),
               REFLECT_FIELD(Avg).Json("Avg"))

}  // namespace quorvessa::types
