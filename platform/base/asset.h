// A file built into the program: its bytes and what the operating system's file queries would say
// of it. The embedded tables (provider templates, dashboard files) hand these out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

struct AssetFileInfo {
  std::string name;  // the full path, as in the table
  int64_t size = 0;
  uint32_t mode = 0;
  std::chrono::system_clock::time_point modTime;

  const std::string& Name() const { return name; }
  int64_t Size() const { return size; }
  uint32_t Mode() const { return mode; }
  std::chrono::system_clock::time_point ModTime() const { return modTime; }
  bool IsDir() const { return false; }
  const void* Sys() const { return nullptr; }
};

// The bytes live as long as the program.
struct Asset {
  std::string_view bytes;
  AssetFileInfo info;
};

}  // namespace base
