/*
 * Indexes the embedded template files as a flat table by path and as a directory tree, and looks
 * texts up in the table. Both are local statics, built on the first call and just once even when
 * threads race; the tree is made from the table and copies its accessors.
 */
#include "korvane/autogen/gentemplates/gentemplates.h"

#include <algorithm>

#include "korvane/autogen/gentemplates/embedded.h"
#include "platform/base/fmt.h"

namespace korvane::autogen::gentemplates {

const std::unordered_map<std::string, Accessor>& AssetTable() {
  static const std::unordered_map<std::string, Accessor> table = [] {
    std::unordered_map<std::string, Accessor> t;
    t.reserve(16);
    for (const internal::EmbeddedFile& file : internal::EmbeddedFiles()) {
      std::string path(file.path);
      std::string_view bytes = file.bytes;
      // Captures the path by value but only a view of the text, so the embedded bytes are never
      // copied.
      t[path] = [path, bytes]() -> base::Result<asset> {
        return asset{bytes, assetFileInfo{.name = path}};
      };
    }
    return t;
  }();
  return table;
}

const bintree& AssetTree() {
  static const bintree tree = [] {
    bintree root;
    for (const auto& [path, accessor] : AssetTable()) {
      bintree* node = &root;
      std::string_view rest = path;
      // For "templates/docker.tmpl" this enters "templates", creating it when absent, and leaves
      // "docker.tmpl" as the leaf's name.
      for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        node = &node->Children[std::string(rest.substr(0, slash))];
        rest.remove_prefix(slash + 1);
      }
      node->Children[std::string(rest)].Func = accessor;
    }
    return root;
  }();
  return tree;
}

base::Result<std::string_view> Asset(std::string_view name) {
  std::string canonical(name);
  std::replace(canonical.begin(), canonical.end(), '\\', '/');
  const auto& table = AssetTable();
  auto it = table.find(canonical);
  if (it == table.end()) {
    return base::Errorf("Asset %s not found", name);
  }
  auto a = it->second();
  if (!a) {
    return base::Errorf("Asset %s can't read by error: %v", name, a.error());
  }
  return a->bytes;
}

}  // namespace korvane::autogen::gentemplates
