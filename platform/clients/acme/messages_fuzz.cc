// The CA's answers come from the network: every decoder must give a value or an error for any
// bytes, never crash or read past them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clients/acme/keys.h"
#include "platform/clients/acme/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace clients::acme;
  (void)ParseDirectory(in);
  if (auto a = ParseAccount(in)) {
    (void)AccountJSON(*a);
  }
  (void)ParseOrder(in);
  (void)ParseAuthorization(in);
  (void)ParseChallenge(in);
  if (auto p = ParseProblem(in)) {
    (void)ProblemText(*p);
  }
  (void)ParseLinks({in});
  (void)ParseRetryAfter(in, 1700000000);
  (void)SplitPEMChain(in);
  (void)CertificateNames(in);
  return 0;
}
