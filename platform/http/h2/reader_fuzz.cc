// The frame reader and the HPACK decoder from arbitrary bytes. The input is what a client sends
// after its preface and first SETTINGS, fed in pieces of a size its first byte picks, to a
// session whose owner answers every head and takes every body byte: never a crash, a stream is
// closed once and gets no event after, and the output is whole frames. The same bytes also go
// to a lone HPACK decoder, whole and in two parts.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "platform/http/h2/hpack.h"
#include "platform/http/h2/server_session.h"

namespace {

using namespace http::h2;

struct FuzzStream : Stream {
  bool closed = false;
  size_t fields = 0;
};

class Owner final : public ServerEvents {
 public:
  ServerSession* session = nullptr;
  std::deque<FuzzStream> streams;

  Stream* OnStreamOpen(uint32_t) override {
    if (streams.size() > 64) {
      return nullptr;
    }
    return &streams.emplace_back();
  }
  void OnField(Stream& s, FieldKind, const hpack::Field& f, bool) override {
    Check(s);
    static_cast<FuzzStream&>(s).fields++;
    if (f.name.empty()) {
      std::abort();
    }
  }
  void OnHead(Stream& s, bool, bool) override {
    Check(s);
    session->BeginHeaders(s);
    session->Encoder().Status(session->Output(), 200);
    session->Encoder().Field(session->Output(), "Content-Type", "text/plain", 31,
                             hpack::Encoder::Indexing::kIndexed, true);
    session->EndHeaders(s, false);
    Answer(s);
  }
  void OnData(Stream& s, std::string_view data) override {
    Check(s);
    session->Consume(s, data.size());
  }
  void OnEndStream(Stream& s) override {
    Check(s);
    Answer(s);
  }
  void OnStreamClose(Stream& s, ErrorCode) override {
    Check(s);
    static_cast<FuzzStream&>(s).closed = true;
  }
  void OnSendWindow(Stream* s) override {
    if (s != nullptr) {
      Check(*s);
      Answer(*s);
    }
  }

 private:
  static void Check(Stream& s) {
    if (static_cast<FuzzStream&>(s).closed) {
      std::abort();  // an event for a stream already closed
    }
  }
  void Answer(Stream& s) {
    if (s.LocalEnded() || !s.RemoteEnded()) {
      return;
    }
    const size_t room = session->SendRoom(s);
    const size_t n = room < 5 ? room : 5;
    session->DataHeader(s, n, n == 5 || room == 0);
    session->Output().Append(std::string_view("hello", n));
  }
};

struct Sink final : hpack::FieldSink {
  bool OnField(const hpack::Field& f) override { return f.name.size() < (1u << 30); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  {
    hpack::Decoder d(4096);
    Sink sink;
    d.BeginBlock();
    const ptrdiff_t half = d.Decode(in.substr(0, size / 2), sink);
    if (half > static_cast<ptrdiff_t>(size / 2)) {
      std::abort();
    }
    if (half >= 0) {
      (void)d.Decode(in.substr(static_cast<size_t>(half)), sink);
    }
  }

  ServerOptions opts;
  opts.headerBytesLimit = 4096;
  opts.maxConcurrentStreams = 16;
  opts.initialWindowSize = 70000;
  Owner owner;
  ServerSession s(opts, owner);
  owner.session = &s;
  s.Start();
  const std::string preface = std::string(kClientPreface) + std::string("\0\0\0\4\0\0\0\0\0", 9);
  s.Receive(preface.data(), preface.size());
  const size_t step = size == 0 ? 1 : 1 + data[0] % 64;
  for (size_t at = 0; at < size; at += step) {
    const std::string piece(in.substr(at, step));  // each piece in memory of its own
    if (!s.Receive(piece.data(), piece.size())) {
      break;
    }
    if (s.Output().size() > (1u << 20)) {
      s.Output().Clear();
      s.OutputTaken();
    }
  }
  std::string_view out = s.Output().view();
  while (out.size() >= kFrameHeaderSize) {
    const FrameHeader h = ParseFrameHeader(reinterpret_cast<const uint8_t*>(out.data()));
    if (out.size() < kFrameHeaderSize + h.length) {
      std::abort();
    }
    out.remove_prefix(kFrameHeaderSize + h.length);
  }
  if (!out.empty()) {
    std::abort();
  }
  s.ReleaseIdle();
  return 0;
}
