/*
 * Runs a private named for a test, with its zone, key and configuration generated in a temporary
 * folder. Start makes the folder, the key and the zone file once, then picks a port, writes the
 * configuration, launches named and polls it, repeating these steps if the port turns out to be
 * taken. A server is handed out only after it has answered for its zone, so a test can query or
 * update it at once.
 */
#include "test/bind9/bind9.h"

#include <sys/random.h>

#include <chrono>
#include <thread>

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/dns/client.h"

namespace test::bind9 {

namespace {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked for or be interrupted, so got advances only by
    // what really arrived.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r > 0) {
      got += size_t(r);
    }
  }
  return out;
}

std::string Relative(const std::string& name, const std::string& zone) {
  std::string n = name;
  if (!n.empty() && n.back() == '.') {
    n.pop_back();
  }
  if (n == zone) {
    return "@";
  }
  const std::string suffix = "." + zone;
  // The suffix includes the dot, so a name that merely ends in the same letters does not match.
  // With zone "qv.test", "a.qv.test" has 9 characters and the suffix 8, which leaves "a".
  if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return n.substr(0, n.size() - suffix.size());
  }
  return n + ".";
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  if (access(kNamedBinary, X_OK) != 0) {
    return base::Errorf("%s is missing: install the Debian package bind9", kNamedBinary);
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Server> s(new Server());
  s->options_ = std::move(options);
  if (auto st = s->dir_.Make("/tmp/qv-bind9-"); !st) {
    return st.error();
  }
  const std::string& dir = s->dir_.Path();
  const std::string& zone = s->options_.Zone;
  s->key_.Name = "qv-update-key.";
  s->key_.Algorithm = s->options_.KeyAlgorithm;
  s->key_.Secret = RandomBytes(32);
  // Both forms are kept: the raw 32 bytes in the key for signing, and their 44 characters of
  // base64 for named's configuration.
  s->secretBase64_ = base::base64::StdEncoding.EncodeToString(s->key_.Secret);

  std::string records = base::Sprintf(
      "$TTL 60\n"
      "@ IN SOA ns.%s. hostmaster.%s. 1 3600 600 86400 1\n"
      "@ IN NS ns.%s.\n"
      "ns IN A 127.0.0.1\n",
      zone, zone, zone);
  for (const auto& n : s->options_.Names) {
    records += Relative(n, zone) + " IN A 127.0.0.1\n";
  }
  for (const auto& r : s->options_.Records) {
    records += r + "\n";
  }
  if (auto st = peerprocess::WriteFile(dir + "/zone.db", records); !st) {
    return st.error();
  }

  // A port found free can be taken by another process before named binds it. Attempts 0, 1 and 2
  // may be followed by another, so named is started at most four times.
  for (int attempt = 0;; attempt++) {
    auto ports = peerprocess::FreePorts(1);
    if (ports.empty()) {
      return base::NewError("no free loopback port");
    }
    s->port_ = ports[0];
    // Written anew on each attempt because the port changes. All of named's own files are pointed
    // into the temporary folder, and the empty controls block keeps it from opening its control
    // channel, which could clash with another named on the machine.
    std::string conf = base::Sprintf(
        "options {\n"
        "  directory \"%s\";\n"
        "  pid-file \"%s/named.pid\";\n"
        "  session-keyfile \"%s/session.key\";\n"
        "  managed-keys-directory \"%s\";\n"
        "  listen-on port %d { 127.0.0.1; };\n"
        "  listen-on-v6 { none; };\n"
        "  recursion no;\n"
        "  dnssec-validation no;\n"
        "  allow-query { any; };\n"
        "  notify no;\n"
        "};\n"
        "controls { };\n"
        "key \"%s\" { algorithm %s; secret \"%s\"; };\n"
        "zone \"%s\" {\n"
        "  type primary;\n"
        "  file \"%s/zone.db\";\n"
        "  journal \"%s/zone.db.jnl\";\n"
        "  allow-update { key \"%s\"; };\n"
        "};\n",
        dir, dir, dir, dir, s->port_, s->key_.Name, s->options_.KeyAlgorithm, s->secretBase64_,
        zone, dir, dir, s->key_.Name);
    if (auto st = peerprocess::WriteFile(dir + "/named.conf", conf); !st) {
      return st.error();
    }
    // -g: foreground with the log on standard error; -n 1: one worker thread is plenty.
    auto st = s->process_.Start({kNamedBinary, "-g", "-n", "1", "-4", "-c", dir + "/named.conf"},
                                {}, dir + "/named.log");
    if (!st) {
      return st.error();
    }
    clients::dns::Client client(std::chrono::milliseconds(200));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends early if named exits, so a bad configuration does not cost the full 30 seconds.
    while (std::chrono::steady_clock::now() < deadline && s->process_.Running()) {
      auto reply =
          client.Exchange(clients::dns::NewQuery(zone, clients::dns::TypeSOA), s->Address());
      // A reply alone is not enough: success with an SOA record in the answer shows that the zone
      // itself is loaded.
      if (reply && reply->Rcode == clients::dns::RcodeSuccess && !reply->Answer.empty()) {
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string log = s->process_.LogTail();
    s->process_.Kill();
    // Only a port clash is worth another round; other failures are returned at once with the log.
    if (attempt < 3 && base::strings::Contains(log, "address in use")) {
      continue;
    }
    return base::Errorf("named did not come up on port %d:\n%s", s->port_, log);
  }
}

std::string Server::Address() const { return base::Sprintf("127.0.0.1:%d", port_); }

}  // namespace test::bind9
