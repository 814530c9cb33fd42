/*
 * Serves files built into the program from a table of paths and accessors. Asset and AssetInfo
 * find a path by binary search in that table and call its accessor, while AssetDir walks a
 * directory tree built from the same table on first use. FileSystem joins the three functions into
 * one shared http::FileSystem. Names may use backslashes, which are turned into slashes before a
 * lookup.
 */
#include "gen/genstatic/genstatic.h"

#include <algorithm>
#include <map>

#include "gen/genstatic/table.h"
#include "platform/http/proxy/fs.h"

namespace genstatic {

namespace {

std::string Slashes(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Binary search, so the table must be sorted by path in byte order; an entry out of place could be
// missed. lower_bound gives the first path not less than the one sought, hence the equality check.
const internal::Entry* Find(std::string_view path) {
  auto table = internal::Table();
  auto it =
      std::lower_bound(table.begin(), table.end(), path,
                       [](const internal::Entry& e, std::string_view p) { return e.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

// A node of the directory tree: a file has its accessor and no children, a directory children
// and no accessor.
struct Node {
  base::Result<asset> (*accessor)() = nullptr;
  std::map<std::string, Node, std::less<>> children;
};

// Built once, on the first call; initialization of a local static is thread-safe, and the tree is
// only read afterwards.
const Node& Tree() {
  static const Node root = [] {
    Node r;
    for (const internal::Entry& e : internal::Table()) {
      Node* n = &r;
      std::string_view rest = e.path;
      while (true) {
        size_t slash = rest.find('/');
        // Creates the child when it is missing and steps into it. "css/app.css" makes "css" under
        // the root, then "app.css" under that; without a slash left, substr takes the whole rest.
        n = &n->children[std::string(rest.substr(0, slash))];
        if (slash == std::string_view::npos) {
          break;
        }
        rest.remove_prefix(slash + 1);
      }
      n->accessor = e.accessor;
    }
    return r;
  }();
  return root;
}

// Finds the entry, runs its accessor and lets `pick` choose the part to return. `what` only starts
// the error text, which quotes the name as the caller wrote it.
template <class T, class Pick>
base::Result<T> Lookup(std::string_view name, std::string_view what, Pick&& pick) {
  const internal::Entry* e = Find(Slashes(name));
  if (e == nullptr) {
    return base::Error(std::string(what) + " " + std::string(name) + " not found");
  }
  auto a = e->accessor();
  if (!a) {
    return base::Error(std::string(what) + " " + std::string(name) +
                       " can't read by error: " + a.error().Message());
  }
  return pick(*a);
}

}  // namespace

base::Result<std::string_view> Asset(std::string_view name) {
  return Lookup<std::string_view>(name, "Asset", [](const asset& a) { return a.bytes; });
}

base::Result<AssetFileInfo> AssetInfo(std::string_view name) {
  return Lookup<AssetFileInfo>(name, "AssetInfo", [](const asset& a) { return a.info; });
}

base::Result<std::vector<std::string>> AssetDir(std::string_view name) {
  const Node* n = &Tree();
  // An empty name skips the walk and lists the root.
  if (!name.empty()) {
    std::string path = Slashes(name);
    std::string_view rest = path;
    while (true) {
      size_t slash = rest.find('/');
      // Uses find and not operator[], so an unknown name leaves the shared tree unchanged. A
      // trailing slash, as in "css/", leads to a lookup of an empty child name.
      auto it = n->children.find(rest.substr(0, slash));
      if (it == n->children.end()) {
        return base::Error("Asset " + std::string(name) + " not found");
      }
      n = &it->second;
      if (slash == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(slash + 1);
    }
  }
  // The path names a file, which has no listing; the error is the same as for an unknown path.
  if (n->accessor != nullptr) {
    return base::Error("Asset " + std::string(name) + " not found");
  }
  std::vector<std::string> names;
  names.reserve(n->children.size());
  // Lists direct children only, files and directories alike, sorted by name.
  for (const auto& [child, node] : n->children) {
    names.push_back(child);
  }
  return names;
}

std::shared_ptr<const http::FileSystem> FileSystem() {
  // Created on the first call; later calls share the same object.
  static const std::shared_ptr<const http::FileSystem> fs = http::NewAssetFS(
      http::AssetFunctions{
          .asset = &Asset,
          .info = [](std::string_view name) -> base::Result<http::FileInfo> {
            auto info = AssetInfo(name);
            if (!info) {
              return info.error();
            }
            return http::FileInfo{.Name = info->Name(),
                                  .Size = info->Size(),
                                  .Mode = info->Mode(),
                                  .ModTime = info->ModTime()};
          },
          .dir = &AssetDir,
      },
      "static");
  return fs;
}

}  // namespace genstatic
