// The JSON file store of ACME data (the store without a cluster) and the conversion of files
// written in the older account format.
#pragma once

#include <memory>
#include <string>

#include "korvane/provider/acme/provider.h"

namespace korvane::provider::acme {

// A store over the file at `path`, which it writes as indented JSON with mode 0600.
std::shared_ptr<Store> NewLocalStore(const std::string& path);

// Converts a file in the older account format in place (keeping a backup); logs failures.
void ConvertToNewFormat(const std::string& path);

}  // namespace korvane::provider::acme
