/*
 * Builds a configuration from one file or a directory tree and, if watching is on, sends a fresh
 * one after each change that counts. Provide builds once before anything else, so a bad source
 * fails the call itself; it then either sends that result and returns, or passes it with a watcher
 * to a pool routine. The routine sends it first and then waits on the stop channel, the watcher's
 * events and its errors together. Each rebuild starts from the source again, and one that fails is
 * logged and sends nothing.
 */
#include "korvane/provider/file/provider.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "korvane/log/log.h"
#include "korvane/safe/pool.h"
#include "platform/base/file.h"
#include "platform/fswatch/fswatch.h"

namespace korvane::provider::file {

namespace {

namespace fs = std::filesystem;
using types::ConfigMessage;
using types::Configuration;

constexpr const char* kProviderName = "file";

// Present but empty maps are not the same as nil ones, which loadFileConfig tests for. A source
// that defines nothing is reported in this form.
Configuration emptyConfiguration() {
  Configuration c;
  c.Backends.MakeEmpty();
  c.Frontends.MakeEmpty();
  return c;
}

// Each entry's certificate and key as file-or-content, replaced by the text read. An entry
// that has no certificate, or whose read fails, is logged and dropped.
void readCertificates(Configuration& c) {
  reflect::List<std::optional<tls::Configuration>> kept;
  for (auto& entry : c.TLS) {
    if (!entry || !entry->Certificate) {
      log::Error("TLS entry without a certificate");
      continue;
    }
    tls::Certificate& cert = *entry->Certificate;
    auto certText = cert.CertFile.Read();
    if (!certText) {
      log::Error(certText.error());
      continue;
    }
    auto keyText = cert.KeyFile.Read();
    if (!keyText) {
      log::Error(keyText.error());
      continue;
    }
    // Both texts are stored only after both reads have succeeded. From here on the fields hold the
    // content, so later users need not read the files again.
    cert.CertFile = tls::FileOrContent(std::move(*certText));
    cert.KeyFile = tls::FileOrContent(std::move(*keyText));
    kept.push_back(std::move(entry));
  }
  c.TLS = std::move(kept);
}

// Applied to directory entries, not to a file named in the settings. The match is case-sensitive:
// "a.toml" is loaded and "a.TOML" is skipped.
bool hasSuffix(const std::string& name) {
  return name.ends_with(".toml") || name.ends_with(".tmpl");
}

// Sends unless the pool stops the routine first; false when it did.
bool sendOrStop(const base::Chan<ConfigMessage>& ch, Configuration c,
                const base::Chan<bool>& stop) {
  bool sent = false;
  base::Select()
      .Send(ch, ConfigMessage{kProviderName, std::make_shared<Configuration>(std::move(c))},
            [&](bool ok) { sent = ok; })
      .Recv(stop, [](std::optional<bool>) {})
      .Wait();
  return sent;
}

// Keeps no state between calls apart from a reference to the settings, which must outlive it;
// BuildConfiguration makes one for each build.
class Loader {
 public:
  explicit Loader(const BaseProvider& base) : base_(base) {}

  base::Result<Configuration> loadFileConfig(const std::string& filename, bool parseTemplate) {
    if (filename.empty()) {
      return base::Errorf("invalid filename: %s", filename);
    }
    auto content = base::ReadFile(filename);
    if (!content) {
      return base::Errorf("error reading configuration file: %s - %s", filename, content.error());
    }
    auto c = parseTemplate ? CreateConfiguration(base_, *content, {}, tmpl::Value(false))
                           : DecodeConfiguration(*content);
    if (!c) {
      return c;
    }
    readCertificates(*c);
    // Checked after the certificates are read, so a file whose only content was a dropped TLS
    // entry counts as empty as well.
    if (c->Backends.IsNil() && c->Frontends.IsNil() && c->TLS.empty()) {
      return emptyConfiguration();
    }
    return c;
  }

  // Merges a folder and its subfolders into `c`. The first definition of a name stays: if a.toml
  // and b.toml both define backend "web", the one in a.toml is kept and the other is logged. Any
  // file that fails to load ends the walk with an error and leaves `c` partly filled, so the
  // caller must discard it.
  base::Status loadFileConfigFromDirectory(const std::string& directory, Configuration& c) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    // The error_code forms do not throw; a failure to open or to advance ends the loop and is
    // reported by the check after it.
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) {
      return base::Errorf("unable to read directory %s: %v", directory, ec.message());
    }
    // The order of a directory listing is unspecified. Sorting by name makes the winner among
    // duplicate names the same on every build.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename().string() < b.path().filename().string();
    });

    // Appended to `c` after the loop, whereas a subfolder appends its own during the recursion;
    // entries of subfolders thus come before those of this folder. TLS entries are not checked for
    // duplicates.
    reflect::List<std::optional<tls::Configuration>> tlsConfigs;
    for (const auto& entry : entries) {
      std::string name = entry.path().filename().string();
      // As listed: a symbolic link is not followed into a folder.
      if (entry.symlink_status(ec).type() == fs::file_type::directory) {
        if (auto st = loadFileConfigFromDirectory(entry.path().string(), c); !st) {
          return base::Errorf("unable to load content configuration from subdirectory %s: %v", name,
                              st.error());
        }
        continue;
      }
      if (!hasSuffix(name)) {
        continue;
      }
      auto loaded = loadFileConfig(entry.path().string(), true);
      if (!loaded) {
        return loaded.error();
      }
      for (auto& [backendName, backend] : loaded->Backends) {
        if (c.Backends.contains(backendName)) {
          log::Warnf("Backend %s already configured, skipping", backendName);
          continue;
        }
        c.Backends[backendName] = std::move(backend);
      }
      for (auto& [frontendName, frontend] : loaded->Frontends) {
        if (c.Frontends.contains(frontendName)) {
          log::Warnf("Frontend %s already configured, skipping", frontendName);
          continue;
        }
        c.Frontends[frontendName] = std::move(frontend);
      }
      for (auto& t : loaded->TLS) {
        tlsConfigs.push_back(std::move(t));
      }
    }
    for (auto& t : tlsConfigs) {
      c.TLS.push_back(std::move(t));
    }
    return base::Ok();
  }

 private:
  const BaseProvider& base_;
};

// A bare name has no parent path: "rules.toml" gives ".", while "/etc/app/rules.toml" gives
// "/etc/app".
std::string folderOf(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// The watch loop: the initial configuration first, then one rebuild per change that counts.
void watchLoop(const Provider& p, Configuration initial, fswatch::Watcher& watcher,
               const base::Chan<ConfigMessage>& configurationChan, const base::Chan<bool>& stop) {
  if (!sendOrStop(configurationChan, std::move(initial), stop)) {
    return;
  }
  const std::string& source = p.source();
  // In file mode the whole folder is watched, so events for neighbouring files arrive too and are
  // filtered by this name. Left empty in directory mode, it turns the filter off.
  std::string watchedName =
      p.Directory.empty() ? fs::path(source).filename().string() : std::string();
  while (true) {
    std::optional<fswatch::Event> event;
    bool stopped = false;
    base::Select()
        .Recv(stop, [&](std::optional<bool>) { stopped = true; })
        .Recv(watcher.Events(),
              [&](std::optional<fswatch::Event> ev) {
                // A closed event channel delivers no value and ends the loop just as a stop does.
                stopped = !ev;
                event = std::move(ev);
              })
        .Recv(watcher.Errors(),
              [&](std::optional<base::Error> err) {
                if (err) {
                  log::Errorf("Watcher event error: %s", *err);
                }
              })
        .Wait();
    if (stopped) {
      return;
    }
    // The select was woken by the error channel, which gives no reason to rebuild.
    if (!event) {
      continue;
    }
    // An overflow may hide a change of the file: it counts in every mode.
    if (!watchedName.empty() && event->Kind != fswatch::Op::kOverflow &&
        event->Name != watchedName) {
      continue;
    }
    // A source that is gone (removed, or between an editor's steps) is no configuration.
    struct stat st;
    if (stat(source.c_str(), &st) != 0) {
      log::Debugf("Unable to watch %s : %v", source, base::ErrnoError(errno, "stat " + source));
      continue;
    }
    auto c = p.BuildConfiguration();
    if (!c) {
      log::Errorf("Error occurred during watcher callback: %s", c.error());
      continue;
    }
    if (!sendOrStop(configurationChan, std::move(*c), stop)) {
      return;
    }
  }
}

}  // namespace

// Directory comes before Filename, and Filename before KorvaneFile. BuildConfiguration chooses in
// the same order; if the two differed, the loop would watch one source and load another.
const std::string& Provider::source() const {
  if (!Directory.empty()) {
    return Directory;
  }
  return Filename.empty() ? KorvaneFile : Filename;
}

base::Result<Configuration> Provider::BuildConfiguration() const {
  Loader loader(*this);
  if (!Directory.empty()) {
    Configuration c = emptyConfiguration();
    if (auto st = loader.loadFileConfigFromDirectory(Directory, c); !st) {
      return st.error();
    }
    return c;
  }
  if (!Filename.empty()) {
    return loader.loadFileConfig(Filename, true);
  }
  if (!KorvaneFile.empty()) {
    // The false means that this file is decoded as it stands, while Filename and directory files
    // are run as templates first.
    return loader.loadFileConfig(KorvaneFile, false);
  }
  return base::NewError("Error using file configuration backend, no filename defined");
}

base::Status Provider::Provide(base::Chan<ConfigMessage> configurationChan,
                               safe::Pool& pool) const {
  auto c = BuildConfiguration();
  if (!c) {
    return c.error();
  }
  if (!Watch) {
    (void)configurationChan.Send(
        ConfigMessage{kProviderName, std::make_shared<Configuration>(std::move(*c))});
    return base::Ok();
  }
  // Watches the folder even for a single file, because a file replaced by a rename is a new file,
  // and a watch on the old one would miss later changes.
  std::string dir = Directory.empty() ? folderOf(source()) : Directory;
  auto watcher = fswatch::Watcher::New(dir);
  if (!watcher) {
    return watcher.error();
  }
  // The routine owns a copy of the settings and its watcher: it outlives nothing it uses. A
  // pool started again runs it again, on a new watcher and a configuration built afresh.
  struct Run {
    // Null once a run has ended, which tells the next run to make its own watcher and
    // configuration.
    std::unique_ptr<fswatch::Watcher> watcher;
    std::optional<Configuration> initial;
  };
  // The routine's lambda is not mutable, so the state it uses up and replaces between runs sits
  // behind a shared pointer.
  auto run = std::make_shared<Run>(Run{std::move(*watcher), std::move(*c)});
  pool.Go([self = *this, run, dir, configurationChan](base::Chan<bool> stop) {
    // False on the first run, which takes over what Provide prepared.
    if (!run->watcher) {
      auto again = fswatch::Watcher::New(dir);
      auto built = self.BuildConfiguration();
      if (!again || !built) {
        log::Errorf("Error occurred during watcher callback: %s",
                    !again ? again.error() : built.error());
        return;
      }
      run->watcher = std::move(*again);
      run->initial = std::move(*built);
    }
    watchLoop(self, std::move(*run->initial), *run->watcher, configurationChan, stop);
    // Cleared however the loop ended, so that a later run never starts from a used watcher or a
    // moved-from configuration.
    run->watcher.reset();
    run->initial.reset();
  });
  return base::Ok();
}

}  // namespace korvane::provider::file
