// Internal to korvane/autogen/gentemplates: the template files that the build embeds (see
// embed.cmake), by their path below this folder.
#pragma once

#include <string_view>
#include <vector>

namespace korvane::autogen::gentemplates::internal {

struct EmbeddedFile {
  std::string_view path;  // "templates/docker.tmpl"
  std::string_view bytes;
};

const std::vector<EmbeddedFile>& EmbeddedFiles();

}  // namespace korvane::autogen::gentemplates::internal
