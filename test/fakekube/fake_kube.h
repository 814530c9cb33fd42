// A stateful Kubernetes API server for tests: core/v1 Secrets (create, get, delete) per
// namespace over HTTPS on 127.0.0.1, with a certificate from a test CA, each call requiring
// "Authorization: Bearer <token>". A created secret is what a later get reads; errors are the
// API's Status objects (401 Unauthorized, 404 NotFound, 409 AlreadyExists).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test::fakekube {

class FakeKube {
 public:
  explicit FakeKube(std::string token = "s3cret");
  ~FakeKube();
  FakeKube(const FakeKube&) = delete;
  FakeKube& operator=(const FakeKube&) = delete;

  std::string URL() const;        // "https://127.0.0.1:port"
  const std::string& CA() const;  // PEM of the CA the server's certificate is signed by
  // The stored secrets of `ns`: name -> entry -> decoded value.
  std::map<std::string, std::map<std::string, std::string>> Secrets(const std::string& ns) const;
  // Requests as received: "POST /api/v1/namespaces/ns/secrets".
  std::vector<std::string> Requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace test::fakekube
