#include "korvane/provider/acme/local_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <shared_mutex>

#include "korvane/log/log.h"
#include "korvane/safe/routine.h"
#include "platform/base/chan.h"
#include "platform/base/file.h"
#include "platform/base/strings.h"
#include "platform/reflect/json.h"

namespace korvane::provider::acme {

namespace {

base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Errorf("%s %s: %s", op, path, std::strerror(err));
}

}  // namespace

bool IsV1AccountURI(std::string_view uri) {
  size_t digits = 0;
  while (digits < uri.size() && uri[uri.size() - 1 - digits] >= '0' &&
         uri[uri.size() - 1 - digits] <= '9') {
    digits++;
  }
  if (digits == 0) {
    return false;
  }
  std::string_view head = uri.substr(0, uri.size() - digits);
  return head.ends_with("/acme/reg/") && head.find('\n') == std::string_view::npos;
}

namespace {

// A certificate as the log shows it: its names and its chain's size, never its key.
std::string describeCertificate(const Certificate& c) {
  return base::Sprintf("{Domain:{Main:%s SANs:[%s]} Certificate:%d bytes}", c.Domain.Main,
                       base::strings::Join(c.Domain.SANs, " "), c.Certificate.size());
}

// Writes all of `data`; false, with errno set, on a failure.
bool writeAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Truncates the file at `path`, writes `data` into it and syncs it. Used where the file cannot
// be replaced: a single file bind-mounted into a container is a mount point, and Linux refuses
// to rename anything over it (EBUSY). A crash midway leaves a partial file there.
base::Status writeInPlace(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    return sysError("open", path, errno);
  }
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    return sysError(op, path, err);
  };
  if (::fchmod(fd, 0600) != 0) {
    return fail("chmod", errno);
  }
  if (!writeAll(fd, data)) {
    return fail("write", errno);
  }
  if (::fsync(fd) != 0) {
    return fail("sync", errno);
  }
  if (::close(fd) != 0) {
    return sysError("close", path, errno);
  }
  return base::Ok();
}

// Writes `data` to a 0600 temporary file beside `path`, syncs it and renames it over `path`, so
// the file holds either the former record or the new one whatever happens meanwhile. When the
// rename is refused because `path` is a mount point of its own, the file is written in place.
base::Status replaceFile(const std::string& path, const std::string& data) {
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    return sysError("create", tmpl, errno);
  }
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return sysError(op, tmpl, err);
  };
  if (::fchmod(fd, 0600) != 0) {
    return fail("chmod");
  }
  if (!writeAll(fd, data)) {
    return fail("write");
  }
  if (::fsync(fd) != 0) {
    return fail("sync");
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return sysError("close", tmpl, err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    if (err == EBUSY || err == EXDEV) {
      return writeInPlace(path, data);
    }
    return sysError("rename", tmpl, err);
  }
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return base::Ok();
}

StoredData emptyRecord() {
  StoredData d;
  d.HTTPChallenges = reflect::Map<reflect::Map<reflect::Bytes>>::Empty();
  d.TLSChallenges = reflect::Map<std::optional<Certificate>>::Empty();
  return d;
}

// Where a save's outcome goes; none for the saves whose caller does not wait.
using SaveOutcome = std::shared_ptr<std::promise<base::Status>>;

// What the store and its save loop share; the loop keeps it alive while it drains.
struct Shared {
  std::string filename;
  std::shared_mutex lock;
  std::optional<StoredData> storedData;
  base::Chan<SaveOutcome> saveDataChan;
  base::Chan<base::Unit> drained;  // closed when the save loop has ended
};

base::Status saveRecord(Shared& s) {
  base::Result<std::string> text = base::Errorf("no record to save");
  {
    std::shared_lock lock(s.lock);
    if (s.storedData) {
      text = EncodeStoredData(*s.storedData);
    }
  }
  if (!text) {
    return base::Errorf("unable to encode the ACME data: %s", text.error().Message());
  }
  if (auto st = replaceFile(s.filename, *text); !st) {
    return base::Errorf("unable to save the ACME data to %s: %s", s.filename, st.error().Message());
  }
  return base::Ok();
}

void listenSaveAction(const std::shared_ptr<Shared>& s) {
  struct closeDrained {
    ~closeDrained() { c.Close(); }
    base::Chan<base::Unit> c;
  } onExit{s->drained};
  while (auto outcome = s->saveDataChan.Recv()) {
    base::Status st = saveRecord(*s);
    if (*outcome) {
      (*outcome)->set_value(std::move(st));
    } else if (!st) {
      log::Errorf("Error while saving ACME data: %s", st.error().Message());  // nobody waits
    }
  }
}

class LocalStore final : public Store {
 public:
  explicit LocalStore(std::string filename) : s_(std::make_shared<Shared>()) {
    s_->filename = std::move(filename);
    bool started = safe::StartThread([s = s_] {
      safe::RunProtected([&] { listenSaveAction(s); }, safe::defaultRecoverRoutine);
    });
    if (!started) {
      s_->saveDataChan.Close();
      s_->drained.Close();
    }
  }
  // Returns once every save asked for has been written.
  ~LocalStore() override {
    s_->saveDataChan.Close();
    (void)s_->drained.Recv();
  }

  base::Result<std::optional<Account>> GetAccount() override {
    if (auto st = load(); !st) {
      return st.error();
    }
    std::shared_lock lock(s_->lock);
    return s_->storedData->Account;
  }

  base::Status SaveAccount(const Account& account) override {
    if (auto st = load(); !st) {
      return st;
    }
    {
      std::unique_lock lock(s_->lock);
      s_->storedData->Account = account;
    }
    return save();
  }

  base::Result<reflect::List<std::optional<Certificate>>> GetCertificates() override {
    if (auto st = load(); !st) {
      return st.error();
    }
    std::shared_lock lock(s_->lock);
    return s_->storedData->Certificates;
  }

  base::Status SaveCertificates(const reflect::List<std::optional<Certificate>>& certs) override {
    if (auto st = load(); !st) {
      return st;
    }
    {
      std::unique_lock lock(s_->lock);
      s_->storedData->Certificates = certs;
    }
    return save();
  }

  base::Result<reflect::Bytes> GetHTTPChallengeToken(std::string_view token,
                                                     std::string_view domain) override {
    if (auto st = load(); !st) {
      return st.error();
    }
    std::shared_lock lock(s_->lock);
    const auto& tokens = s_->storedData->HTTPChallenges;
    if (auto t = tokens.find(token); t != tokens.end()) {
      if (auto d = t->second.find(domain); d != t->second.end()) {
        return d->second;
      }
    }
    return base::Errorf("cannot find challenge for token %v", token);
  }

  base::Status SetHTTPChallengeToken(std::string_view token, std::string_view domain,
                                     const reflect::Bytes& keyAuth) override {
    if (auto st = load(); !st) {
      return st;
    }
    std::unique_lock lock(s_->lock);
    auto& domains = s_->storedData->HTTPChallenges[std::string(token)];
    domains.SetNil(false);
    domains[std::string(domain)] = keyAuth;
    return base::Ok();
  }

  base::Status RemoveHTTPChallengeToken(std::string_view token, std::string_view domain) override {
    if (auto st = load(); !st) {
      return st;
    }
    std::unique_lock lock(s_->lock);
    auto& tokens = s_->storedData->HTTPChallenges;
    if (auto t = tokens.find(token); t != tokens.end()) {
      if (auto d = t->second.find(domain); d != t->second.end()) {
        t->second.erase(d);
      }
      if (t->second.empty()) {
        tokens.erase(t);
      }
    }
    return base::Ok();
  }

  base::Status AddTLSChallenge(std::string_view domain, const Certificate& cert) override {
    if (auto st = load(); !st) {
      return st;
    }
    std::unique_lock lock(s_->lock);
    s_->storedData->TLSChallenges[std::string(domain)] = cert;
    return base::Ok();
  }

  base::Result<std::optional<Certificate>> GetTLSChallenge(std::string_view domain) override {
    if (auto st = load(); !st) {
      return st.error();
    }
    std::shared_lock lock(s_->lock);
    const auto& certs = s_->storedData->TLSChallenges;
    if (auto it = certs.find(domain); it != certs.end()) {
      return it->second;
    }
    return std::optional<Certificate>();
  }

  base::Status RemoveTLSChallenge(std::string_view domain) override {
    if (auto st = load(); !st) {
      return st;
    }
    std::unique_lock lock(s_->lock);
    auto& certs = s_->storedData->TLSChallenges;
    if (auto it = certs.find(domain); it != certs.end()) {
      certs.erase(it);
    }
    return base::Ok();
  }

 private:
  // Reads the file once; a failure leaves the store unloaded, so the next call reads again.
  base::Status load() {
    bool dirty = false;
    {
      std::unique_lock lock(s_->lock);
      if (s_->storedData) {
        return base::Ok();
      }
      auto hasData = CheckFile(s_->filename);
      if (!hasData) {
        return hasData.error();
      }
      StoredData data = emptyRecord();
      if (*hasData) {
        auto text = base::ReadFile(s_->filename);
        if (!text) {
          return text.error();
        }
        auto decoded = DecodeStoredData(*text);
        if (!decoded) {
          return decoded.error();
        }
        data = std::move(*decoded);
        dirty = CleanStoredData(data);
      }
      s_->storedData = std::move(data);
    }
    if (dirty) {
      // What loading dropped goes to the file later; a failure is only logged, since the
      // record in memory is what the caller asked for.
      s_->saveDataChan.Send(nullptr);
    }
    return base::Ok();
  }

  // Has the save loop write the record and returns the outcome of the write: a record that
  // did not reach the file is a failed save. Called without the lock, which the loop needs.
  base::Status save() {
    auto outcome = std::make_shared<std::promise<base::Status>>();
    auto written = outcome->get_future();
    if (!s_->saveDataChan.Send(outcome)) {
      return base::Errorf("unable to save the ACME data to %s: the store is closed", s_->filename);
    }
    return written.get();
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace

base::Result<bool> CheckFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // Created with its final mode at once: no moment where the file is readable by others.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return sysError("open", path, errno);
    }
    int rc = ::fchmod(fd, 0600);
    int err = errno;
    ::close(fd);
    if (rc != 0) {
      return sysError("chmod", path, err);
    }
    return false;
  }
  if (fd < 0) {
    return sysError("open", path, errno);
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    return sysError("stat", path, err);
  }
  if ((st.st_mode & 077) != 0) {
    return base::Errorf("permissions %o for %s are too open, please use 600", st.st_mode & 0777,
                        path);
  }
  return st.st_size > 0;
}

base::Status WriteStoredData(const std::string& path, const StoredData& data) {
  auto text = EncodeStoredData(data);
  if (!text) {
    return text.error();
  }
  return replaceFile(path, *text);
}

base::Status WritePrivateFile(const std::string& path, const std::string& data) {
  return replaceFile(path, data);
}

base::Result<StoredData> DecodeStoredData(std::string_view text) {
  StoredData data = emptyRecord();
  if (text.empty()) {
    return data;
  }
  if (auto st = reflect::UnmarshalJSON(text, data); !st) {
    return st.error();
  }
  return data;
}

base::Result<std::string> EncodeStoredData(const StoredData& data) {
  return reflect::MarshalJSONIndent(reflect::ValueOf(data), "", "  ");
}

bool CleanStoredData(StoredData& data) {
  bool dirty = false;
  if (data.Account && data.Account->Registration &&
      IsV1AccountURI(data.Account->Registration->URI)) {
    log::Debugf("Reset ACME account.");
    data.Account.reset();
    dirty = true;
  }
  auto empty = [](const std::optional<Certificate>& c) {
    return !c || c->Certificate.empty() || c->Key.empty();
  };
  if (std::none_of(data.Certificates.begin(), data.Certificates.end(), empty)) {
    return dirty;
  }
  reflect::List<std::optional<Certificate>> kept;
  kept.SetNil(false);
  for (auto& c : data.Certificates) {
    if (!empty(c)) {
      kept.push_back(std::move(c));
    } else if (c) {
      log::Debugf("Delete certificate %v for domains %v which have no value.",
                  describeCertificate(*c),
                  "[" + base::strings::Join(c->Domain.ToStrArray(), " ") + "]");
    }
  }
  data.Certificates = std::move(kept);
  dirty = true;
  return dirty;
}

std::shared_ptr<Store> NewLocalStore(const std::string& path) {
  return std::make_shared<LocalStore>(path);
}

}  // namespace korvane::provider::acme
