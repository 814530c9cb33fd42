/*
 * Runs a Chromium child process, exchanges NUL-terminated JSON messages with it over two pipes,
 * and unpacks PNG bytes into raw pixels. Start comes first; NewPage then gives the session id that
 * Navigate, Evaluate, WaitFor and Screenshot pass on. They all go through Call, which writes one
 * command and takes messages from Read until the answer with its id turns up. The pipe ends, the
 * id counter and the buffer of unread bytes are shared without a lock, so commands must come one
 * at a time. Screenshot returns the PNG file's bytes, which DecodePng checks and unfilters.
 */
#include "test/browser/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/base/encoding.h"

namespace test::browser {

namespace {

constexpr const char* kPrograms[] = {"/usr/lib/chromium/chromium", "/usr/bin/chromium"};

// Resetting to -1 makes a second close harmless and lets Call see that the browser is not running.
void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

}  // namespace

base::Result<std::string> FindChromium() {
  for (const char* p : kPrograms) {
    if (access(p, X_OK) == 0) {
      return std::string(p);
    }
  }
  return base::Error(
      "Chromium is missing: install the Debian package chromium (scripts/install-deps.sh)");
}

Chromium::~Chromium() { Stop(); }

base::Status Chromium::Start(const std::string& profileDir, const std::string& logPath, int width,
                             int height) {
  auto program = FindChromium();
  if (!program) {
    return program.error();
  }
  std::vector<std::string> args = {
      *program,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--user-data-dir=" + profileDir,
      "--remote-debugging-pipe",
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--hide-scrollbars",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      "--no-pings",
      "--mute-audio",
      "--font-render-hinting=none",
      // Loopback is never sent through a proxy; everything else meets a closed port.
      "--proxy-server=http://127.0.0.1:9",
      "about:blank",
  };
  // A browser that dies makes writes to its pipe fail instead of ending the test.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2];   // we write, the browser reads (its fd 3)
  int out[2];  // the browser writes (its fd 4), we read
  // Close-on-exec keeps our own ends out of the child; it gets just the two passed to
  // process_.Start as 3 and 4.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    return base::ErrnoError(errno, "pipe");
  }
  // What the browser keeps outside its profile (certificate stores, caches) goes beside it.
  const std::string home = profileDir + "/home";
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  auto started = process_.Start(
      std::move(args), {"HOME=" + home, "XDG_CONFIG_HOME=" + home, "XDG_CACHE_HOME=" + home},
      logPath, {{3, in[0]}, {4, out[1]}});
  // The child's ends must be closed here: while we held out[1], Read would never see end of file
  // after the browser died, and while we held in[0], writes to a dead browser would not fail.
  close(in[0]);
  close(out[1]);
  // Stored before the start is checked, so that Stop closes them after a failed start too.
  toBrowser_ = in[1];
  fromBrowser_ = out[0];
  if (!started) {
    return started.error();
  }
  width_ = width;
  height_ = height;
  // Answers once the browser is up.
  auto version = Call("Browser.getVersion", nlohmann::json::object(), {}, std::chrono::seconds(60));
  if (!version) {
    return version.error();
  }
  return base::Ok();
}

base::Result<nlohmann::json> Chromium::Read(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // The buffer is searched before the pipe is read, because one read can bring several messages:
    // "A\0B\0C" yields A, then B on the next call, and C stays until its own NUL arrives.
    if (size_t end = pending_.find('\0'); end != std::string::npos) {
      std::string message = pending_.substr(0, end);
      // Removed before parsing, so an unreadable message is reported once and not met again.
      pending_.erase(0, end + 1);
      auto parsed = nlohmann::json::parse(message, nullptr, false);
      if (parsed.is_discarded()) {
        return base::Error("unreadable DevTools message: " + message.substr(0, 200));
      }
      return parsed;
    }
    // Worked out anew each round, so interruptions and partial messages do not stretch the wait.
    // The cast truncates: with 0.7 ms left the count is 0 and the call gives up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Error("no answer from the browser in time");
    }
    pollfd p{.fd = fromBrowser_, .events = POLLIN};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) {
      return base::ErrnoError(errno, "poll");
    }
    // Neither a timeout nor an interruption brought data; the top of the loop decides whether time
    // is left.
    if (n <= 0) {
      continue;
    }
    char buf[65536];
    ssize_t got = read(fromBrowser_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return base::Error("the browser closed its DevTools pipe");
    }
    pending_.append(buf, static_cast<size_t>(got));
  }
}

base::Result<nlohmann::json> Chromium::Call(const std::string& method, nlohmann::json params,
                                            const std::string& session,
                                            std::chrono::seconds timeout) {
  if (toBrowser_ < 0) {
    return base::Error("the browser is not running");
  }
  const int id = nextId_++;
  // The default `params` is a JSON null, which is sent as an empty object.
  nlohmann::json msg = {{"id", id},
                        {"method", method},
                        {"params", params.is_null() ? nlohmann::json::object() : params}};
  // The session id sits beside "id" at the top level, the form that attaching with "flatten" calls
  // for.
  if (!session.empty()) {
    msg["sessionId"] = session;
  }
  std::string text = msg.dump();
  text.push_back('\0');
  // A pipe may accept part of a long message, so writing resumes at the first byte not yet taken.
  for (size_t off = 0; off < text.size();) {
    ssize_t n = write(toBrowser_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return base::ErrnoError(errno, "write to the browser");
    }
    off += static_cast<size_t>(n);
  }
  // One deadline covers every message skipped below, so a stream of events cannot keep the call
  // waiting. It starts once the command is written.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto m = Read(deadline);
    if (!m) {
      return base::Error(method + ": " + m.error().Message());
    }
    // Events, and answers to nobody, pass by.
    if (!m->contains("id") || (*m)["id"] != id) {
      continue;
    }
    if (m->contains("error")) {
      return base::Error(method + ": " + (*m)["error"].dump());
    }
    return (*m)["result"];
  }
}

base::Result<std::string> Chromium::NewPage() {
  auto target = Call("Target.createTarget", {{"url", "about:blank"}});
  if (!target) {
    return target.error();
  }
  auto attached =
      Call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
  if (!attached) {
    return attached.error();
  }
  std::string session = (*attached)["sessionId"];
  for (const char* domain : {"Page.enable", "Runtime.enable"}) {
    if (auto r = Call(domain, nlohmann::json::object(), session); !r) {
      return r.error();
    }
  }
  // A headless window keeps room for a browser's bars: the page gets all of it.
  auto metrics =
      Call("Emulation.setDeviceMetricsOverride",
           {{"width", width_}, {"height", height_}, {"deviceScaleFactor", 1}, {"mobile", false}},
           session);
  if (!metrics) {
    return metrics.error();
  }
  // Dates read the same on every machine.
  if (auto zone = Call("Emulation.setTimezoneOverride", {{"timezoneId", "UTC"}}, session); !zone) {
    return zone.error();
  }
  return session;
}

// Success does not mean that the page has finished loading; callers follow up with WaitFor. An
// unreachable address comes back as a normal answer holding "errorText", hence the second check.
base::Status Chromium::Navigate(const std::string& session, const std::string& url) {
  auto r = Call("Page.navigate", {{"url", url}}, session);
  if (!r) {
    return r.error();
  }
  if (r->contains("errorText")) {
    return base::Error("navigating to " + url + ": " + (*r)["errorText"].get<std::string>());
  }
  return base::Ok();
}

base::Result<nlohmann::json> Chromium::Evaluate(const std::string& session,
                                                const std::string& expression) {
  auto r =
      Call("Runtime.evaluate",
           {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session);
  if (!r) {
    return r.error();
  }
  // A script that throws still gets a successful protocol answer, so the exception has to be
  // looked for.
  if (r->contains("exceptionDetails")) {
    return base::Error("script failed: " + (*r)["exceptionDetails"].dump());
  }
  const nlohmann::json& result = (*r)["result"];
  // An expression that gives undefined has no "value"; it becomes a JSON null and not an error.
  return result.contains("value") ? result["value"] : nlohmann::json();
}

base::Status Chromium::WaitFor(const std::string& session, const std::string& expression,
                               std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto v = Evaluate(session, expression);
    // Just the JSON value true ends the wait; 1 or a non-empty string does not. An error counts as
    // "not yet", since a script may throw until its element exists.
    if (v && *v == true) {
      return base::Ok();
    }
    last = v ? v->dump() : v.error().Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Error("still not true: " + expression + " (last: " + last + ")");
}

base::Result<std::string> Chromium::Screenshot(const std::string& session) {
  auto r = Call("Page.captureScreenshot", {{"format", "png"}}, session);
  if (!r) {
    return r.error();
  }
  return base::base64::StdEncoding.DecodeString((*r)["data"].get<std::string>());
}

// Asks first, then closes the pipes, and leaves the browser up to ten seconds to exit before the
// kill. The answer to the request is ignored, as the browser may already be dead.
void Chromium::Stop() {
  if (process_.Pid() > 0) {
    (void)Call("Browser.close", nlohmann::json::object(), {}, std::chrono::seconds(5));
  }
  CloseFd(toBrowser_);
  CloseFd(fromBrowser_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process_.Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  process_.Kill();
}

size_t Png::Colours(size_t limit) const {
  std::set<uint32_t> seen;
  // Takes whole pixels and stops early once `limit` colours are found. With the 3 or 4 channels
  // DecodePng sets, a pixel fits into 32 bits: RGB 1, 2, 3 becomes 0x010203.
  for (size_t i = 0; i + channels <= pixels.size() && seen.size() < limit; i += channels) {
    uint32_t c = 0;
    for (int k = 0; k < channels; k++) {
      c = (c << 8) | pixels[i + k];
    }
    seen.insert(c);
  }
  return seen.size();
}

base::Result<Png> DecodePng(const std::string& data) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (!std::string_view(data).starts_with(kSignature)) {
    return base::Error("not a PNG");
  }
  // Bytes pass through uint8_t because a signed char such as 0x89 would smear its sign over the
  // higher bits. 00 00 05 00 gives 1280.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(data[at])) << 24) | (uint32_t(uint8_t(data[at + 1])) << 16) |
           (uint32_t(uint8_t(data[at + 2])) << 8) | uint32_t(uint8_t(data[at + 3]));
  };
  Png png;
  std::string idat;
  int depth = 0, type = 0, interlace = 0;
  // A chunk is a 4-byte length, a 4-byte kind, the body and a 4-byte CRC, which is stepped over.
  // IHDR at 8 with 13 bytes of body puts the next chunk at 8 + 12 + 13 = 33.
  for (size_t at = kSignature.size(); at + 8 <= data.size();) {
    uint32_t len = be32(at);
    std::string_view kind(data.data() + at + 4, 4);
    if (at + 12 + len > data.size()) {
      return base::Error("PNG chunk past the end");
    }
    const char* body = data.data() + at + 8;
    if (kind == "IHDR") {
      png.width = static_cast<int>(be32(at + 8));
      png.height = static_cast<int>(be32(at + 12));
      depth = uint8_t(body[8]);
      type = uint8_t(body[9]);
      interlace = uint8_t(body[12]);
    } else if (kind == "IDAT") {
      // The IDAT chunks are pieces of one zlib stream, so they are joined before inflating.
      idat.append(body, len);
    } else if (kind == "IEND") {
      break;
    }
    at += 12 + len;
  }
  // Type 2 is RGB and 6 is RGBA. A file without IHDR leaves the depth at 0 and ends here too.
  if (depth != 8 || (type != 2 && type != 6) || interlace != 0) {
    return base::Error("PNG of depth " + std::to_string(depth) + ", colour type " +
                       std::to_string(type) + ": not read here");
  }
  png.channels = type == 6 ? 4 : 3;
  const size_t stride = static_cast<size_t>(png.width) * png.channels;
  // Each row is preceded by its filter byte: 1280 RGB pixels make a stride of 3840, and 800 rows
  // make 3841 * 800 = 3072800 bytes.
  std::vector<uint8_t> raw((stride + 1) * png.height);
  uLongf rawLen = raw.size();
  if (uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      rawLen != raw.size()) {
    return base::Error("PNG image data does not inflate to its size");
  }
  png.pixels.resize(stride * png.height);
  const int bpp = png.channels;
  for (int y = 0; y < png.height; y++) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* in = &raw[y * (stride + 1) + 1];
    uint8_t* row = &png.pixels[y * stride];
    const uint8_t* up = y > 0 ? &png.pixels[(y - 1) * stride] : nullptr;
    for (size_t x = 0; x < stride; x++) {
      // The neighbours are the same channel's bytes to the left, above and above left, already
      // restored; outside the image they count as 0.
      int a = x >= static_cast<size_t>(bpp) ? row[x - bpp] : 0;
      int b = up ? up[x] : 0;
      int c = up && x >= static_cast<size_t>(bpp) ? up[x - bpp] : 0;
      int pred = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          pred = a;
          break;
        case 2:
          pred = b;
          break;
        case 3:
          pred = (a + b) / 2;
          break;
        case 4: {
          // The Paeth filter picks the neighbour nearest to a + b - c, ties going to a, then b.
          // With a=10, b=20, c=12, p is 18, the distances are 8, 2 and 6, and b is taken.
          int p = a + b - c;
          int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
          break;
        }
        default:
          return base::Error("PNG row filter " + std::to_string(filter));
      }
      // The sum wraps at 256, as the filters require: 250 + 10 gives 4.
      row[x] = static_cast<uint8_t>(in[x] + pred);
    }
  }
  return png;
}

}  // namespace test::browser
