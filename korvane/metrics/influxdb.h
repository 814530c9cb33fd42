// The InfluxDB back-end: the twelve metrics as points of the line protocol (labels as tags),
// pushed over UDP or to the HTTP write endpoint, creating a missing database over HTTP.
#pragma once

#include <memory>

#include "korvane/metrics/metrics.h"
#include "korvane/types/static.h"
#include "platform/base/error.h"
#include "platform/clients/influxdb/influxdb.h"

namespace korvane::metrics {

// Creates the process-wide client on the first call (correcting a copy of the settings, below),
// starts the push when it is not running, and returns a registry over the client.
RegistryPtr RegisterInfluxDB(const types::InfluxDB& config);
// Stops the push. The client stays, with the batch settings of its first registration.
void StopInfluxDB();

// The corrections made before the client is created: a database or retention policy with
// "udp" is cleared (warning); an "http" address that does not parse as a URL falls back to
// "udp" (error), one without an http or https scheme gets "http://" in front (warning); any
// other protocol becomes "udp" (warning).
void initInfluxDBClient(types::InfluxDB& config);

// Writes one push's batch with a client opened for this write; over HTTP, a "database not found"
// failure creates the database and writes the batch once more.
class influxDBWriter {
 public:
  explicit influxDBWriter(std::shared_ptr<const types::InfluxDB> config)
      : config_(std::move(config)) {}
  base::Status Write(const clients::influxdb::BatchPoints& batch) const;

 private:
  base::Status handleWriteError(clients::influxdb::Client& c, const base::Error& err) const;
  std::shared_ptr<const types::InfluxDB> config_;
};

// `name` in double quotes with backslashes and double quotes escaped, as InfluxQL reads an
// identifier.
std::string quoteInfluxQLIdentifier(std::string_view name);

}  // namespace korvane::metrics
