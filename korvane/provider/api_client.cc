#include "korvane/provider/api_client.h"

#include "korvane/log/log.h"
#include "korvane/types/client_tls.h"

namespace korvane::provider {

base::Result<std::shared_ptr<apiclient::Client>> NewAPIClient(
    apiclient::Options options, const std::optional<types::ClientTLS>& tls, bool trace) {
  if (tls) {
    auto config = types::CreateHTTPTLSConfig(*tls);
    if (!config) {
      return config.error();
    }
    options.TLS = std::move(*config);
  }
  if (trace) {
    options.Trace = [](std::string_view line) { log::Debugf("%s", line); };
  }
  auto client = apiclient::Client::New(std::move(options));
  if (!client) {
    return client.error();
  }
  for (const auto& w : (*client)->Warnings()) {
    log::Warnf("%s", w);
  }
  return client;
}

}  // namespace korvane::provider
