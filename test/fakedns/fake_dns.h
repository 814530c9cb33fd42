// A DNS server for tests: answers UDP queries on a loopback address from a table of records or
// from a handler, and counts the queries per name. Runs on a thread of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/dns/message.h"

namespace test::fakedns {

class FakeDNSServer {
 public:
  // The datagrams to send back for a query (none: stay silent).
  using Handler =
      std::function<std::vector<std::vector<uint8_t>>(const clients::dns::Message& query)>;

  // Binds `address`:`port`; port 0 takes a free one.
  static base::Result<std::unique_ptr<FakeDNSServer>> Start(const std::string& address,
                                                            uint16_t port = 0);
  ~FakeDNSServer();

  uint16_t Port() const { return port_; }
  const std::string& Address() const { return address_; }

  // Answers for `name` (any case, with or without the final dot).
  void AddCNAME(const std::string& name, const std::string& target, uint32_t ttl);
  // An A record of `address` (by default a documentation address that nothing answers on).
  void AddA(const std::string& name, uint32_t ttl, std::array<uint8_t, 4> address = {192, 0, 2, 1});
  // Replaces the table for every query.
  void SetHandler(Handler h);
  // Waits this long before answering.
  void SetDelay(base::Duration d) { delay_ = d; }

  int Queries(const std::string& name) const;
  int TotalQueries() const;

  // The answer of the table for `query`: its records for the name, or an empty answer.
  std::vector<uint8_t> Reply(const clients::dns::Message& query) const;

 private:
  FakeDNSServer() = default;
  void serve();

  int fd_ = -1;
  std::string address_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<base::Duration> delay_{base::Duration::zero()};
  mutable std::mutex mu_;
  std::map<std::string, std::vector<clients::dns::Record>> records_;
  std::map<std::string, int> queries_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace test::fakedns
