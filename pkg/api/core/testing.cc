#include "pkg/api/core/testing.h"

#include <memory>

#include "platform/base/hash.h"

namespace quorvessa::core::testing {

class LogLines::Hook final : public logging::Hook {
 public:
  explicit Hook(LogLines& lines) : lines_(lines) {}
  std::vector<Level> Levels() const override {
    return {logging::kAllLevels.begin(), logging::kAllLevels.end()};
  }
  base::Status Fire(logging::Entry& entry) override {
    std::lock_guard l(lines_.mu_);
    lines_.lines_.push_back({entry.LineLevel(), entry.Message()});
    return base::Ok();
  }

 private:
  LogLines& lines_;
};

LogLines::LogLines() {
  logging::process::SetOutput(std::make_shared<logging::MemoryWriter>());
  logging::process::SetLevel(Level::kDebug);
  logging::process::AddHook(std::make_shared<Hook>(*this));
}

LogLines& LogLines::Get() {
  static LogLines* lines = new LogLines();
  return *lines;
}

void LogLines::Clear() {
  std::lock_guard l(mu_);
  lines_.clear();
}

std::vector<Line> LogLines::With(const std::string& part) const {
  std::lock_guard l(mu_);
  std::vector<Line> out;
  for (const auto& line : lines_) {
    if (line.message.find(part) != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

std::vector<std::string> NamesInShard(const std::string& prefix, char shard, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; out.size() < n; i++) {
    std::string name = prefix + std::to_string(i);
    if (base::Sha256Hex(name)[0] == shard) {
      out.push_back(std::move(name));
    }
  }
  return out;
}

korvane::types::Backend TestBackend(const std::string& url) {
  korvane::types::Backend b;
  b.Servers.emplace("server0", korvane::types::Server{url, 1});
  return b;
}

korvane::types::Frontend TestFrontend(const std::string& backend) {
  korvane::types::Frontend f;
  f.Backend = backend;
  f.PassHostHeader = true;
  f.EntryPoints = reflect::List<std::string>({"http"});
  return f;
}

korvane::tls::Configuration TestTLS(const std::string& cert) {
  korvane::tls::Configuration t;
  t.EntryPoints = reflect::List<std::string>({"https"});
  t.Certificate = korvane::tls::Certificate{cert, "key of " + cert};
  return t;
}

korvane::types::ConfigMessage TestMessage(const std::string& provider,
                                          const std::vector<std::string>& backends,
                                          const std::vector<std::string>& frontends, size_t tls) {
  auto c = std::make_shared<korvane::types::Configuration>();
  c->Backends.MakeEmpty();
  c->Frontends.MakeEmpty();
  for (const auto& name : backends) {
    c->Backends.emplace(name, TestBackend("http://127.0.0.1:8080/" + name));
  }
  for (const auto& name : frontends) {
    c->Frontends.emplace(name, TestFrontend(name));
  }
  for (size_t i = 0; i < tls; i++) {
    c->TLS.push_back(TestTLS("cert-" + std::to_string(i)));
  }
  return {provider, std::move(c)};
}

}  // namespace quorvessa::core::testing
