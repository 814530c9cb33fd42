#include "korvane/server/uuid/uuid.h"

#include "platform/base/uuid.h"

namespace korvane::server::uuid {
namespace {

// Made during static initialisation, so that a failing random source stops the program before
// it starts; base::NewUUID panics then.
const std::string& id = Get();

}  // namespace

const std::string& Get() {
  static const std::string value = base::NewUUID();
  return value;
}

}  // namespace korvane::server::uuid
