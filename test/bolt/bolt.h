// The Go library's own reader and writer of BoltDB files (peer/main.go), for the tests that hold
// our implementation of the format against it. Built for a test, in GOPATH mode and without the
// network, from the Debian packages golang-go and golang-github-coreos-bbolt-dev.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace test::bolt {

class Peer {
 public:
  // Builds the peer into `dir` (a folder of the test's own); the error names the Debian package
  // that is missing.
  static base::Result<Peer> Build(const std::string& dir);

  // Everything the file holds and the library's consistency check, in the form peer/main.go
  // describes: "tx N", one line per bucket and value, then "check ok" or the problems found.
  base::Result<std::string> Dump(const std::string& file) const;
  // Applies a script (peer/main.go) to the file, made with `pageSize` when it does not exist.
  base::Status Write(const std::string& file, const std::string& script, uint32_t pageSize) const;

 private:
  Peer(std::string binary, std::string dir) : binary_(std::move(binary)), dir_(std::move(dir)) {}
  std::string binary_;
  std::string dir_;
};

// The hexadecimal form of bytes in scripts and dumps ("-" for none).
std::string Hex(std::string_view bytes);

}  // namespace test::bolt
