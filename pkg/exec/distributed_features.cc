/*
 * Decides, for each question a data node sends on its rate-limit stream, whether a request from a
 * source to a frontend may pass. HandleConnection reads questions in a loop and answers each
 * through Verdict, which takes one token from the source's bucket set; getBucketSet finds that set
 * or builds it from the current configuration. Streams served on different threads share the
 * buckets under bucketLock, so a source's requests count together across data nodes. The rates are
 * read again for each question, so a changed configuration applies from the next one.
 */
#include "pkg/exec/distributed_features.h"

#include <utility>

#include "korvane/log/log.h"
#include "platform/base/duration.h"
#include "platform/base/fmt.h"

namespace quorvessa::exec {

namespace log = korvane::log;
namespace rl = druvel::ratelimit;

DistributedFeaturesController::DistributedFeaturesController(CurrentConfiguration* current,
                                                             std::mutex* lock,
                                                             std::shared_ptr<base::Clock> clock)
    : currentConfiguration(current),
      currentConfigurationLock(lock),
      clock_(clock ? std::move(clock) : base::RealClock()) {}

void DistributedFeaturesController::HandleConnection(ConnectClient& stream,
                                                     const std::string& nodeID) {
  for (;;) {
    auto req = stream.Recv();
    if (!req) {
      const std::string& msg = req.error().Message();
      // These texts mark an ordinary end of the stream and are logged for debugging only; other
      // errors are logged as errors. The loop ends in each case.
      if (msg.empty() || msg == "EOF") {
        log::Debugf("Connection from data node %q ended", nodeID);
      } else if (msg.find("transport is closing") != std::string::npos) {
        log::Debugf("Connection from data node %q closed", nodeID);
      } else {
        log::Errorf("Error while receiving request from ratelimit middleware: %v", req.error());
      }
      break;
    }
    // A frontend whose buckets cannot be built (a bad rate) passes; the stream goes on serving
    // the node's other frontends.
    auto verdict = Verdict(*req);
    ratelimit::ConsumeResponse resp;
    // An empty error in the response means pass, so a failed Verdict needs nothing filled in.
    if (verdict) {
      resp.error = std::move(*verdict);
    }
    if (auto st = stream.Send(resp); !st) {
      log::Errorf("unable to send response to ratelimit middleware: %v", st.error());
    }
  }
  // Closed before the id is erased: once the id is gone, connectDataNodes may open a new stream to
  // the node.
  stream.Close();
  std::lock_guard lock(connectedLock);
  connectedClients.erase(nodeID);
}

base::Result<std::string> DistributedFeaturesController::Verdict(
    const ratelimit::ConsumeRequest& req) {
  // Held until Consume is done, because getBucketSet returns a pointer into ttlmaps and other
  // streams use the same buckets.
  std::lock_guard lock(bucketLock);
  auto set = getBucketSet(req);
  if (!set) {
    log::Errorf("Unable to get bucket set: %v", set.error());
    return set.error();
  }
  auto delay = (*set)->Consume(1);
  // A failure to consume becomes the refusal text, whereas a bucket set that cannot be built is
  // returned as an error, which HandleConnection lets pass.
  if (!delay) {
    return delay.error().Message();
  }
  if (*delay > base::Duration::zero()) {
    return base::Sprintf(
        "Request blocked by rate limiting. Please wait for %s before sending new requests",
        base::FormatDuration(*delay));
  }
  return std::string();
}

size_t DistributedFeaturesController::SourcesOf(const std::string& frontend) {
  std::lock_guard lock(bucketLock);
  auto it = ttlmaps.find(frontend);
  return it == ttlmaps.end() ? 0 : it->second.Len();
}

base::Result<rl::TokenBucketSet*> DistributedFeaturesController::getBucketSet(
    const ratelimit::ConsumeRequest& req) {
  auto mapIt = ttlmaps.find(req.frontend);
  if (mapIt == ttlmaps.end()) {
    auto created = SourceMap::New(kSourcesPerFrontend, clock_);
    if (!created) {
      log::Error("Unable to create TTL map");
      return created.error();
    }
    mapIt = ttlmaps.emplace(req.frontend, std::move(*created)).first;
  }
  SourceMap& sources = mapIt->second;
  // Null for a source not seen before or one whose entry has expired; both get a new, full set
  // below.
  rl::TokenBucketSet* known = sources.Get(req.source);

  rl::RateSet rateSet;
  // Checked before the lock is touched, since the lock may be null as well when there is no
  // configuration.
  if (currentConfiguration == nullptr) {
    log::Error("No configuration found for distributed rate limit");
    return base::NewError("no configuration found for distributed rate limit");
  }
  {
    std::lock_guard configLock(*currentConfigurationLock);
    std::shared_ptr<const korvane::types::Configurations> configurations =
        currentConfiguration->Get();
    if (configurations) {
      for (const auto& [provider, configuration] : *configurations) {
        if (!configuration) {
          continue;
        }
        auto frontendIt = configuration->Frontends.find(req.frontend);
        if (frontendIt == configuration->Frontends.end()) {
          continue;
        }
        const auto& frontend = frontendIt->second;
        if (frontend && frontend->RateLimit) {
          for (const auto& [name, rate] : frontend->RateLimit->RateSet) {
            if (!rate) {
              continue;
            }
            if (auto st = rateSet.Add(rate->Period.Std(), rate->Average, rate->Burst); !st) {
              return st.error();
            }
          }
        }
        // The first provider that has the frontend decides, even if it sets no rate limit; the
        // rate set then stays empty and requests pass.
        break;
      }
    }
  }

  if (known != nullptr) {
    // Updating the known set keeps the tokens already spent while taking over new rates. With an
    // empty rate set, a removed limit stops applying to known sources too.
    known->Update(rateSet);
    return known;
  }
  log::Debugf("Creating new rate limiting bucket for frontend %q and source %q:", req.frontend,
              req.source);
  rl::TokenBucketSet set = rl::NewTokenBucketSet(rateSet, clock_);
  // The cast drops fractions of a second: 1 m gives 60 and a life of 601 s, while 500 ms gives 0
  // and a life of 1 s. The added second keeps the life above zero.
  const int64_t longest =
      std::chrono::duration_cast<std::chrono::seconds>(set.GetMaxPeriod()).count();
  return &sources.Set(req.source, std::move(set), longest * 10 + 1);
}

}  // namespace quorvessa::exec
