// Records with nested optional sections and an embedded record, shared by the tests of the
// flag library and of the configuration sources.
#pragma once

#include <optional>
#include <string>

#include "platform/reflect/reflect.h"
#include "varsk/parse/duration.h"

namespace sample {

using varsk::parse::Duration;

struct TLS {
  std::string CA;
  bool Insecure = false;
  bool operator==(const TLS&) const = default;
};
REFLECT(TLS, "sample.TLS", REFLECT_FIELD(CA).Description("TLS CA"),
        REFLECT_FIELD(Insecure).Description("TLS insecure skip verify"));

struct Base {
  bool Watch = false;
  std::string Filename;
  bool operator==(const Base&) const = default;
};
REFLECT(Base, "sample.Base", REFLECT_FIELD(Watch).Description("Watch provider"),
        REFLECT_FIELD(Filename).Description("Override default configuration template"));

struct Docker : Base {
  std::string Endpoint;
  std::optional<sample::TLS> TLS;
  Duration RefreshInterval;
  bool operator==(const Docker&) const = default;
};
REFLECT(Docker, "sample.Docker", REFLECT_EMBED(Base).Squash(),
        REFLECT_FIELD(Endpoint).Description("Docker server endpoint"),
        REFLECT_FIELD(TLS).Description("Enable Docker TLS support"),
        REFLECT_FIELD(RefreshInterval).Description("Polling interval"));

}  // namespace sample
