/*
 * Calls the API server in process, with no channel, over recording doubles, and checks the status,
 * the response and the calls made behind it. Small helpers build one request each and hand back
 * only the status; a table runs them against injected errors, and the later tests follow the data
 * through instead. The doubles append to one log, d.calls, so comparing it checks both how far a
 * request got and in which order. They write into the Doubles object itself, which is therefore
 * declared before the server and outlives it.
 */
#include "pkg/api/quorvessactl/server.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/api/quorvessactl/testing.h"

namespace quorvessa::quorvessactl {
namespace {

using testing::Doubles;
using Code = grpc::StatusCode;
using Calls = std::vector<std::string>;

// The cause injected by the failure cases; its short text shows in the expected messages where the
// server appends the cause to its own prefix.
const base::Error kBoom = base::NewError("boom");

// Both parts go in as raw JSON text, so that a case can send an empty or broken one and see which
// of the two is named in the refusal.
grpc::Status deploy(APIServer& s, std::string server, std::string provider) {
  ::DeployRequest req;
  req.set_server_cfg_json(std::move(server));
  req.set_provider_cfg_json(std::move(provider));
  Empty out;
  return s.Deploy(base::Background(), req, &out);
}

// Force is set here, which is why the log entry reads "backup zip true"; a request that leaves it
// unset is logged with "false".
grpc::Status backup(APIServer& s, std::string type) {
  ::BackupRequest req;
  req.set_archive_type(std::move(type));
  req.set_force(true);
  ::BackupResponse out;
  return s.Backup(base::Background(), req, &out);
}

// The archive is three bytes long, and that length is the last word of the log entry "restore rar
// 3".
grpc::Status restoreArchive(APIServer& s, std::string type) {
  ::RestoreRequest req;
  req.set_archive_type(std::move(type));
  req.set_archive("abc");
  Empty out;
  return s.Restore(base::Background(), req, &out);
}

grpc::Status useAccount(APIServer& s) {
  ::UseACMEAccountRequest req;
  req.set_name("acct");
  Empty out;
  return s.UseACMEAccount(base::Background(), req, &out);
}

::AddACMEAccountRequest accountRequest() {
  ::AddACMEAccountRequest req;
  // These fields are enough to pass validation, with key type, URI and private key left unset; a
  // case starts from here and changes only what it is about.
  req.set_name("acct");
  req.set_email("ops@example.com");
  req.set_ca_server("https://ca.example/dir");
  return req;
}

// Takes its own copy of the request, so a test can go on changing the one it passed and send it
// again.
grpc::Status addAccount(APIServer& s, ::AddACMEAccountRequest req) {
  Empty out;
  return s.AddACMEAccount(base::Background(), req, &out);
}

// All three fields are parameters because the cases blank them one after another to see which is
// reported first.
grpc::Status addCertificate(APIServer& s, std::string account, std::string cert, std::string key) {
  ::AddACMECertificateRequest req;
  req.set_account_name(std::move(account));
  req.set_certificate(std::move(cert));
  req.set_key(std::move(key));
  Empty out;
  return s.AddACMECertificate(base::Background(), req, &out);
}

// Has the very signature of the table's call member, as do useAccount and listAccounts, so the
// cases name it without a lambda.
grpc::Status listNodes(APIServer& s) {
  ::ListNodesResponse out;
  return s.ListNodes(base::Background(), Empty(), &out);
}

grpc::Status listAccounts(APIServer& s) {
  ::ListACMEAccountsResponse out;
  return s.ListACMEAccounts(base::Background(), Empty(), &out);
}

// Every refusal and failure of the server: its code, its message, and how far the request got.
TEST(APIServer, CodesAndMessages) {
  // One row of the table: setup changes the doubles before the server is built, call sends a
  // single request, and the remaining members are what must come out.
  struct Case {
    std::string name;
    std::function<void(Doubles&)> setup;
    std::function<grpc::Status(APIServer&)> call;
    Code code;
    std::string message;
    // The whole expected log, in order; an empty list means the request was refused before it
    // reached any double.
    Calls calls;
  };
  auto noSetup = [](Doubles&) {};
  // The rows also fix the order of the checks. Using or adding an account asks for the ACME status
  // first, so an empty add request is refused with FAILED_PRECONDITION while ACME is on, though it
  // is invalid too. A certificate has its fields checked first, in the order account name,
  // certificate, key, and a bad one leaves no "status" in the log.
  const Case cases[] = {
      {"deploy without server part",
       noSetup,
       [](APIServer& s) { return deploy(s, "", "{}"); },
       Code::INVALID_ARGUMENT,
       "unable to unmarshal server configuration: ",
       {}},
      {"deploy with a bad provider part",
       noSetup,
       [](APIServer& s) { return deploy(s, "{}", "[1"); },
       Code::INVALID_ARGUMENT,
       "unable to unmarshal provider configuration: ",
       {}},
      {"deploy fails",
       [](Doubles& d) { d.deployErr = kBoom; },
       [](APIServer& s) { return deploy(s, "{}", "{}"); },
       Code::INTERNAL,
       "unable to deploy new configuration: boom",
       {"deploy"}},
      {"deploy",
       noSetup,
       [](APIServer& s) { return deploy(s, "{}", "{}"); },
       Code::OK,
       "",
       {"deploy"}},
      {"backup of upper-case TAR",
       noSetup,
       [](APIServer& s) { return backup(s, "TAR"); },
       Code::INVALID_ARGUMENT,
       "unsupported archive type: TAR",
       {}},
      {"backup of no type",
       noSetup,
       [](APIServer& s) { return backup(s, ""); },
       Code::INVALID_ARGUMENT,
       "unsupported archive type: ",
       {}},
      {"backup fails",
       [](Doubles& d) { d.backupErr = kBoom; },
       [](APIServer& s) { return backup(s, "zip"); },
       Code::INTERNAL,
       "unable to generate backup archive: boom",
       {"backup zip true"}},
      {"restore of any type reaches the restorer",
       [](Doubles& d) { d.restoreErr = base::NewError("unsupported archive type: rar"); },
       [](APIServer& s) { return restoreArchive(s, "rar"); },
       Code::INTERNAL,
       "unable to restore the backup archive: unsupported archive type: rar",
       {"restore rar 3"}},
      {"list nodes fails",
       [](Doubles& d) { d.listNodesErr = kBoom; },
       listNodes,
       Code::INTERNAL,
       "unable to list nodes: boom",
       {"list nodes"}},
      {"list accounts fails",
       [](Doubles& d) { d.listAccountsErr = kBoom; },
       listAccounts,
       Code::INTERNAL,
       "unable to list ACME accounts: boom",
       {"list accounts"}},
      {"use while status fails",
       [](Doubles& d) { d.statusErr = kBoom; },
       useAccount,
       Code::INTERNAL,
       "unable to check ACME status: boom",
       {"status"}},
      {"use while ACME is on",
       [](Doubles& d) { d.acmeEnabled = true; },
       useAccount,
       Code::FAILED_PRECONDITION,
       "ACME provider is already enabled on this cluster",
       {"status"}},
      {"use fails",
       [](Doubles& d) { d.useErr = kBoom; },
       useAccount,
       Code::INTERNAL,
       "unable to use acme account \"acct\": boom",
       {"status", "use acct"}},
      {"add while ACME is on, before validation",
       [](Doubles& d) { d.acmeEnabled = true; },
       [](APIServer& s) { return addAccount(s, ::AddACMEAccountRequest()); },
       Code::FAILED_PRECONDITION,
       "ACME provider is already enabled on this cluster",
       {"status"}},
      {"add an invalid account",
       noSetup,
       [](APIServer& s) { return addAccount(s, ::AddACMEAccountRequest()); },
       Code::INVALID_ARGUMENT,
       "invalid acme account: account name is mandatory",
       {"status"}},
      {"add a key without registration",
       noSetup,
       [](APIServer& s) {
         // The request is valid but for this key: a private key has to come with the URI of its
         // registration.
         auto req = accountRequest();
         req.set_private_key("k");
         return addAccount(s, req);
       },
       Code::INVALID_ARGUMENT,
       "invalid acme account: missing registration URI",
       {"status"}},
      {"add fails",
       [](Doubles& d) { d.addErr = kBoom; },
       [](APIServer& s) { return addAccount(s, accountRequest()); },
       Code::INTERNAL,
       "unable to add acme account \"acct\": boom",
       {"status", "add acct"}},
      {"add and use, use fails",
       [](Doubles& d) { d.useErr = kBoom; },
       [](APIServer& s) {
         // With use set, one request takes two steps, add and then use. The add is not undone when
         // the second step fails, which is why the message reports both outcomes.
         auto req = accountRequest();
         req.set_use(true);
         return addAccount(s, req);
       },
       Code::INTERNAL,
       "account \"acct\" added successfully but could not be used in cluster: boom",
       {"status", "add acct", "use acct"}},
      {"certificate with nothing",
       noSetup,
       [](APIServer& s) { return addCertificate(s, "", "", ""); },
       Code::INVALID_ARGUMENT,
       "invalid certificate: missing account name",
       {}},
      {"certificate without certificate",
       noSetup,
       [](APIServer& s) { return addCertificate(s, "acct", "", "k"); },
       Code::INVALID_ARGUMENT,
       "invalid certificate: missing certificate",
       {}},
      {"certificate without key",
       noSetup,
       [](APIServer& s) { return addCertificate(s, "acct", "c", ""); },
       Code::INVALID_ARGUMENT,
       "invalid certificate: missing private key",
       {}},
      {"certificate while ACME is on",
       [](Doubles& d) { d.acmeEnabled = true; },
       [](APIServer& s) { return addCertificate(s, "acct", "c", "k"); },
       Code::FAILED_PRECONDITION,
       "ACME provider is already enabled on this cluster",
       {"status"}},
      {"certificate of an unknown account",
       [](Doubles& d) { d.findErr = kBoom; },
       [](APIServer& s) { return addCertificate(s, "acct", "c", "k"); },
       Code::INTERNAL,
       "unable to find ACME account \"acct\": boom",
       {"status", "find acct"}},
      {"certificate add fails",
       [](Doubles& d) { d.addCertErr = kBoom; },
       [](APIServer& s) { return addCertificate(s, "acct", "c", "k"); },
       Code::INTERNAL,
       "unable to add certificate: boom",
       {"status", "find acct", "add certificate acct"}},
  };
  for (const auto& c : cases) {
    // Puts the case's name into each failure below, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    // A new log and clean error fields for each row, so the rows can be reordered or removed
    // freely.
    Doubles d;
    c.setup(d);
    auto server = NewAPIServer(d.Dependencies());
    grpc::Status st = c.call(*server);
    EXPECT_EQ(st.error_code(), c.code);
    // An expected message ending in ": " is compared as a prefix, which leaves the JSON parser's
    // own wording after it open. Others must match whole, including the empty message of a
    // successful call.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(st.error_message().starts_with(c.message)) << st.error_message();
    } else {
      EXPECT_EQ(st.error_message(), c.message);
    }
    // Compares the full sequence, so an additional call fails the case just as a missing one does.
    EXPECT_EQ(d.calls, c.calls);
  }
}

// Sends two adds through one server, the first with the optional fields unset and the second with
// them filled, then compares what reached the account manager.
TEST(APIServer, AddedAccountCarriesTheRequest) {
  Doubles d;
  auto server = NewAPIServer(d.Dependencies());
  auto req = accountRequest();
  ASSERT_TRUE(addAccount(*server, req).ok());
  // The same request is sent again, so the e-mail and CA server stay as they were and only the
  // fields set from here on differ.
  req.set_name("other");
  // The request's name for the key type is translated on the way: "EC384" arrives in the account
  // as "P384".
  req.set_key_type("EC384");
  req.set_uri("https://ca.example/acct/1");
  // The length is given explicitly, so the key is exactly two raw bytes, and the size of 2 is
  // checked on the other side.
  req.set_private_key(std::string("\x30\x01", 2));
  req.set_use(true);
  ASSERT_TRUE(addAccount(*server, req).ok());

  // Stops the test here on a wrong count, since the lines below index both elements.
  ASSERT_EQ(d.added.size(), 2u);
  EXPECT_EQ(d.added[0].KeyType, "4096");  // an empty key type is RSA 4096
  // Without a URI the registration is absent altogether, not present with an empty URI.
  EXPECT_FALSE(d.added[0].Registration.has_value());
  EXPECT_TRUE(d.added[0].PrivateKey.empty());
  EXPECT_FALSE(d.added[0].Current);
  EXPECT_EQ(d.added[0].Email, "ops@example.com");
  EXPECT_EQ(d.added[0].CAServer, "https://ca.example/dir");
  EXPECT_EQ(d.added[1].KeyType, "P384");
  ASSERT_TRUE(d.added[1].Registration.has_value());
  EXPECT_EQ(d.added[1].Registration->URI, "https://ca.example/acct/1");
  EXPECT_EQ(d.added[1].PrivateKey.size(), 2u);
  // The status is asked anew for each request, and "use" follows only the add that had the flag
  // set.
  EXPECT_EQ(d.calls, (Calls{"status", "add acct", "status", "add other", "use other"}));
}

TEST(APIServer, CertificateAndBackupCarryTheRequest) {
  Doubles d;
  auto server = NewAPIServer(d.Dependencies());
  ASSERT_TRUE(addCertificate(*server, "acct", "CERT", "KEY").ok());
  ASSERT_EQ(d.addedCerts.size(), 1u);
  EXPECT_EQ(d.addedCerts[0].AccountName, "acct");
  // The certificate and key text must arrive byte for byte as sent, with no decoding in between;
  // "CERT" would not survive a parser.
  EXPECT_EQ(acme::ChainOf(d.addedCerts[0]), reflect::Bytes({'C', 'E', 'R', 'T'}));
  EXPECT_EQ(d.addedCerts[0].Key, reflect::Bytes({'K', 'E', 'Y'}));
  // The server leaves the domain empty when it hands the certificate over.
  EXPECT_TRUE(d.addedCerts[0].Domain.Main.empty());

  ::BackupRequest req;
  req.set_archive_type("tar");
  ::BackupResponse out;
  ASSERT_TRUE(server->Backup(base::Background(), req, &out).ok());
  EXPECT_EQ(out.archive(), "archive");
  // Only the last entry is compared, because the certificate call above has already written to the
  // same log.
  EXPECT_EQ(d.calls.back(), "backup tar false");
}

// Lists twice through one server: first with nothing to list, which must succeed with no entries,
// then with filled doubles.
TEST(APIServer, Listings) {
  Doubles d;
  auto server = NewAPIServer(d.Dependencies());
  ::ListNodesResponse nodes;
  ASSERT_TRUE(server->ListNodes(base::Background(), Empty(), &nodes).ok());
  EXPECT_EQ(nodes.nodes_size(), 0);
  ::ListACMEAccountsResponse accounts;
  ASSERT_TRUE(server->ListACMEAccounts(base::Background(), Empty(), &accounts).ok());
  EXPECT_EQ(accounts.accounts_size(), 0);

  // Set after the server was built, so this relies on the doubles reading d when called. The
  // strings of the first node all differ, so a value copied into the wrong response field shows up
  // below.
  d.nodes = {
      {"n1", "host", "ACCEPTED", "READY", "ACTIVE", "CONTROL NODE", "10.0.0.1", "REACHABLE",
       "2026-01-01", true},
      {"n2", "data", "ACCEPTED", "DOWN", "DRAIN", "DATA NODE", "10.0.0.2", "N/A", "", false}};
  acme::Account a;
  a.Name = "acct";
  a.Email = "ops@example.com";
  a.CAServer = "https://ca";
  a.Current = true;
  a.PrivateKey = reflect::Bytes({1, 2});
  d.accounts = {a};
  nodes.Clear();
  accounts.Clear();
  ASSERT_TRUE(server->ListNodes(base::Background(), Empty(), &nodes).ok());
  ASSERT_TRUE(server->ListACMEAccounts(base::Background(), Empty(), &accounts).ok());
  // Guards the indexed reads that follow; the order of the nodes must be kept as well, "n1" before
  // "n2".
  ASSERT_EQ(nodes.nodes_size(), 2);
  EXPECT_EQ(nodes.nodes(0).id(), "n1");
  EXPECT_EQ(nodes.nodes(0).name(), "host");
  EXPECT_EQ(nodes.nodes(0).membership(), "ACCEPTED");
  EXPECT_EQ(nodes.nodes(0).status(), "READY");
  EXPECT_EQ(nodes.nodes(0).availability(), "ACTIVE");
  EXPECT_EQ(nodes.nodes(0).role(), "CONTROL NODE");
  EXPECT_EQ(nodes.nodes(0).ip(), "10.0.0.1");
  EXPECT_EQ(nodes.nodes(0).raft_reachability(), "REACHABLE");
  EXPECT_TRUE(nodes.nodes(0).is_leader());
  EXPECT_EQ(nodes.nodes(1).raft_reachability(), "N/A");
  EXPECT_FALSE(nodes.nodes(1).is_leader());
  ASSERT_EQ(accounts.accounts_size(), 1);
  EXPECT_EQ(accounts.accounts(0).name(), "acct");
  EXPECT_EQ(accounts.accounts(0).email(), "ops@example.com");
  EXPECT_EQ(accounts.accounts(0).ca_server(), "https://ca");
  EXPECT_TRUE(accounts.accounts(0).current());
}

// Building a server without these two must work; the failure belongs to the call. The type "tar"
// is one that backup accepts, so the code cannot come from the check of the archive type.
TEST(APIServer, MissingBackupEngineAndRestorerAreInternalErrors) {
  Doubles d;
  auto deps = d.Dependencies();
  deps.backup = nullptr;
  deps.restorer = nullptr;
  auto server = NewAPIServer(deps);
  EXPECT_EQ(backup(*server, "tar").error_code(), Code::INTERNAL);
  EXPECT_EQ(restoreArchive(*server, "tar").error_code(), Code::INTERNAL);
}

}  // namespace
}  // namespace quorvessa::quorvessactl
