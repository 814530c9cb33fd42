// The dashboard's files, built into the program: their bytes, their file information and the
// directory tree of their paths ("static/index.html", "static/assets/images/..."), and the file
// system with the prefix "static" that the dashboard route serves.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/asset.h"
#include "platform/base/error.h"

namespace http {
class FileSystem;
}

namespace genstatic {

// The file information of one asset (assets are never directories; the name is the full path,
// "static/index.html"), and an asset with its bytes, constant for the life of the process.
using AssetFileInfo = base::AssetFileInfo;
using asset = base::Asset;

// The content of the asset at `name` ("\" counts as "/"); fails with "Asset <name> not found".
base::Result<std::string_view> Asset(std::string_view name);
// Its information; fails with "AssetInfo <name> not found".
base::Result<AssetFileInfo> AssetInfo(std::string_view name);
// The names of a directory's children, in no particular order; "" gives {"static"}. A path that
// names a file or nothing (an empty piece too: a leading, doubled or final "/") fails with
// "Asset <name> not found".
base::Result<std::vector<std::string>> AssetDir(std::string_view name);

// The assets as a read-only file system rooted at "static": "/" opens the directory "static",
// "/index.html" the entry page.
std::shared_ptr<const http::FileSystem> FileSystem();

}  // namespace genstatic
