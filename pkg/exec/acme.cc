/*
 * Turns the secrets and payloads that tasks carry into entries of the node's certificate and
 * challenge stores. The Start methods build the whole replacement in a local value and hand it
 * over in one call, so a failure before that call leaves the store as it was. A bad secret is
 * treated in two ways: getCertificates gives up the whole set, while the TLS-ALPN Start skips that
 * secret and goes on. Read failures are logged and Start still returns Ok. Start has to run before
 * Wait, which looks at the flag that Start sets first.
 */
#include "pkg/exec/acme.h"

#include "korvane/log/log.h"
#include "pkg/api/core/quorvessa.h"
#include "platform/base/fmt.h"
#include "platform/reflect/json.h"

namespace quorvessa::exec {

namespace log = korvane::log;

base::Result<std::vector<provider::acme::Certificate>> getCertificates(
    const qvorch::exec::SecretGetter& secrets, const References& references) {
  std::vector<provider::acme::Certificate> out;
  if (references.empty()) {
    log::Debug("No ACME certificate provided, keeping the old certificates");
    return out;
  }
  for (const v1::ResourceReference& ref : references) {
    if (ref.type() != v1::ResourceReference::SECRET) {
      continue;
    }
    auto secret = secrets.Get(ref.id());
    if (!secret) {
      return base::Errorf("unable to get ACME certificate data with id %s: %v", ref.id(),
                          secret.error());
    }
    // Null is tested first because spec() is read through the pointer. Certificates already in out
    // are dropped: with the references a and gone, a has been decoded when gone turns up null, and
    // the caller still gets an empty list.
    if (*secret == nullptr || (*secret)->spec().data().empty()) {
      log::Debugf("ACME certificate with id %s is missing, keeping the old certificates", ref.id());
      return std::vector<provider::acme::Certificate>();
    }
    // Declared inside the loop, so no member can carry over from the previous secret.
    provider::acme::Certificate cert;
    if (auto st = reflect::UnmarshalJSON((*secret)->spec().data(), cert); !st) {
      return base::Errorf("unable to unmarshal ACME certificate with id %s: %s", ref.id(),
                          core::WithoutPayload(st.error()));
    }
    out.push_back(std::move(cert));
  }
  return out;
}

base::Status installCertificates(const qvorch::exec::SecretGetter& secrets,
                                 const References& references, provider::ClusterStore& store) {
  auto certs = getCertificates(secrets, references);
  if (!certs) {
    return certs.error();
  }
  // Empty stands for no references, no secret among them, or a set voided by a missing secret.
  // SetCertificates replaces the list, so calling it here with nothing would wipe the installed
  // certificates.
  if (!certs->empty()) {
    reflect::List<std::optional<provider::acme::Certificate>> list;
    for (auto& c : *certs) {
      list.push_back(std::move(c));
    }
    store.SetCertificates(std::move(list));
  }
  return base::Ok();
}

namespace {

// Blocks until the context ends; `what` is the error without a Start before.
base::Status waitStarted(const std::atomic<bool>& init, const base::Context& ctx,
                         std::string_view what) {
  // Tested once, before blocking: without a Start the caller gets the error at once instead of
  // waiting for the context to end.
  if (!init) {
    return base::NewError(std::string(what));
  }
  ctx.Wait();
  return base::Ok();
}

}  // namespace

base::Status ACMEController::Start(const base::Context&) {
  // Set before the early return, so Wait holds the task until its context ends even if nothing was
  // installed.
  init_ = true;
  if (!store) {
    log::Error("Missing ACME store, won't update ACME certificates");
    return base::Ok();
  }
  if (auto st = installCertificates(secretGetter, task.spec().resources(), *store); !st) {
    log::Errorf("Unable to set ACME certificates: %v", st.error());
  }
  return base::Ok();
}

base::Status ACMEController::Wait(const base::Context& ctx) {
  return waitStarted(init_, ctx, "ACME manager is not initialized");
}

base::Status HTTPChallengeController::Start(const base::Context&) {
  init_ = true;
  // No payload and an empty table are different: the first keeps the current tokens, while the
  // payload {} decodes to an empty map and clears them.
  if (!task.spec().runtime().has_payload()) {
    log::Error("HTTP challenge task without payload, keeping the current tokens");
    return base::Ok();
  }
  reflect::Map<reflect::Map<reflect::Bytes>> tokens;
  if (auto st = reflect::UnmarshalJSON(task.spec().runtime().payload().value(), tokens); !st) {
    log::Errorf("Unable to unmarshal HTTP tokens: %v", st.error());
    return base::Ok();
  }
  store->SetAllHTTPChallengeTokens(std::move(tokens));
  return base::Ok();
}

base::Status HTTPChallengeController::Wait(const base::Context& ctx) {
  return waitStarted(init_, ctx, "HTTP challenge is not initialized");
}

base::Status TLSALPNChallengeController::Start(const base::Context&) {
  init_ = true;
  log::Debug("TLS ALPN Certificates received");
  reflect::Map<std::optional<provider::acme::Certificate>> domains;
  for (const v1::ResourceReference& ref : task.spec().resources()) {
    if (ref.type() != v1::ResourceReference::SECRET) {
      log::Errorf("Unable to process resource with id %s: type %q not supported.", ref.id(),
                  v1::ResourceReference::Type_Name(ref.type()));
      continue;
    }
    auto secret = secretGetter.Get(ref.id());
    if (!secret || *secret == nullptr) {
      log::Errorf("Unable to process TLS-ALPN certificate with id %s: %v.", ref.id(),
                  secret ? base::NewError("secret not found") : secret.error());
      continue;
    }
    provider::acme::Certificate cert;
    if (auto st = reflect::UnmarshalJSON((*secret)->spec().data(), cert); !st) {
      log::Errorf("Unable to unmarshal TLS-ALPN certificate with id %s: %s", ref.id(),
                  core::WithoutPayload(st.error()));
      continue;
    }
    const auto& labels = (*secret)->spec().annotations().labels();
    auto domain = labels.find(std::string(core::kTLSALPNChallengeDomainLabel));
    // The label is the key of the table, so a certificate without one has nowhere to go and is
    // skipped without a log line.
    if (domain == labels.end() || domain->second.empty()) {
      continue;
    }
    domains[domain->second] = std::move(cert);
  }
  // Runs even if no secret could be used; the empty map then clears the table.
  store->SetAllTLSALPNChallenge(std::move(domains));
  return base::Ok();
}

base::Status TLSALPNChallengeController::Wait(const base::Context& ctx) {
  return waitStarted(init_, ctx, "TLS-ALPN challenge manager is not initialized");
}

}  // namespace quorvessa::exec
