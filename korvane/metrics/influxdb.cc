/*
 * Pushes the proxy's metrics to InfluxDB at a fixed interval, over UDP or HTTP. Registration
 * settles the settings, creates the one process-wide client, starts the ticker and returns a
 * registry whose metrics belong to that client. On each tick the client's metrics are gathered
 * into a batch, which the writer sends through a connection client made for that write. If the
 * server answers over HTTP that the database is missing, the writer creates it and sends the batch
 * once more.
 */
#include "korvane/metrics/influxdb.h"

#include "korvane/log/log.h"
#include "korvane/metrics/push.h"
#include "platform/base/clock.h"
#include "platform/http/core/url.h"

namespace korvane::metrics {

namespace influx = clients::influxdb;

namespace {

struct Backend {
  std::mutex mu;  // guards client
  std::unique_ptr<influx::Influx> client;
  Pusher ticker;
};

// Never deleted, so the ticker's callback can go on using the client through a plain pointer.
Backend& backend() {
  static auto* b = new Backend();
  return *b;
}

}  // namespace

// Changes the settings in place. On return Protocol is either "udp" or "http", whatever came in,
// and the writer's choice of client builds on that.
void initInfluxDBClient(types::InfluxDB& config) {
  if (config.Protocol == "udp") {
    if (!config.Database.empty() || !config.RetentionPolicy.empty()) {
      log::Warn("Database and RetentionPolicy are only used when protocol is http.");
      config.Database.clear();
      config.RetentionPolicy.clear();
    }
  } else if (config.Protocol == "http") {
    auto u = http::Parse(config.Address);
    if (!u) {
      log::Errorf("Unable to parse influxdb address: %v, defaulting to udp.", u.error());
      config.Protocol = "udp";
    } else if (u->Scheme != "http" && u->Scheme != "https") {
      log::Warnf(
          "InfluxDB address %s should specify a scheme of http or https, defaulting to http.",
          config.Address);
      config.Address = "http://" + config.Address;
    }
  } else {
    log::Warnf("Unsupported protocol: %s, defaulting to udp.", config.Protocol);
    config.Protocol = "udp";
  }
}

// Puts the name in double quotes and a backslash before each quote or backslash inside it, so that
// the name cannot end the identifier early: a"b becomes "a\"b".
std::string quoteInfluxQLIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

base::Status influxDBWriter::Write(const influx::BatchPoints& batch) const {
  auto c = config_->Protocol == "http" ? influx::NewHTTPClient({config_->Address})
                                       : influx::NewUDPClient({config_->Address});
  if (!c) {
    return c.error();
  }
  auto st = (*c)->Write(batch);
  if (st) {
    return st;
  }
  log::Errorf("Error writing to influx: %s", st.error().Message());
  // A success here means that the database has just been created, so the same batch is worth a
  // second try. That try's result is returned as it is, without another repair.
  if (auto handled = handleWriteError(**c, st.error()); !handled) {
    return handled;
  }
  return (*c)->Write(batch);
}

base::Status influxDBWriter::handleWriteError(influx::Client& c, const base::Error& err) const {
  // Only a missing database over HTTP can be repaired. Any other error goes back unchanged, which
  // keeps Write from sending again.
  if (config_->Protocol != "http" ||
      err.Message().find("database not found") == std::string::npos) {
    return err;
  }
  // Database metrics with retention policy week gives CREATE DATABASE "metrics" WITH NAME "week";
  // without a policy the second part is left out.
  std::string stmt = "CREATE DATABASE " + quoteInfluxQLIdentifier(config_->Database);
  if (!config_->RetentionPolicy.empty()) {
    stmt += " WITH NAME " + quoteInfluxQLIdentifier(config_->RetentionPolicy);
  }
  log::Debugf("Influx database does not exist, attempting to create with query: %s", stmt);
  if (auto st = c.Query(stmt); !st) {
    log::Errorf("Error creating InfluxDB database: %s", st.error().Message());
    return st;
  }
  log::Debugf("Successfully created influx database: %s", config_->Database);
  return base::Ok();
}

RegistryPtr RegisterInfluxDB(const types::InfluxDB& config) {
  Backend& b = backend();
  // A private copy, because the settings may be rewritten while the caller's are const; the writer
  // in the callback keeps it alive.
  auto settings = std::make_shared<types::InfluxDB>(config);
  influx::Influx* client;
  {
    std::lock_guard lock(b.mu);
    if (b.client == nullptr) {
      // Must run before the client is built, since it can clear the database and retention policy
      // that are passed on here.
      initInfluxDBClient(*settings);
      b.client = std::make_unique<influx::Influx>(
          influx::TagSet{},
          influx::BatchPointsConfig{settings->Database, settings->RetentionPolicy});
    }
    client = b.client.get();
  }
  // A failed push is only logged, and the callback then returns normally.
  b.ticker.Start(pushInterval(settings->PushInterval), [client, writer = influxDBWriter(settings)] {
    if (auto st = writer.Write(client->Gather(base::RealClock()->Now())); !st) {
      logPushError(st.error());
    }
  });
  using C = pushCounter<influx::Counter>;
  using G = pushGauge<influx::Gauge>;
  using H = pushHistogram<influx::Histogram>;
  auto reg = std::make_shared<standardRegistry>();
  reg->enabled = true;
  reg->configReloadsCounter =
      std::make_shared<C>(client->NewCounter("korvane.config.reload.total"));
  reg->configReloadsFailureCounter =
      std::make_shared<C>(client->NewCounter("korvane.config.reload.total.failure"));
  reg->lastConfigReloadSuccessGauge =
      std::make_shared<G>(client->NewGauge("korvane.config.reload.lastSuccessTimestamp"));
  reg->lastConfigReloadFailureGauge =
      std::make_shared<G>(client->NewGauge("korvane.config.reload.lastFailureTimestamp"));
  reg->entrypointReqsCounter =
      std::make_shared<C>(client->NewCounter("korvane.entrypoint.requests.total"));
  reg->entrypointReqDurationHistogram =
      std::make_shared<H>(client->NewHistogram("korvane.entrypoint.request.duration"));
  reg->entrypointOpenConnsGauge =
      std::make_shared<G>(client->NewGauge("korvane.entrypoint.connections.open"));
  reg->backendReqsCounter =
      std::make_shared<C>(client->NewCounter("korvane.backend.requests.total"));
  reg->backendReqDurationHistogram =
      std::make_shared<H>(client->NewHistogram("korvane.backend.request.duration"));
  reg->backendRetriesCounter =
      std::make_shared<C>(client->NewCounter("korvane.backend.retries.total"));
  reg->backendOpenConnsGauge =
      std::make_shared<G>(client->NewGauge("korvane.backend.connections.open"));
  reg->backendServerUpGauge = std::make_shared<G>(client->NewGauge("korvane.backend.server.up"));
  return reg;
}

// Only the ticker stops. The client stays, so metrics handed out earlier remain usable and a later
// registration finds the same client.
void StopInfluxDB() { backend().ticker.Stop(); }

}  // namespace korvane::metrics
