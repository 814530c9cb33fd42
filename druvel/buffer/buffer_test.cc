/*
 * Sends requests through a Buffer in this process and checks what the next handler and the client
 * each see: limits, retries, spill files, failures and connection hand-over. A typical test gives
 * MustNew the handler of a Backend, runs one request to its end with Serve, then compares the
 * Backend's record with what a Recorder received. Backend records a request before it answers, so
 * an answer function can use the record's size as its attempt number. Checks for leftover files
 * call WaitForFileWork before BufferFiles, because a pool works on the files beside the request's
 * worker.
 */
#include "druvel/buffer/buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "druvel/roundrobin/round_robin.h"
#include "druvel/utils/testing.h"
#include "test/asynctest/work_watch.h"

namespace druvel::buffer {
namespace {

namespace asio = boost::asio;
using utils::testutil::Serve;

// A body handed out in pieces, as a chunked upload arrives; counts what was read of it.
class PiecesBody final : public http::Body {
 public:
  // `piece` must be above 0, or Read would hand out 0 bytes for ever and never reach its end.
  PiecesBody(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  http::Task<base::Result<size_t>> Read(std::span<char> buf) override {
    // The end is told by a call of its own after the last byte, and by the first call for an empty
    // body.
    if (pos_ == data_.size()) {
      co_return base::ErrEOF;
    }
    // With enough room in `buf`, 101 bytes in pieces of 7000 come in one read, and 15000 bytes
    // come as 7000, 7000 and 1000.
    const size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }
  size_t read() const { return pos_; }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

// Letters that depend on their position, so that lost, repeated or swapped pieces show up in a
// comparison. Steps of 7 pass through all 26 letters before repeating, and i / 4096 shifts the
// sequence by one more letter per 4096 bytes, which breaks the plain period of 26. Byte 0 is 'a',
// byte 1 is 'h' and byte 4096 is 'v'.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  }
  return s;
}

// What a backend saw of one forwarded request.
struct Seen {
  std::string host;
  std::string body;
  int64_t contentLength;
  std::vector<std::string> transferEncoding;
};

// A backend that reads the whole body and answers with what `answer` says; `answer` runs after
// the body was read.
struct Backend {
  std::function<http::Task<void>(http::ResponseWriter&, http::Request&)> answer;
  std::vector<Seen> seen;
  // The lambda holds `this`, so a Backend has to stay where it was made while its handler is in
  // use; a copy's handler would still record into the first object. `answer` is looked up at each
  // call, which lets a test set it after construction.
  http::HandlerPtr handler =
      http::HandlerFunc::New([this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        auto body = co_await http::ReadAll(*r.Body);
        EXPECT_TRUE(body.has_value());
        // A failed read is recorded as an empty body; the expectation above tells it from a
        // request that had none.
        seen.push_back({r.URL().Host, body.value_or(""), r.ContentLength, r.TransferEncoding});
        co_await answer(w, r);
      });
};

std::function<http::Task<void>(http::ResponseWriter&, http::Request&)> Answer(int code,
                                                                              std::string body) {
  // Captured by value because the function outlives Answer's parameters. The captures live in the
  // function object and not in the coroutine's frame, so that object must exist until the task
  // ends, as Backend::answer does.
  return [code, body](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    w.WriteHeader(code);
    if (!body.empty()) {
      co_await w.Write(body);
    }
  };
}

std::shared_ptr<Buffer> MustNew(http::HandlerPtr next, const std::vector<optSetter>& opts) {
  auto b = Buffer::New(std::move(next), opts);
  // ASSERT macros need a function returning void, so a failed construction is only recorded here
  // and null is returned.
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return b.value_or(nullptr);
}

// The descriptors of this process that are open on files of the buffer directory.
std::vector<int> BufferFiles() {
  std::vector<int> fds;
  const std::string dir = TempDir().value();
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Linux shows an open file without a name as a path in its directory with " (deleted)" added,
    // so comparing the start of the target finds unnamed files too. A descriptor closed since the
    // listing gives an error and is skipped.
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // The added slash keeps out the directory itself and any sibling whose name merely starts the
    // same.
    if (!ec && target.starts_with(dir + "/")) {
      fds.push_back(std::stoi(e.path().filename().string()));
    }
  }
  return fds;
}

TEST(Buffer, OptionErrors) {
  struct Case {
    optSetter option;
    std::string want;
  };
  const Case cases[] = {
      {MaxRequestBodyBytes(-1), "max bytes should be >= 0 got -1"},
      {MemRequestBodyBytes(-2), "mem bytes should be >= 0 got -2"},
      {MaxResponseBodyBytes(-3), "max bytes should be >= 0 got -3"},
      {MemResponseBodyBytes(-4), "mem bytes should be >= 0 got -4"},
      {Retry("ResponseCode() == \"500\""), "expected int, got string"},
      {Retry("ResponseCode() > 499.0"), "expected int, got float64"},
      {Retry("RequestMethod() < \"Z\""), "unsupported argument: buffer.toString"},
      {Retry("!IsNetworkError()"), "! is not supported"},
      {CondSetter(true, Retry("Attempts()")), "expected predicate, got buffer.toInt"},
      {CondSetter(false, Retry("Attempts()")), ""},
      {MaxRequestBodyBytes(0), ""},
  };
  for (const auto& c : cases) {
    // The next handler may be null since no request is served. A valid option comes first, so the
    // case's error has to come from a later one.
    auto b = Buffer::New(nullptr, {MemRequestBodyBytes(10), c.option});
    if (c.want.empty()) {
      EXPECT_TRUE(b.has_value()) << b.error().Message();
    } else {
      ASSERT_FALSE(b.has_value()) << c.want;
      EXPECT_EQ(b.error().Message(), c.want);
    }
  }
}

TEST(Buffer, RequestBodyLimits) {
  struct Case {
    std::string name;
    size_t size;
    int64_t declared;  // -1: chunked
    int64_t max;
    int64_t mem;
    int want;
  };
  // Both ways of finding an oversized body are covered: by its declared length, before reading,
  // and by counting, for chunked ones. In the last row the limit of 2 MiB lies above the 512 KiB
  // memory threshold, so it is crossed after bytes have already left memory.
  const Case cases[] = {
      {"declared over the limit", 101, 101, 100, 0, 413},
      {"chunked past the limit", 101, -1, 100, 0, 413},
      {"exactly the limit", 100, 100, 100, 0, 200},
      {"chunked at the limit", 100, -1, 100, 10, 200},
      {"no limit", 3 << 20, -1, 0, 0, 200},
      {"no body", 0, 0, 100, 0, 200},
      {"spilled past the limit", 3 << 20, -1, 2 << 20, 512 << 10, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Backend backend{Answer(200, "ok")};
    auto b = MustNew(backend.handler, {MemRequestBodyBytes(c.mem), MaxRequestBodyBytes(c.max)});
    // Pieces of 7000 bytes do not line up with the limits or thresholds, so the larger bodies
    // cross these in the middle of a piece.
    auto body = std::make_shared<PiecesBody>(Pattern(c.size), 7000);
    http::Request r;
    r.SetMethod("POST");
    r.Body = body;
    r.ContentLength = c.declared;
    if (c.declared < 0) {
      r.TransferEncoding = {"chunked"};
    }
    http::Recorder w;
    Serve(io, *b, w, r);
    EXPECT_EQ(w.Code, c.want);
    if (c.want == 413) {
      EXPECT_EQ(w.Body, "Request Entity Too Large");
      EXPECT_TRUE(backend.seen.empty());
      if (c.declared >= 0) {
        EXPECT_EQ(body->read(), 0u);  // refused on its declared length alone
      }
    } else {
      ASSERT_EQ(backend.seen.size(), 1u);
      EXPECT_EQ(backend.seen[0].body, Pattern(c.size));
      // A chunked body is forwarded with its real length, known once it has been read whole, and
      // without the chunked encoding.
      EXPECT_EQ(backend.seen[0].contentLength, static_cast<int64_t>(c.size));
      EXPECT_TRUE(backend.seen[0].transferEncoding.empty());
      EXPECT_EQ(r.TransferEncoding.empty(), c.declared >= 0);  // the incoming one is untouched
    }
    WaitForFileWork();
    EXPECT_TRUE(BufferFiles().empty());
  }
}

// Two servers behind a round robin: the first fails with 502, so the retry sends the buffered
// body again, to the second.
TEST(Buffer, RetrySendsTheBufferedBodyToTheNextServer) {
  asio::io_context io;
  Backend backend;
  backend.answer = [](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    w.Header().Set("X-Server", r.URL().Host);
    w.WriteHeader(r.URL().Host == "a.test" ? http::StatusBadGateway : http::StatusCreated);
    const std::string text = "from " + r.URL().Host;
    co_await w.Write(text);
  };
  auto rr = roundrobin::RoundRobin::New(backend.handler).value();
  ASSERT_TRUE(rr->UpsertServer(*http::Parse("http://a.test"), {}));
  ASSERT_TRUE(rr->UpsertServer(*http::Parse("http://b.test"), {}));
  // Attempt 1 gives 502 and 1 <= 2, so the request is sent again. Attempt 2 gives 201, which is no
  // network error, so its answer is delivered.
  auto b =
      MustNew(rr, {MemRequestBodyBytes(64 << 10), Retry("IsNetworkError() && Attempts() <= 2")});

  const std::string payload = Pattern(700 << 10);  // beyond memory: replayed from the file
  http::Request r;
  r.SetMethod("PUT");
  r.Body = std::make_shared<PiecesBody>(payload, 16 << 10);
  r.ContentLength = -1;
  r.TransferEncoding = {"chunked"};
  http::Recorder w;
  Serve(io, *b, w, r);

  ASSERT_EQ(backend.seen.size(), 2u);
  EXPECT_EQ(backend.seen[0].host, "a.test");
  EXPECT_EQ(backend.seen[1].host, "b.test");
  for (const Seen& s : backend.seen) {
    EXPECT_EQ(s.body.size(), payload.size());
    // Compared inside EXPECT_TRUE so that a failure does not print 700 KiB twice.
    EXPECT_TRUE(s.body == payload);
    EXPECT_EQ(s.contentLength, static_cast<int64_t>(payload.size()));
  }
  // Only the delivered attempt reaches the client.
  EXPECT_EQ(w.Code, http::StatusCreated);
  EXPECT_EQ(w.Body, "from b.test");
  // The whole list is compared: headers of the dropped attempt must go with it, not be merged into
  // the delivered answer.
  EXPECT_EQ(w.HeaderMap.Values("X-Server"), std::vector<std::string_view>{"b.test"});
}

TEST(Buffer, AttemptsAreCapped) {
  struct Case {
    const char* expr;
    size_t calls;
  };
  const Case cases[] = {
      {"Attempts() < 3", 3}, {"Attempts() > 0", 11}, {"ResponseCode() == 200", 1}};
  // Every attempt answers 500. "Attempts() < 3" holds for attempts 1 and 2 and fails at 3, giving
  // 3 calls. "Attempts() > 0" never fails, so the middleware's own cap ends it after 11 calls, the
  // first and ten retries. "ResponseCode() == 200" fails at once.
  for (const auto& c : cases) {
    asio::io_context io;
    Backend backend;
    backend.answer = [&](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      w.WriteHeader(http::StatusInternalServerError);
      const std::string text = "attempt " + std::to_string(backend.seen.size());
      co_await w.Write(text);
    };
    auto b = MustNew(backend.handler, {Retry(c.expr)});
    http::Request r;
    r.Body = std::make_shared<http::StringBody>("again");
    r.ContentLength = 5;
    http::Recorder w;
    Serve(io, *b, w, r);
    EXPECT_EQ(backend.seen.size(), c.calls) << c.expr;
    EXPECT_EQ(w.Code, 500);
    // The last attempt's answer is the one delivered, even when the cap stopped a predicate that
    // still asked for more.
    EXPECT_EQ(w.Body, "attempt " + std::to_string(c.calls)) << c.expr;
    for (const Seen& s : backend.seen) {
      EXPECT_EQ(s.body, "again");
    }
  }
}

TEST(Buffer, LargeBodiesSpillToPrivateFilesThatGoWithTheRequest) {
  asio::io_context io;
  const std::string payload = Pattern(3 << 20);
  const std::string answer = Pattern(2 << 20);
  std::vector<int> during;
  Backend backend;
  backend.answer = [&](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    w.WriteHeader(200);
    // 2 MiB go out in 21 writes: 20 of 100000 bytes and a last one of 97152, which substr cuts to
    // what is left.
    for (size_t i = 0; i < answer.size(); i += 100000) {
      co_await w.Write(std::string_view(answer).substr(i, 100000));
    }
    // Looked up while the request is still running, when both the request body and the complete
    // answer are being held.
    during = BufferFiles();
  };
  // The 3 MiB request exceeds its 1 MiB of memory, and a threshold of 0 sends the answer to a file
  // from its first byte.
  auto b = MustNew(backend.handler, {MemRequestBodyBytes(1 << 20), MemResponseBodyBytes(0)});
  http::Request r;
  r.SetMethod("POST");
  r.Body = std::make_shared<PiecesBody>(payload, 32 << 10);
  r.ContentLength = static_cast<int64_t>(payload.size());
  http::Recorder w;
  Serve(io, *b, w, r);

  ASSERT_EQ(backend.seen.size(), 1u);
  EXPECT_TRUE(backend.seen[0].body == payload);
  EXPECT_EQ(w.Body.size(), answer.size());
  EXPECT_TRUE(w.Body == answer);

  // The request's and the answer's files, private to this process's user.
  ASSERT_EQ(during.size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(TempDir()->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  WaitForFileWork();
  EXPECT_TRUE(BufferFiles().empty());
  EXPECT_TRUE(std::filesystem::is_empty(*TempDir()));  // nothing was ever named there
}

// The pool that writes and reads the files resumes the request on its worker, and the request
// may end there at once and its worker's context go: the pool must leave the context's work for
// the worker to end, or it would end it on a context that is gone.
TEST(Buffer, FileWorkEndsNoWorkOfTheWorkersContext) {
  const std::string payload = Pattern(600 << 10);
  Backend backend{Answer(200, "ok")};
  // For requests a threshold of 0 stands for the default 1 MiB, so these 600 KiB fit in memory;
  // the answer, with none of its bytes kept in memory, is what needs the file.
  auto b = MustNew(backend.handler, {MemRequestBodyBytes(0), MemResponseBodyBytes(0)});
  http::Request r;
  r.SetMethod("POST");
  r.Body = std::make_shared<PiecesBody>(payload, 32 << 10);
  r.ContentLength = static_cast<int64_t>(payload.size());
  http::Recorder w;
  // The task goes to the helper instead of Serve, because the helper has to watch the context on
  // which it runs.
  EXPECT_EQ(asynctest::ForeignWorkReleases(b->ServeHTTP(w, r)), 0);
  EXPECT_EQ(w.Code, 200);
  ASSERT_EQ(backend.seen.size(), 1u);
  EXPECT_TRUE(backend.seen[0].body == payload);
  WaitForFileWork();
}

TEST(Buffer, FilesGoWhenTheNextHandlerFails) {
  asio::io_context io;
  // Stays 0 if no file is found, so the later check for 0600 also proves that the body was
  // spilled.
  int mode = 0;
  Backend backend;
  backend.answer = [&](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    for (int fd : BufferFiles()) {
      struct stat st {};
      ::fstat(fd, &st);
      mode = st.st_mode & 0777;
    }
    // This is buffered and then lost to the exception, so the client must get none of it.
    co_await w.Write("partial");
    throw std::runtime_error("backend handler failed");
  };
  // 5000 bytes against a threshold of 1000, so a file is open when the handler throws.
  auto b = MustNew(backend.handler, {MemRequestBodyBytes(1000)});
  http::Request r;
  r.Body = std::make_shared<http::StringBody>(Pattern(5000));
  r.ContentLength = 5000;
  http::Recorder w;
  EXPECT_THROW(Serve(io, *b, w, r), std::runtime_error);
  EXPECT_EQ(mode, 0600);
  WaitForFileWork();
  EXPECT_TRUE(BufferFiles().empty());
  EXPECT_TRUE(w.Body.empty());
}

TEST(Buffer, AnswersAsTheBackendGaveThem) {
  struct Case {
    std::string name;
    std::string method;
    int code;
    std::string contentLength;  // header the backend sets, when not empty
    std::string body;
    int64_t maxResponse;
    int wantCode;
    std::string wantBody;
  };
  // HEAD, 204, 304 and a declared length of 0 all drop the bytes that the backend wrote, while its
  // status is kept. A code of 0 means that the backend never calls WriteHeader, and the client
  // then gets 200.
  const Case cases[] = {
      {"plain", "GET", 200, "", "hello", 0, 200, "hello"},
      {"HEAD", "HEAD", 200, "", "hello", 0, 200, ""},
      {"no content", "GET", 204, "", "stray", 0, 204, ""},
      {"not modified", "GET", 304, "", "stray", 0, 304, ""},
      {"declared empty", "GET", 200, "0", "stray", 0, 200, ""},
      {"empty without a length", "GET", 200, "", "", 0, 200, ""},
      {"no status set", "GET", 0, "", "body", 0, 200, "body"},
      {"at the response limit", "GET", 200, "5", "hello", 5, 200, "hello"},
      // Cut short, it would go out under the backend's status and length.
      {"over the response limit", "GET", 200, "6", "hello!", 5, 500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Backend backend;
    backend.answer = [&](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      w.Header().Set("X-Backend", "1");
      if (!c.contentLength.empty()) {
        w.Header().Set("Content-Length", c.contentLength);
      }
      if (c.code != 0) {
        w.WriteHeader(c.code);
      }
      // One byte per write makes the limit count across calls: with a limit of 5, "hello!" passes
      // it only at its sixth write.
      for (size_t i = 0; i < c.body.size(); i++) {
        co_await w.Write(std::string_view(c.body).substr(i, 1));
      }
    };
    auto b = MustNew(backend.handler, {MaxResponseBodyBytes(c.maxResponse)});
    http::Request r;
    r.SetMethod(c.method);
    http::Recorder w;
    Serve(io, *b, w, r);
    EXPECT_EQ(w.Code, c.wantCode);
    EXPECT_EQ(w.Body, c.wantBody);
    // The 500 is the middleware's own answer in place of the backend's, so the backend's header is
    // not expected there.
    if (c.wantCode < 500) {
      EXPECT_EQ(w.HeaderMap.Get("X-Backend"), "1");
    }
  }
}

// A writer whose connection can be taken over.
class HijackableWriter final : public http::ResponseWriter, public http::Hijacker {
 public:
  // Receives whatever is written to this writer, so a test can tell that nothing was.
  http::Recorder rec;
  bool taken = false;
  http::Header& Header() override { return rec.Header(); }
  void WriteHeader(int code) override { rec.WriteHeader(code); }
  http::Task<base::Result<size_t>> Write(std::string_view data) override {
    co_return co_await rec.Write(data);
  }
  http::Hijacker* AsHijacker() override { return this; }
  std::string_view TypeName() const override { return "*test.HijackableWriter"; }
  http::Task<base::Result<http::Hijacked>> Hijack() override {
    taken = true;
    // An empty result is enough, since the test only asks whether the hand-over succeeded.
    co_return http::Hijacked{};
  }
};

TEST(Buffer, HandsTheConnectionOverAndWritesNothing) {
  asio::io_context io;
  auto b = MustNew(
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        EXPECT_EQ(w.AsFlusher(), nullptr);  // nothing can be pushed out early
        EXPECT_NE(w.AsHijacker(), nullptr);
        auto conn = co_await w.AsHijacker()->Hijack();
        EXPECT_TRUE(conn.has_value());
        // Set after the hand-over, this status must stay in the buffer, because the connection now
        // belongs to the handler.
        w.WriteHeader(101);
      }),
      {});
  HijackableWriter w;
  http::Request r;
  Serve(io, *b, w, r);
  EXPECT_TRUE(w.taken);
  EXPECT_FALSE(w.rec.WroteHeader());

  // Without the capability below, the hand-over fails naming the real writer's type.
  auto plain = MustNew(
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        // AsHijacker is not null even over a writer that cannot be taken over; only the result of
        // Hijack tells.
        auto conn = co_await w.AsHijacker()->Hijack();
        EXPECT_FALSE(conn.has_value());
        if (!conn) {
          EXPECT_NE(conn.error().Message().find("*httptest.ResponseRecorder"), std::string::npos);
        }
        EXPECT_FALSE(w.AsCloseNotifier()->CloseNotify().Ended());
        co_await w.Write("still answered");
      }),
      {});
  http::Recorder rec;
  // A failed hand-over leaves buffering as it was, so the handler's later write still reaches the
  // client.
  Serve(io, *plain, rec, r);
  EXPECT_EQ(rec.Body, "still answered");
}

}  // namespace
}  // namespace druvel::buffer
