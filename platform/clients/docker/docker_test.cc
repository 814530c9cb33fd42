/*
 * Runs docker::Client against a FakeDocker engine and checks both what the caller gets back and
 * what the engine was sent. The DockerClient fixture gives each parameterized test its own fake
 * and a client on the unix socket or on TLS, so a failure under one suffix only points at the
 * transport. Tests first put state into the fake, then call the client, then read the results or
 * the fake's record of requests and updates. The remaining tests build clients by hand for bad
 * certificates, silent engines and bad hosts, or call the decoders directly without a connection.
 */
#include "platform/clients/docker/docker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test/fakedocker/fake_docker.h"

namespace docker {
namespace {

using test::fakedocker::FakeDocker;
using test::fakedocker::json;

// Every test runs on the unix socket and on TLS with the fake's client certificate.
class DockerClient : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the transport: true is TLS, false the unix socket. EXPECT is used because
  // the ASSERT macros need a function that returns void; the text after << is evaluated only on
  // failure, so error() is not called on a good result.
  ClientPtr NewClient() {
    ClientOptions o;
    if (GetParam()) {
      o.Host = fake_.TLSHost();
      o.TLS = TLSFiles{fake_.ClientFiles().CAFile, fake_.ClientFiles().CertFile,
                       fake_.ClientFiles().KeyFile};
    } else {
      o.Host = fake_.UnixHost();
    }
    auto c = Client::New(o);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return *c;
  }
  FakeDocker fake_;
  base::Context ctx_;
};

TEST_P(DockerClient, InfoAndVersionUnderTheAPIPrefix) {
  auto c = NewClient();
  fake_.SetSwarm("active", false);
  auto info = c->Info(ctx_);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Swarm.LocalNodeState, "active");
  EXPECT_FALSE(info->Swarm.ControlAvailable);
  auto v = c->ServerVersion(ctx_);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->APIVersion, "1.41");
  // The path carries the default APIVersion of ClientOptions, 1.30, although the engine reports
  // 1.41. Being the first request, it also shows that nothing was sent before Info.
  EXPECT_EQ(fake_.Requests().front(), "GET /v1.30/info");
}

TEST_P(DockerClient, ConfigsRoundTripWithFiltersAndEngineErrors) {
  auto c = NewClient();
  // The explicit length 4 keeps the NUL byte in the data; the plain const char* constructor would
  // stop after "a". The bytes must survive base64 in both directions.
  auto id = c->ConfigCreate(ctx_, {.Name = "creds", .Data = std::string("a\0b\n", 4)});
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  // A second config makes the filter matter: without it the list would have one entry whether or
  // not the filter was applied.
  fake_.AddConfig("other", "x");
  auto list = c->ConfigList(ctx_, {{"name", {"creds"}}});
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, *id);
  EXPECT_EQ((*list)[0].Spec.Data, std::string("a\0b\n", 4));
  // This is {"name":{"creds":true}} percent-encoded: %7B and %7D are the braces, %22 the quote and
  // %3A the colon.
  EXPECT_NE(fake_.Requests().back().find("filters=%7B%22name%22%3A%7B%22creds%22%3Atrue%7D%7D"),
            std::string::npos)
      << fake_.Requests().back();

  auto dup = c->ConfigCreate(ctx_, {.Name = "creds", .Data = "y"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Is(&kConflict));
  EXPECT_EQ(dup.error().Code(), 409);
  EXPECT_NE(dup.error().Message().find("name conflicts"), std::string::npos);

  ASSERT_TRUE(c->ConfigRemove(ctx_, *id).has_value());
  // Removing the same ID again must give the 404 identity, with the engine's own message as the
  // error text.
  auto gone = c->ConfigRemove(ctx_, *id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(&kNotFound));
  EXPECT_EQ(gone.error().Message(), "config " + *id + " not found");
}

TEST_P(DockerClient, ServiceUpdateKeepsUnmodelledFieldsAndRefusesStaleVersions) {
  auto c = NewClient();
  // ServiceSpec has no field for the image, so the image can survive the update below only by way
  // of Raw.
  std::string id = fake_.AddService(
      {{"Name", "web"},
       {"Labels", {{"a", "1"}}},
       {"TaskTemplate", {{"ContainerSpec", {{"Image", "nginx:1"}}}, {"Networks", json::array()}}},
       {"Mode", {{"Replicated", {{"Replicas", 2}}}}}});
  auto svcs = c->ServiceList(ctx_, {{"label", {"a=1"}}});
  ASSERT_TRUE(svcs.has_value()) << svcs.error().Message();
  ASSERT_EQ(svcs->size(), 1u);
  Service s = (*svcs)[0];
  EXPECT_EQ(s.Spec.Replicas, 2u);
  s.Spec.Networks.push_back({.Target = "n1", .Aliases = {"x"}});
  // The version comes from the listing just made, so the engine accepts it. The new network is
  // added to a spec that still holds its Raw.
  ASSERT_TRUE(c->ServiceUpdate(ctx_, s.ID, s.Version, s.Spec).has_value());

  json stored = fake_.Service(id);
  EXPECT_EQ(stored["Spec"]["TaskTemplate"]["ContainerSpec"]["Image"], "nginx:1");
  EXPECT_EQ(stored["Spec"]["TaskTemplate"]["Networks"][0]["Target"], "n1");
  EXPECT_EQ(stored["Spec"]["TaskTemplate"]["Networks"][0]["Aliases"][0], "x");

  // s still holds the version from before the first update, so the same call is now out of
  // sequence. The count of 1 below shows that the refused update was not applied.
  auto stale = c->ServiceUpdate(ctx_, s.ID, s.Version, s.Spec);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().Is(&kConflict));
  EXPECT_EQ(stale.error().Message(), "rpc error: code = Unknown desc = update out of sequence");
  EXPECT_EQ(fake_.ServiceUpdates(), 1);
}

TEST_P(DockerClient, ServiceLogsStreamTheMultiplexedFrames) {
  auto c = NewClient();
  std::string id = fake_.AddService({{"Name", "web"}});
  fake_.SetServiceLogs(id, "out line\n", "err line\n");
  auto s = c->ServiceLogs(ctx_, id, {.ShowStdout = true, .ShowStderr = true});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  std::string all;
  char buf[5];  // smaller than a frame header: the body must come in pieces
  while (true) {
    auto n = (*s)->Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(base::ErrEOF)) << n.error().Message();
      break;
    }
    all.append(buf, *n);
  }
  // Two frames, each an 8-byte header and a 9-byte payload, 34 bytes in all. The first header byte
  // names the stream, 1 for stdout and 2 for stderr; the second header starts at 8 + 9 = 17.
  ASSERT_EQ(all.size(), 8u + 9u + 8u + 9u);
  EXPECT_EQ(all[0], 1);
  EXPECT_EQ(all.substr(8, 9), "out line\n");
  EXPECT_EQ(all[17], 2);

  // An engine error is reported when the stream is opened, not by the first Read.
  auto missing = c->ServiceLogs(ctx_, "nope", {.ShowStdout = true});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "service nope not found");
}

TEST_P(DockerClient, EventStreamFiltersAndEndsWithItsContext) {
  auto c = NewClient();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto stream = c->Events(ctx, {{"type", {"container"}}});
  // The stream is opened on a thread of its own, so the test waits until the fake has it before
  // emitting events.
  fake_.WaitForEventStreams(1);
  // The filter asks for container events only. This network event comes first, so receiving
  // "start" below proves it was left out.
  fake_.Emit({{"Type", "network"}, {"Action", "create"}});
  fake_.Emit({{"Type", "container"},
              {"Action", "start"},
              {"Actor", {{"ID", "c1"}, {"Attributes", {{"name", "web"}}}}},
              {"time", 5}});
  auto ev = stream.Events.Recv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Action, "start");
  EXPECT_EQ(ev->Actor.ID, "c1");
  EXPECT_EQ(ev->Actor.Attributes["name"], "web");
  EXPECT_EQ(ev->Time, 5);
  // Cancelling gives one error on Errors and then closed channels, so the last Recv on Events
  // returns no value instead of blocking.
  cancel();
  auto err = stream.Errors.Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(base::ErrCanceled)) << err->Message();
  EXPECT_FALSE(stream.Events.Recv().has_value());
}

TEST_P(DockerClient, EventStreamEndedByTheEngineGivesEOF) {
  auto c = NewClient();
  // This context is not cancelled, so the stream can end here only because the engine closed it,
  // which must read as EOF and not as a cancellation.
  auto stream = c->Events(ctx_, {});
  fake_.WaitForEventStreams(1);
  fake_.EndEventStreams();
  auto err = stream.Errors.Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(base::ErrEOF)) << err->Message();
}

TEST_P(DockerClient, ContainersListAndInspect) {
  auto c = NewClient();
  // The port "443/tcp" has null in place of bindings, as the engine reports a port that is exposed
  // but not published. It must decode to an empty list, not to an error.
  fake_.AddContainer(
      {{"Id", "c1"},
       {"Name", "/web"},
       {"State", {{"Status", "running"}, {"Running", true}, {"Health", {{"Status", "healthy"}}}}},
       {"Config", {{"Labels", {{"korvane.port", "80"}}}}},
       {"HostConfig", {{"NetworkMode", "bridge"}}},
       {"NetworkSettings",
        {{"Networks", {{"bridge", {{"NetworkID", "n1"}, {"IPAddress", "172.17.0.2"}}}}},
         {"Ports",
          {{"80/tcp", {{{"HostIp", "0.0.0.0"}, {"HostPort", "8080"}}}}, {"443/tcp", nullptr}}}}}});
  // The stopped container must be missing from the list, because ContainerList is called with its
  // default all = false.
  fake_.AddContainer({{"Id", "c2"}, {"Name", "/stopped"}, {"State", {{"Running", false}}}});
  auto list = c->ContainerList(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Names[0], "/web");
  auto in = c->ContainerInspect(ctx_, "c1");
  ASSERT_TRUE(in.has_value()) << in.error().Message();
  EXPECT_EQ(in->Config.Labels["korvane.port"], "80");
  EXPECT_EQ(in->HostConfig.NetworkMode, "bridge");
  EXPECT_EQ(in->State->Health->Status, "healthy");
  EXPECT_EQ(in->NetworkSettings->Networks["bridge"].IPAddress, "172.17.0.2");
  EXPECT_EQ(in->Ports["80/tcp"][0].HostPort, "8080");
  EXPECT_TRUE(in->Ports["443/tcp"].empty());
  auto none = c->ContainerInspect(ctx_, "zz");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "No such container: zz");
}

// The generator turns the parameter into the suffix "Unix" or "TLS", so a test's name tells its
// transport.
INSTANTIATE_TEST_SUITE_P(Transports, DockerClient, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Unix"; });

// The first two clients are built without error, since New only reads files; trust is settled when
// Info connects. The third fails already in New, because its CA file cannot be read, and the error
// must name that path.
TEST(DockerClientTLS, RefusesAnEngineItDoesNotTrustAndAnEngineRefusesNoCertificate) {
  FakeDocker fake;
  FakeDocker other;
  const auto& files = fake.ClientFiles();
  auto wrongCA =
      Client::New({.Host = fake.TLSHost(),
                   .TLS = TLSFiles{other.ClientFiles().CAFile, files.CertFile, files.KeyFile}});
  ASSERT_TRUE(wrongCA.has_value());
  auto r = (*wrongCA)->Info({});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(&base::kNetwork)) << r.error().Message();

  auto noCert = Client::New({.Host = fake.TLSHost(), .TLS = TLSFiles{files.CAFile, "", ""}});
  ASSERT_TRUE(noCert.has_value());
  EXPECT_FALSE((*noCert)->Info({}).has_value());

  auto missing = Client::New({.Host = fake.TLSHost(), .TLS = TLSFiles{"/nonexistent/ca.pem"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("/nonexistent/ca.pem"), std::string::npos);
}

TEST(DockerClientTLS, SilentEngineEndsWithTheContext) {
  // Connections are accepted by the kernel's backlog and never answered.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind, and getsockname reads it back for
  // the host strings.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));
  // The plain client gets stuck waiting for an answer, the TLS client already in its handshake.
  // The context must end both waits.
  for (auto o : {ClientOptions{.Host = "http://127.0.0.1:" + port},
                 ClientOptions{.Host = "tcp://127.0.0.1:" + port,
                 .TLSMaterial = TLSPEM{.InsecureSkipVerify = true}}}) {
    auto c = Client::New(o);
    ASSERT_TRUE(c.has_value());
    // The deadline of 100 ms has to be what ends Info. cancel runs only after the result is in, so
    // it cannot turn the error into ErrCanceled.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
    auto r = (*c)->Info(ctx);
    cancel();
    ASSERT_FALSE(r.has_value()) << o.Host;
    EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Message();
  }
  ::close(fd);
}

TEST(DockerClientDecode, BadAnswersGiveClearErrors) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The cases follow the order of checks in the decoder: JSON syntax, then the outer array, then
  // field types. Index -1 is a valid JSON integer but is refused for an unsigned field, and nested
  // errors name just the innermost key.
  const Case cases[] = {
      {"not json", "unable to decode service list: invalid JSON"},
      {"{}", "unable to decode service list: expected a JSON array"},
      {R"([{"ID": 5}])", "unable to decode service list: unexpected JSON type for field \"ID\""},
      {R"([{"Version": {"Index": -1}}])",
       "unable to decode service list: unexpected JSON type for field \"Index\""},
      {R"([{"Spec": {"TaskTemplate": {"Networks": {}}}}])",
       "unable to decode service list: unexpected JSON type for field \"Networks\""},
  };
  for (const auto& c : cases) {
    auto r = decode::ServicesBody(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The field has the right JSON type here, but its text is not valid base64, which must fail the
  // decoding too.
  auto bad = decode::ConfigsBody(R"([{"Spec": {"Data": "!!"}}])");
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(decode::ErrorMessage(R"({"message": "no such service"})"), "no such service");
  EXPECT_EQ(decode::ErrorMessage("plain text"), "plain text");
}

TEST(DockerClientHost, BadHostsAreRefused) {
  // In turn: no host, no scheme, an unsupported scheme, and a unix scheme without a path.
  for (std::string host : {"", "docker.sock", "ftp://x", "unix://"}) {
    EXPECT_FALSE(Client::New({.Host = host}).has_value()) << host;
  }
  // A well-formed path to a socket that does not exist passes New, because nothing is dialled
  // there; the failure comes with the first request.
  EXPECT_FALSE(Client::New({.Host = "unix:///nonexistent.sock"}).value()->Info({}).has_value());
}

}  // namespace
}  // namespace docker
