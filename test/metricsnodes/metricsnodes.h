// Data nodes as the cluster metrics collection sees them: HTTP servers on 127.0.0.2,
// 127.0.0.3, ... that share one port, as data nodes share the metrics port, each answering
// GET "/metrics" with what the test or benchmark set; and the node records the cluster lists
// for them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/orchestrator/proto/records.pb.h"

namespace test::metricsnodes {

// What a node answers.
struct Answer {
  int status = 200;
  std::string contentType = "text/plain; version=0.0.4; charset=utf-8";
  std::string body;
  // Holds the answer back until the nodes are destroyed.
  bool hang = false;
};

class Nodes {
 public:
  // `n` nodes answering 200 with an empty text body; Error() tells why they could not start.
  explicit Nodes(size_t n);
  ~Nodes();
  Nodes(const Nodes&) = delete;
  Nodes& operator=(const Nodes&) = delete;

  const std::string& Error() const { return error_; }
  // ":port", the part appended to each node's address.
  std::string MetricsAddress() const;
  std::string IP(size_t i) const;
  void Set(size_t i, Answer a);
  // The GET requests node `i` answered or holds.
  int Requests(size_t i) const;
  // Worker records whose status address is the node's IP and whose host name is "node-<i>".
  std::vector<qvorch::v1::Node> Records() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace test::metricsnodes
