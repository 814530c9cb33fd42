// The HTTP/1.1 response writer: status line and fields built once, small bodies held back
// until the handler ends (so they get a Content-Length and a sniffed type), chunked framing
// and trailers otherwise, and the request body read through the connection.
#include <charconv>

#include "platform/http/core/loop_round.h"
#include "platform/http/core/sniff.h"
#include "platform/http/core/status.h"
#include "platform/http/server/internal/server_conn.h"

namespace http::internal {

Task<base::Result<size_t>> ConnBody::Read(std::span<char> buf) {
  if (conn_ == nullptr || closed_) {
    co_return base::Error("http: invalid Read on closed Body");
  }
  co_return co_await conn_->ReadBody(buf);
}

namespace {

// "HTTP/1.1 200 OK\r\n" for the common codes, built once.
std::string_view StatusLine(int code, bool http11, std::string& scratch) {
  if (http11 && code == 200) {
    return "HTTP/1.1 200 OK\r\n";
  }
  scratch = http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  scratch += std::to_string(code);
  scratch.push_back(' ');
  std::string_view text = StatusText(code);
  if (text.empty()) {
    scratch += "status code " + std::to_string(code);
  } else {
    scratch += text;
  }
  scratch += "\r\n";
  return scratch;
}

}  // namespace

void H1Writer::WriteHeader(int code) {
  if (wroteHeader_ || c_->IsHijacked()) {
    return;
  }
  if (code < 100 || code > 999) {
    code = 500;
  }
  if (code >= 100 && code < 200 && code != 101) {
    // Informational answers go out ahead of the final one.
    std::string scratch;
    out_.append(StatusLine(code, true, scratch));
    header_.Write(out_);
    out_.append("\r\n");
    return;
  }
  status_ = code;
  wroteHeader_ = true;
}

void H1Writer::Commit(bool handlerDone) {
  committed_ = true;
  handlerDone_ = handlerDone;
  Request& req = c_->Req();
  http::Header& h = header_;
  bool isHEAD = req.Method() == "HEAD";
  bool bodyAllowed = BodyAllowed();
  bool http11 = req.ProtoAtLeast(1, 1);

  trailers_.Announce(h, TrailerKeepsFraming);
  bool trailers = trailers_.Any() && http11 && bodyAllowed && !isHEAD;

  if (!bodyAllowed) {
    h.Del(KnownHeader::kContentLength);
    h.Del(KnownHeader::kTransferEncoding);
    if (status_ == 304) {
      h.Del(KnownHeader::kContentType);
    }
  }
  int64_t declared = internal::DeclaredLength(h);
  hasLength_ = declared >= 0;
  if (hasLength_) {
    declared_ = declared;
  }
  bool hasTE = h.Has(KnownHeader::kTransferEncoding);
  bool addLength = false;
  if (handlerDone && !trailers && !hasTE && bodyAllowed && !hasLength_ &&
      (!isHEAD || !pending_.empty())) {
    declared_ = static_cast<int64_t>(pending_.size());
    hasLength_ = true;
    addLength = true;
  }
  chunked_ = false;
  bool addChunked = false;
  if (bodyAllowed && !isHEAD && !hasLength_) {
    std::string_view te = h.Get(KnownHeader::kTransferEncoding);
    if (hasTE && EqualFold(te, "identity")) {
      h.Del(KnownHeader::kTransferEncoding);
      c_->EndAfterAnswer();
    } else if (http11 && (!hasTE || EqualFold(te, "chunked"))) {
      chunked_ = true;
      addChunked = !hasTE;
    } else {
      c_->EndAfterAnswer();  // the end of the body is the end of the connection
    }
  }
  // An unread request body that cannot be drained cheaply ends the connection.
  const BodyReader& body = c_->Reader();
  if (!body.Done() && (body.Framing().kind == h1::Framing::Chunked ||
                       req.ContentLength > static_cast<int64_t>(kMaxPostHandlerReadBytes))) {
    c_->EndAfterAnswer();
  }
  if (req.Close || c_->Shutting() || !c_->KeepAlives()) {
    c_->EndAfterAnswer();
  }
  bool sniff = bodyAllowed && !h.Has(KnownHeader::kContentType) &&
               h.Get(KnownHeader::kContentEncoding).empty() && !hasTE && !pending_.empty();
  bool addDate = !h.Has(KnownHeader::kDate);
  bool connClose = false;
  h.ForEachValue(KnownHeader::kConnection, [&](std::string_view v) {
    connClose = connClose || HeaderValueContainsToken(v, "close");
  });
  bool addClose = false, addKeepAlive = false;
  if (connClose) {
    c_->EndAfterAnswer();
  } else if (c_->EndsAfterAnswer()) {
    addClose = true;
  } else if (!http11) {
    std::string_view reqConn = req.Header.Get(KnownHeader::kConnection);
    addKeepAlive = HeaderValueContainsToken(reqConn, "keep-alive");
  }

  std::string scratch;
  out_.append(StatusLine(status_, http11, scratch));
  h.WriteSkipping(out_, HasTrailerPrefix);
  if (addLength) {
    char num[24];
    auto end = std::to_chars(num, num + sizeof num, pending_.size()).ptr;
    out_.append("Content-Length: ");
    out_.append(num, end);
    out_.append("\r\n");
  }
  if (addChunked) {
    out_.append("Transfer-Encoding: chunked\r\n");
  }
  if (sniff) {
    out_.append("Content-Type: ");
    out_.append(DetectContentType(pending_));
    out_.append("\r\n");
  }
  if (addDate) {
    out_.append("Date: ");
    out_.append(internal::CurrentDate());
    out_.append("\r\n");
  }
  if (addClose) {
    out_.append("Connection: close\r\n");
  } else if (addKeepAlive) {
    out_.append("Connection: keep-alive\r\n");
  }
  out_.append("\r\n");
  if (!pending_.empty() && !isHEAD && bodyAllowed) {
    if (chunked_) {
      char hex[20];
      int n = std::snprintf(hex, sizeof hex, "%zx\r\n", pending_.size());
      out_.append(hex, static_cast<size_t>(n));
      out_.append(pending_);
      out_.append("\r\n");
    } else {
      out_.append(pending_);
    }
  }
  pending_.clear();
}

Task<base::Status> H1Writer::FlushOut() {
  if (out_.empty()) {
    co_return base::Ok();
  }
  auto st = co_await c_->WriteOut(out_);
  out_.clear();
  co_return st;
}

void H1Writer::Abort() {
  if (c_->IsHijacked()) {
    return;
  }
  c_->AbortAnswer();
  // Nothing more goes out: what the client already has stays visibly incomplete.
  pending_.clear();
  out_.clear();
  committed_ = true;
  handlerDone_ = true;
}

const base::Error* H1Writer::StartBody() {
  if (c_->IsHijacked()) {
    return &ErrHijacked;
  }
  if (c_->Aborted()) {
    return &ErrAborted;
  }
  if (!wroteHeader_) {
    WriteHeader(200);
  }
  return nullptr;
}

Task<base::Result<size_t>> H1Writer::Write(std::string_view data) {
  if (const base::Error* refused = StartBody()) {
    co_return *refused;
  }
  if (!BodyAllowed()) {
    co_return ErrBodyNotAllowed;
  }
  if (data.empty()) {
    co_return 0;
  }
  if (committed_ && hasLength_ && written_ + static_cast<int64_t>(data.size()) > declared_) {
    co_return ErrContentLength;
  }
  int64_t declared = -1;
  if (!committed_) {
    // Held back or not, bytes past the handler's own Content-Length never go out: the client
    // would read them as the next answer.
    declared = internal::DeclaredLength(header_);
    if (declared >= 0 && written_ + static_cast<int64_t>(data.size()) > declared) {
      co_return ErrContentLength;
    }
  }
  written_ += static_cast<int64_t>(data.size());
  // A write that completes the body its header declared, when nothing is left to learn from
  // the bytes (see CompletesBody), commits at once: the head and these bytes go out in one
  // gathered write from the caller's buffer, neither held back nor copied.
  bool whole = false;
  if (!committed_) {
    whole = CompletesBody(declared);
    if (!whole) {
      if (pending_.size() + data.size() <= kBufferBeforeCommit) {
        pending_.append(data);
        co_return data.size();
      }
      // Sniffing looks at what has been written so far, as the first write would show it.
      if (pending_.empty()) {
        pending_.append(data.substr(0, std::min(data.size(), kSniffLen)));
        data.remove_prefix(pending_.size());
      }
    }
    Commit(false);
    if (hasLength_ && written_ > declared_) {
      co_return ErrContentLength;
    }
    if (data.empty()) {
      co_return written_;
    }
  }
  if (c_->Req().Method() == "HEAD") {
    co_return data.size();
  }
  if (chunked_) {
    char hex[20];
    int n = std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
    if (Coalesce(data)) {
      out_.append(hex, static_cast<size_t>(n));
      out_.append(data);
      out_.append("\r\n");
      co_return data.size();
    }
    Pieces parts = {out_, std::string_view(hex, static_cast<size_t>(n)), data, "\r\n"};
    if (!SendNow(parts)) {
      auto st = co_await SendRest(parts);
      if (!st) {
        co_return st.error();
      }
    }
    co_return data.size();
  }
  if (!whole && Coalesce(data)) {
    out_.append(data);
    co_return data.size();
  }
  if (whole) {
    // The whole answer goes out with the other writes of this round of the loop.
    co_await RoundEnd();
  }
  Pieces parts = {out_, data};
  if (!SendNow(parts)) {
    auto st = co_await SendRest(parts);
    if (!st) {
      co_return st.error();
    }
  }
  co_return data.size();
}

bool H1Writer::CompletesBody(int64_t declared) const {
  // Commit would decide the same now as at the handler's end: the length is the handler's own,
  // the type needs no sniffing, and the request body no longer bears on the connection's reuse.
  return declared >= 0 && written_ == declared && header_.Has(KnownHeader::kContentType) &&
         c_->Reader().Done();
}

Task<base::Status> H1Writer::Flush() {
  if (const base::Error* refused = StartBody()) {
    co_return *refused;
  }
  if (!committed_) {
    Commit(false);
  }
  co_return co_await FlushOut();
}

void H1Writer::Complete() {
  if (!wroteHeader_) {
    WriteHeader(200);
  }
  bool isHEAD = c_->Req().Method() == "HEAD";
  if (!committed_) {
    Commit(true);
  } else if (chunked_) {
    out_.append("0\r\n");
    trailers_.ForEach(header_, [&](std::string_view k, std::string_view v) {
      http::Header::AppendField(out_, k, v);
    });
    out_.append("\r\n");
  }
  if (!isHEAD && hasLength_ && BodyAllowed() && written_ != declared_) {
    c_->EndAfterAnswer();  // short body: the client would wait for the rest
  }
}

Task<base::Result<Hijacked>> H1Writer::Hijack() {
  if (c_->IsHijacked()) {
    co_return ErrHijacked;
  }
  if (c_->Aborted()) {
    co_return ErrAborted;
  }
  if (handlerDone_) {
    co_return base::Error("http: Hijack called after the response was sent");
  }
  if (wroteHeader_ && !committed_) {
    Commit(false);
  }
  if (auto st = co_await FlushOut(); !st) {
    co_return st.error();
  }
  co_return co_await c_->DoHijack();
}

bool H1Writer::SendNow(Pieces& parts) {
  size_t total = 0;
  for (std::string_view p : parts) {
    total += p.size();
  }
  std::optional<size_t> tried = c_->TrySend(parts);
  size_t sent = tried.value_or(0);
  behind_ = tried && sent < total;
  if (sent == total) {
    Sent();
    return true;
  }
  // A write the client took part of leaves its rest here, up to a copy buffer's worth: the
  // caller's buffer is free again at once, and a copier that asks for room next holds none
  // while the client makes it.
  if (tried && total - sent <= (sent > 0 ? kCopyBufferSize : kKeptUnsent)) {
    std::string rest;
    rest.reserve(total - sent);
    for (std::string_view p : parts) {
      size_t skip = std::min(sent, p.size());
      sent -= skip;
      rest.append(p.substr(skip));
    }
    out_ = std::move(rest);
    return true;
  }
  for (std::string_view& p : parts) {
    size_t skip = std::min(sent, p.size());
    sent -= skip;
    p.remove_prefix(skip);
  }
  return false;
}

Task<base::Status> H1Writer::SendRest(Pieces parts) {
  auto st = co_await c_->WriteOut(parts[0], parts[1], parts[2], parts[3]);
  Sent();
  co_return st;
}

Task<base::Result<size_t>> H1Writer::WaitRoom() {
  if (!committed_ || c_->IsHijacked() || c_->Aborted()) {
    co_return 0;  // the head goes first, with the copier's next bytes
  }
  if (!out_.empty()) {
    // What the socket could not take: the wait for the client is here, with no copier's
    // buffer in hand.
    auto st = co_await FlushOut();
    Sent();
    if (!st) {
      co_return st.error();
    }
  }
  std::optional<size_t> room = c_->Room();
  // A full socket is waited for here too, with no bytes read for it.
  while (room && *room == 0) {
    if (auto st = co_await c_->WaitWritable(); !st) {
      co_return st.error();
    }
    room = c_->Room();
  }
  if (!room) {
    co_return 0;
  }
  co_return std::min(std::max(*room, kMinRoom), behind_ ? kBehindRoom : SIZE_MAX);
}

base::Context H1Writer::CloseNotify() {
  c_->WatchClientGone();
  return c_->CloseContext();
}

}  // namespace http::internal
