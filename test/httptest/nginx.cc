// Debian's nginx as a real peer: its own prefix, configuration and logs in a temporary folder.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/file.h"
#include "test/httptest/httptest.h"

namespace httptest {

namespace {

// Runs a real nginx out of a temporary folder for the lifetime of one object. The constructor
// makes the folder, picks three ports, writes the certificate, key and configuration with the
// placeholders filled in, starts the process and polls until the ports in use accept connections.
// A failure on the way leaves ok_ false and a reason in error_, so a test has to look at Ok()
// first. The destructor stops the process before it removes the folder.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains `from`
  // cannot loop forever.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

bool CanConnect(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), uint16_t(port)}, ec);
  return !ec;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

}  // namespace

bool Nginx::Available() { return access("/usr/sbin/nginx", X_OK) == 0; }

Nginx::Nginx(std::string serverBlocks) {
  if (!Available()) {
    error_ =
        "nginx is not installed: install the Debian package nginx (scripts/install-deps.sh does)";
    return;
  }
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/qv-nginx-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  const auto ports = test::peerprocess::FreePorts(3);
  if (ports.size() != 3) {
    error_ = "no free loopback ports";
    return;
  }
  port_ = ports[0];
  port2_ = ports[1];
  port3_ = ports[2];
  WriteFile(dir_ + "/cert.pem", LocalhostCert().CertPEM);
  WriteFile(dir_ + "/key.pem", LocalhostCert().KeyPEM);
  // The closing brace is part of the pattern, so replacing {PORT} leaves {PORT2} and {PORT3}
  // alone.
  ReplaceAll(serverBlocks, "{PORT}", std::to_string(port_));
  ReplaceAll(serverBlocks, "{PORT2}", std::to_string(port2_));
  ReplaceAll(serverBlocks, "{PORT3}", std::to_string(port3_));
  ReplaceAll(serverBlocks, "{DIR}", dir_);
  ReplaceAll(serverBlocks, "{CERT}", dir_ + "/cert.pem");
  ReplaceAll(serverBlocks, "{KEY}", dir_ + "/key.pem");
  std::ostringstream conf;
  // nginx honours the user directive only with super-user rights, so it is written only when
  // running as root.
  if (geteuid() == 0) {
    conf << "user root;\n";
  }
  conf << "worker_processes 1;\n"
       << "pid " << dir_ << "/nginx.pid;\n"
       << "error_log " << dir_ << "/error.log warn;\n"
       << "events { worker_connections 256; }\n"
       << "http {\n"
       << "  access_log off;\n"
       << "  client_body_temp_path " << dir_ << "/body;\n"
       << "  proxy_temp_path " << dir_ << "/proxy;\n"
       << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
       << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
       << "  scgi_temp_path " << dir_ << "/scgi;\n"
       << serverBlocks << "\n}\n";
  WriteFile(dir_ + "/nginx.conf", conf.str());
  std::filesystem::create_directories(dir_ + "/www");
  // In the foreground and one process: a master's workers outlive a master that is killed
  // (they keep serving), while the one process dies with the test.
  auto started = process_.Start({"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e",
                                 dir_ + "/error.log", "-g", "daemon off; master_process off;"},
                                {}, dir_ + "/stderr.log");
  if (!started) {
    error_ = "nginx did not start: " + started.error().Message();
    return;
  }
  // The placeholders are already replaced here, so finding the port's digits in the text shows
  // that the blocks use it. The first port is waited for in every case, so the blocks must listen
  // on {PORT}.
  bool needs2 = serverBlocks.find(std::to_string(port2_)) != std::string::npos;
  bool needs3 = serverBlocks.find(std::to_string(port3_)) != std::string::npos;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked on each round, so a rejected configuration is reported at once with the log instead
    // of after the full ten seconds.
    if (!process_.Running()) {
      error_ = "nginx exited: " + ErrorLog();
      return;
    }
    if (CanConnect(port_) && (!needs2 || CanConnect(port2_)) && (!needs3 || CanConnect(port3_))) {
      ok_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "nginx did not start: " + ErrorLog();
}

Nginx::~Nginx() {
  process_.Terminate(std::chrono::seconds(5));
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Nginx::ErrorLog() const { return base::ReadFile(dir_ + "/error.log").value_or(""); }

}  // namespace httptest
