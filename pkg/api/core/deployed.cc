// The stored copy of the deployed configuration: one cluster secret, replaced by every deploy.
#include "korvane/anonymize/anonymize.h"
#include "korvane/log/log.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/types/configuration.h"
#include "platform/base/clock.h"
#include "platform/base/fmt.h"
#include "platform/reflect/json.h"

namespace quorvessa::core {

namespace log = korvane::log;

// Marshals first, so a configuration that can't be written as JSON leaves the stored one
// untouched. The structure is passed along with its JSON because saveAsSecret gives the JSON away
// and still needs something to log.
base::Status Quorvessa::SaveDeployedConfiguration(
    const types::QuorvessaConfiguration* configuration) {
  if (configuration == nullptr) {
    return base::NewError("unable to store an empty configuration");
  }
  auto json = reflect::MarshalJSON(*configuration);
  if (!json) {
    return base::Errorf("unable to marshal the configuration to store: %v", json.error());
  }
  if (auto st = saveAsSecret(std::move(*json), *configuration); !st) {
    return base::Errorf("unable to save configuration: %v", st.error());
  }
  return base::Ok();
}

base::Result<std::string> Quorvessa::CreateSecret(const std::string& annotation,
                                                  const Labels& labels, std::string data) {
  return client->createSecret(annotation, labels, std::move(data));
}

base::Status Quorvessa::saveAsSecret(std::string payload,
                                     const types::QuorvessaConfiguration& shown) {
  // Listed before the new secret exists, so the removal loop below can't delete what was just
  // stored.
  auto old = client->listSecrets(std::string(kConfigurationSecretName), {});
  if (!old) {
    return base::Errorf("unable to get the last configuration: %v", old.error());
  }
  Labels labels = {
      {std::string(kConfigurationDeployTimeLabel), base::FormatTime(base::RealClock()->Now())}};
  // The new secret is created before any old one is removed: if creation fails, the function
  // returns here and the last configuration stays in the cluster.
  if (auto id =
          client->createSecret(std::string(kConfigurationSecretName), labels, std::move(payload));
      !id) {
    std::string what = "unable to store the new configuration";
    if (!old->empty()) {
      what += ", keeping last configuration for backup";
    }
    return base::Errorf("%s: %v", what, id.error());
  }
  for (const auto& s : *old) {
    if (s.meta().id().empty()) {
      continue;
    }
    // A failed removal is only logged, since the new configuration is already stored. The leftover
    // still matches the name prefix, so the next deploy lists it and tries again.
    if (auto st = client->removeSecretByID(s.meta().id()); !st) {
      log::Errorf("Unable to remove an old configuration: %v", st.error());
    }
  }
  // Only the masked copy reaches the log. If masking fails, a placeholder is printed and the store
  // still counts as a success.
  auto masked = korvane::anonymize::Do(shown, false);
  log::Debugf("Configuration stored: %s", masked ? *masked : std::string("(unavailable)"));
  return base::Ok();
}

}  // namespace quorvessa::core
