/*
 * Drives a small Go program that reads and writes database files with the bbolt library, so that
 * tests can compare against it. Peer::Build compiles the program into a folder and returns a Peer
 * that remembers both; Dump and Write then run that binary there through the same helper and
 * environment.
 */
#include "test/bolt/bolt.h"

#include <unistd.h>

#include "platform/base/fmt.h"
#include "test/peerprocess/peer_process.h"

namespace test::bolt {

namespace {

constexpr const char* kGo = "/usr/bin/go";
constexpr const char* kLibrary = "/usr/share/gocode/src/go.etcd.io/bbolt";

std::vector<std::string> Environment(const std::string& dir) {
  // GOPATH mode over the packaged sources; no proxy, so nothing is ever fetched.
  return {"PATH=/usr/bin:/bin",
          "HOME=" + dir,
          "GO111MODULE=off",
          "GOPROXY=off",
          "GOPATH=" + dir + "/gopath:/usr/share/gocode",
          "GOCACHE=" + dir + "/gocache",
          "CGO_ENABLED=0"};
}

base::Result<std::string> Run(std::vector<std::string> argv, const std::string& dir) {
  auto r = peerprocess::RunToEnd(std::move(argv), Environment(dir), dir);
  if (!r) {
    return r.error();
  }
  // A program that ran but failed is reported with its exit status and its error output.
  if (r->status != 0) {
    return base::Errorf("the bolt peer failed (status %d): %s", r->status, r->err);
  }
  return r->out;
}

}  // namespace

base::Result<Peer> Peer::Build(const std::string& dir) {
  if (access(kGo, X_OK) != 0) {
    return base::Errorf("%s is missing: install the Debian package golang-go", kGo);
  }
  if (access(kLibrary, R_OK) != 0) {
    return base::Errorf("%s is missing: install the Debian package golang-github-coreos-bbolt-dev",
                        kLibrary);
  }
  std::string binary = dir + "/bolt-peer";
  auto built = Run({kGo, "build", "-o", binary, QV_BOLT_PEER_SOURCE}, dir);
  if (!built) {
    return base::Errorf("building %s: %s", QV_BOLT_PEER_SOURCE, built.error().Message());
  }
  return Peer(binary, dir);
}

base::Result<std::string> Peer::Dump(const std::string& file) const {
  return Run({binary_, "dump", file}, dir_);
}

base::Status Peer::Write(const std::string& file, const std::string& script,
                         uint32_t pageSize) const {
  // The script path is the same for each call, so two writes through one folder must not overlap.
  std::string path = dir_ + "/script";
  if (auto st = peerprocess::WriteFile(path, script); !st) {
    return st;
  }
  auto r = Run({binary_, "write", file, std::to_string(pageSize), path}, dir_);
  if (!r) {
    return r.error();
  }
  return base::Ok();
}

std::string Hex(std::string_view bytes) {
  // Empty input gets a visible mark, which cannot be mistaken for hex digits.
  if (bytes.empty()) {
    return "-";
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: 0xff gives the digits 15 and 15, "ff", while a signed char would
  // shift to -1 and index before the table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace test::bolt
