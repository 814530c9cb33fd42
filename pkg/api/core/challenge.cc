// The services that carry ACME data across the cluster: the pending HTTP-01 key authorisations
// and TLS-ALPN-01 certificates to the data nodes, the current account's certificates to the
// control nodes; and the wait for a service's roll-out.
#include "korvane/log/log.h"
#include "korvane/provider/acme/provider.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/service/service.h"
#include "platform/base/fmt.h"
#include "platform/base/timer.h"
#include "platform/reflect/json.h"

namespace quorvessa::core {

namespace {

namespace log = korvane::log;
using service::NewSpec;

// Publishes ACME data as global services whose spec carries the data, either in the payload or
// through resource references. Each publishing method looks its service up by name, builds a
// complete spec and hands both to publish(), which creates or updates. The two challenge methods
// first consult the acmeChallengesEnabled map, guarded by lock, and do nothing while their kind is
// off; the account certificates have no such switch. Where references carry the data, the payload
// is just this constant. WaitForServiceUpdate stands apart: it polls one service by name until its
// roll-out ends, fails or times out.
constexpr std::string_view kFakePayload = "fake payload";

// Builds a placement with a single constraint: Role("worker") gives "node.role==worker".
v1::Placement Role(const char* role) {
  v1::Placement p;
  p.add_constraints(std::string("node.role==") + role);
  return p;
}

// The two challenge services: every data node, on any exit again, all tasks replaced at once.
v1::ServiceSpec challengeSpec(std::string_view name, std::string_view label, std::string kind,
                              std::string payload, std::vector<v1::ResourceReference> refs) {
  // The empty UpdateConfig is passed on purpose: its zero parallelism and zero delay are what
  // replace all tasks at once. The account certificate service below passes none and keeps what
  // NewSpec gives it.
  return NewSpec(service::WithAnnotationLabels({{"service-name", std::string(label)}}),
                 service::WithAnnotationName(std::string(name)),
                 service::WithKindAndPayload(std::move(kind), std::move(payload)),
                 service::WithPlacement(Role("worker")),
                 service::WithRestartCondition(v1::RestartPolicy::ANY),
                 service::WithResourceReferences(std::move(refs)),
                 service::WithUpdateConfig(v1::UpdateConfig()));
}

// Keeps the order of the IDs and marks each as a SECRET; an empty list gives a spec without
// references.
std::vector<v1::ResourceReference> secretReferences(const std::vector<std::string>& ids) {
  std::vector<v1::ResourceReference> refs;
  for (const auto& id : ids) {
    v1::ResourceReference r;
    r.set_id(id);
    r.set_type(v1::ResourceReference::SECRET);
    refs.push_back(std::move(r));
  }
  return refs;
}

// Creates the global service when `found` names none, else updates it at the version read.
base::Status publish(ClusterClient& client, const ServiceIDAndVersion& found, v1::ServiceSpec spec,
                     std::string_view createFailed, std::string_view updateFailed) {
  // Either half missing means there is nothing to update. This test also guarantees that Version
  // holds a value where it is dereferenced below.
  if (found.ID.empty() || !found.Version) {
    if (auto id = client.createGlobalService(std::move(spec)); !id) {
      return base::Errorf("%s: %v", createFailed, id.error());
    }
    return base::Ok();
  }
  // The spec replaces the service's as a whole, so callers pass a complete one, not a difference.
  // The version belongs to the lookup that found the ID; the two must come from the same read.
  if (auto id = client.updateGlobalService(found.ID, std::move(spec), *found.Version); !id) {
    return base::Errorf("%s: %v", updateFailed, id.error());
  }
  return base::Ok();
}

// Text for the log line and the error of WaitForServiceUpdate; a value the switch does not list
// reads "unknown" instead of failing.
std::string_view stateName(v1::UpdateStatus::State s) {
  switch (s) {
    case v1::UpdateStatus::UPDATING:
      return "updating";
    case v1::UpdateStatus::PAUSED:
      return "paused";
    case v1::UpdateStatus::COMPLETED:
      return "completed";
    case v1::UpdateStatus::ROLLBACK_STARTED:
      return "rollback-started";
    case v1::UpdateStatus::ROLLBACK_PAUSED:
      return "rollback-paused";
    case v1::UpdateStatus::ROLLBACK_COMPLETED:
      return "rollback-completed";
    default:
      return "unknown";
  }
}

}  // namespace

void Quorvessa::EnableACMEChallenge(std::string_view kind) {
  // Writing takes the lock exclusively because operator[] may insert a new entry.
  std::unique_lock l(lock);
  acmeChallengesEnabled[std::string(kind)] = true;
}

void Quorvessa::DisableACMEChallenge(std::string_view kind) {
  std::unique_lock l(lock);
  acmeChallengesEnabled[std::string(kind)] = false;
}

// Uses find, not operator[], so that it changes nothing and a shared lock is enough. A kind that
// was never enabled reads the same as one that was disabled.
bool Quorvessa::isACMEChallengeEnabled(std::string_view kind) const {
  std::shared_lock l(lock);
  auto it = acmeChallengesEnabled.find(std::string(kind));
  return it != acmeChallengesEnabled.end() && it->second;
}

// Does nothing and succeeds while the HTTP challenge is off. Otherwise the whole token table is
// sent each time, so a token absent from the argument is absent from the new payload too.
base::Status Quorvessa::CreateOrUpdateHTTPChallengeService(const HTTPChallengeTokens& tokens) {
  if (!isACMEChallengeEnabled(kHTTPChallenge)) {
    log::Debug("Unable to initialize HTTP challenge manager: HTTP challenge not enabled");
    return base::Ok();
  }
  // An empty table is "{}", never "null": the data nodes then empty theirs.
  std::string payload = "{}";
  if (!tokens.empty()) {
    auto json = reflect::MarshalJSON(tokens);
    if (!json) {
      return base::Errorf("unable to marshal challenges %v: %v", tokens, json.error());
    }
    payload = std::move(*json);
  }
  // Looked up only after the payload is ready, so a marshalling failure leaves the cluster
  // untouched.
  auto found = client->getServiceIDAndVersion(std::string(kHTTPChallengeServiceName));
  if (!found) {
    return base::Errorf("unable to get challenge service: %v", found.error());
  }
  // The reference list is empty because the tokens travel in the payload itself, unlike the
  // TLS-ALPN certificates.
  return publish(*client, *found,
                 challengeSpec(kHTTPChallengeServiceName, "HTTP Challenge",
                               "quorvessa-http-challenge-task", std::move(payload), {}),
                 "unable to create challenge service", "unable to update challenge service");
}

// Replaces the stored challenge certificates and returns the IDs of the new secrets, one per
// domain. An error part way leaves the secrets created so far in the cluster, under the name and
// label that the next call's removal looks for.
base::Result<std::vector<std::string>> Quorvessa::processTLSALPN(
    const TLSALPNChallenges& challenges) {
  const Labels kind = {{"name", std::string(kTLSALPNChallenge)}};
  // A failed removal is only logged: the service will reference just the IDs created below, so a
  // leftover secret is not handed to the new tasks.
  if (auto st = client->removeSecrets(std::string(kTLSALPNChallengeSecretName), kind); !st) {
    log::Warnf("Unable to remove current TLS-ALPN certificates: %v", st.error());
  }
  std::vector<std::string> ids;
  for (const auto& [domain, cert] : challenges) {
    auto json = reflect::MarshalJSON(cert);
    if (!json) {
      return base::Errorf("unable to encode secret: %v", json.error());
    }
    // Starts from the common label, so that the removal above can find the secret on the next
    // call, and adds the domain to tell it from the others, which share its name.
    Labels labels = kind;
    labels[std::string(kTLSALPNChallengeDomainLabel)] = domain;
    auto id =
        client->createSecret(std::string(kTLSALPNChallengeSecretName), labels, std::move(*json));
    if (!id) {
      return base::Errorf("unable to add TLS-ALPN challenge certificate: %v", id.error());
    }
    // An empty ID would become a reference to nothing in secretReferences, so it is dropped.
    if (!id->empty()) {
      ids.push_back(std::move(*id));
    }
  }
  return ids;
}

base::Status Quorvessa::CreateOrUpdateTLSALPNChallengeService(const TLSALPNChallenges& challenges) {
  if (!isACMEChallengeEnabled(kTLSALPNChallenge)) {
    log::Debug("Unable to initialize TLS ALPN challenge manager: TLS ALPN challenge not enabled");
    return base::Ok();
  }
  // The secrets must exist before the spec is built, because the spec names them by ID. Two
  // domains give two secrets and two references; no domains give a service with no references.
  auto ids = processTLSALPN(challenges);
  if (!ids) {
    return base::Errorf("unable to process TLS ALPN: %v", ids.error());
  }
  auto found = client->getServiceIDAndVersion(std::string(kTLSALPNChallengeServiceName));
  if (!found) {
    return base::Errorf("unable to get TLS ALPN challenge service: %v", found.error());
  }
  return publish(*client, *found,
                 challengeSpec(kTLSALPNChallengeServiceName, "TLS ALPN",
                               "quorvessa-acme-tls-alpn-challenge-task", std::string(kFakePayload),
                               secretReferences(*ids)),
                 "unable to create TLS ALPN challenge service",
                 "unable to update TLS ALPN challenge service");
}

// The caller brings the references ready made, with their type set. The tasks run on managers,
// where the challenge services run on workers. A failure here leaves the service as it was, hence
// "keeping current" in the messages.
base::Status Quorvessa::PropagateACMECertificates(std::vector<v1::ResourceReference> references) {
  auto found = client->getServiceIDAndVersion(std::string(kACMECertificatesServiceName));
  if (!found) {
    return base::Errorf(
        "unable to get the ACME certificate manager, keeping current ACME certificates: %v",
        found.error());
  }
  auto spec = NewSpec(
      service::WithAnnotationLabels({{"service-name", "ACME Certificates"}}),
      service::WithAnnotationName(std::string(kACMECertificatesServiceName)),
      service::WithKindAndPayload("quorvessa-acme-certificates-task", std::string(kFakePayload)),
      service::WithPlacement(Role("manager")),
      service::WithRestartCondition(v1::RestartPolicy::ANY),
      service::WithResourceReferences(std::move(references)));
  return publish(*client, *found, std::move(spec),
                 "unable to create the service which manages ACME certificates, keeping current "
                 "ACME certificates",
                 "unable to update the service which manages ACME certificates, keeping current "
                 "ACME certificates");
}

base::Status Quorvessa::RemoveACMEAccountServices() {
  std::vector<std::string> failures;
  // Goes on past a failure and reports all of them together, so one service that cannot be removed
  // does not keep a later name in the list from being tried.
  for (std::string_view name : {kACMECertificatesServiceName}) {
    if (auto st = removeService(std::string(name)); !st) {
      failures.push_back(st.error().Message());
    }
  }
  if (!failures.empty()) {
    return base::Errorf("unable to remove ACME services: %v", failures);
  }
  return base::Ok();
}

base::Status Quorvessa::WaitForServiceUpdate(const std::string& name, base::Duration timeout) {
  auto deadline = base::After(timeout);
  base::Ticker ticker(std::chrono::seconds(1));
  while (true) {
    bool expired = false;
    // Blocks until the deadline or the next one-second tick, so the first lookup comes about a
    // second after the call. A timeout of 500 ms therefore expires before the service has been
    // read once.
    base::Select()
        .Recv(deadline, [&](auto) { expired = true; })
        .Recv(ticker.C(), [](auto) {})
        .Wait();
    if (expired) {
      return base::Errorf("service update waiting is canceled: %v", base::ErrDeadlineExceeded);
    }
    // The deadline is checked only between lookups; one that is under way is not cut short by it.
    auto svc = client->getService(name);
    if (!svc) {
      return base::Errorf("unable to get service %q :%v", name, svc.error());
    }
    // A service that does not exist and one without an update status both count as done, so
    // success here does not prove that the service exists.
    if (!*svc || !(*svc)->has_update_status()) {
      log::Debugf("Service %q is not updating, returning", name);
      return base::Ok();
    }
    auto state = (*svc)->update_status().state();
    if (state == v1::UpdateStatus::UPDATING) {
      log::Debugf("Service %q update is in progress, waiting...", name);
      continue;
    }
    if (state == v1::UpdateStatus::COMPLETED) {
      log::Debugf("Service %q is ready", name);
      return base::Ok();
    }
    // What is left is paused, any rollback state or an unknown one. A completed rollback is an
    // error too, because the new spec is then not the one running.
    log::Errorf("Service %q reported an unexpected status: %s", name, stateName(state));
    return base::Errorf("unexpected update status %q for service %q", stateName(state), name);
  }
}

}  // namespace quorvessa::core
