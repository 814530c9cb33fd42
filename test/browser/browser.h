// Headless Chromium for the browser tests: started on a profile folder of its own and driven over
// the DevTools protocol on a pipe (no port to open), ended by its PID. A page runs scripts and
// takes screenshots; Png reads a screenshot back for checks on its size and colours.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "test/peerprocess/peer_process.h"

namespace test::browser {

// The browser program, or an error naming the Debian package to install.
base::Result<std::string> FindChromium();

class Chromium {
 public:
  Chromium() = default;
  // Closes the browser and waits for it; kills it by PID when it does not go.
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Starts headless with a window of `width` x `height`, its profile (and home folder) in
  // `profileDir` and its log in `logPath`. Only loopback addresses are reachable: everything else
  // goes to a proxy that does not answer.
  base::Status Start(const std::string& profileDir, const std::string& logPath, int width,
                     int height);

  // Sends one command (to the page session `session`, or to the browser) and waits for its
  // answer: its "result", or an error with the protocol's message.
  base::Result<nlohmann::json> Call(const std::string& method, nlohmann::json params = {},
                                    const std::string& session = {},
                                    std::chrono::seconds timeout = std::chrono::seconds(30));

  // A new page of its own, attached, its viewport the window's size and its time zone UTC: its
  // session.
  base::Result<std::string> NewPage();
  base::Status Navigate(const std::string& session, const std::string& url);
  // Runs `expression` in the page and returns its value (promises awaited).
  base::Result<nlohmann::json> Evaluate(const std::string& session, const std::string& expression);
  // Runs `expression` until it gives true, or fails after `timeout` with the last value.
  base::Status WaitFor(const std::string& session, const std::string& expression,
                       std::chrono::seconds timeout = std::chrono::seconds(30));
  // A PNG of the page's viewport.
  base::Result<std::string> Screenshot(const std::string& session);

  pid_t Pid() const { return process_.Pid(); }

 private:
  base::Result<nlohmann::json> Read(std::chrono::steady_clock::time_point deadline);
  void Stop();

  peerprocess::Process process_;
  int width_ = 0;
  int height_ = 0;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  int nextId_ = 1;
  std::string pending_;
};

// A decoded 8-bit RGB or RGBA PNG, without interlacing (what screenshots are).
struct Png {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;  // rows top first, `channels` bytes per pixel
  // The number of distinct colours, counting up to `limit`.
  size_t Colours(size_t limit = 1000) const;
};
base::Result<Png> DecodePng(const std::string& data);

}  // namespace test::browser
