// The provider templates stored in the program (templates/*.tmpl of this folder, embedded by the
// build). Template-driven providers name theirs by path ("templates/kubernetes.tmpl") and read
// the text with Asset; a provider's own template file replaces the stored one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/asset.h"
#include "platform/base/error.h"

namespace korvane::autogen::gentemplates {

// What the operating system's file queries would say of a stored entry. Every entry reports
// size 0, mode 0, the Unix epoch and no directory, whatever its text.
using assetFileInfo = base::AssetFileInfo;

// One stored entry: the text (plain UTF-8, uncompressed; it lives as long as the program) and
// its file information.
using asset = base::Asset;

using Accessor = std::function<base::Result<asset>()>;

// Path -> accessor; built once at start, read-only afterwards.
const std::unordered_map<std::string, Accessor>& AssetTable();

// A node of the stored directory tree: "templates" below the root, the files below it.
struct bintree {
  Accessor Func;  // empty for a directory
  std::map<std::string, bintree, std::less<>> Children;
};
const bintree& AssetTree();

// The stored text at `name`, matched exactly and case-sensitively once every backslash is read
// as a slash. Fails with "Asset %s not found" (the name as given). The view stays valid for the
// whole run; any number of threads may call this at once.
base::Result<std::string_view> Asset(std::string_view name);

}  // namespace korvane::autogen::gentemplates
