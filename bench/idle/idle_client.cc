// Opens N keep-alive connections to a server (plain, TLS, or cleartext HTTP/2 with prior
// knowledge), sends one GET on each and reads its answer, then keeps them all open and idle
// until its standard input closes. Prints "ready" once every connection has been answered.
// With "slow", each connection asks for PATH instead (a large answer), reads its head and the
// first bytes of its body and then stops reading, with a small receive buffer: a client that
// reads a large answer slowly. Usage: idle_client PORT N [tls|h2c|slow PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

int Connect(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the answer's head and its Content-Length bytes are in.
template <class Read>
bool ReadAnswer(Read&& read) {
  std::string got;
  char buf[4096];
  size_t want = 0;
  while (want == 0 || got.size() < want) {
    int n = read(buf, sizeof buf);
    if (n <= 0) {
      return false;
    }
    got.append(buf, static_cast<size_t>(n));
    size_t end = got.find("\r\n\r\n");
    // Some servers send header names in lower case.
    const char* cl = strcasestr(got.c_str(), "\r\nContent-Length:");
    if (want == 0 && end != std::string::npos && cl != nullptr) {
      want = end + 4 + std::strtoul(cl + 17, nullptr, 10);
    }
  }
  return true;
}

// Cleartext HTTP/2: the preface, empty SETTINGS, then GET / on stream 1 (static-table HPACK
// entries and a literal authority); reads frames until stream 1 ends, acknowledging the
// server's SETTINGS on the way.
bool H2Exchange(int fd) {
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out.append("\0\0\0\4\0\0\0\0\0", 9);
  const std::string block = std::string("\x82\x86\x84\x41\x09") + "127.0.0.1";
  const char head[9] = {0, 0, static_cast<char>(block.size()), 1, 5, 0, 0, 0, 1};
  out.append(head, 9);
  out += block;
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) <= 0) {
    return false;
  }
  std::string got;
  char buf[4096];
  while (true) {
    while (got.size() >= 9) {
      size_t len =
          (size_t(uint8_t(got[0])) << 16) | (size_t(uint8_t(got[1])) << 8) | uint8_t(got[2]);
      if (got.size() < 9 + len) {
        break;
      }
      uint8_t type = uint8_t(got[3]), flags = uint8_t(got[4]);
      uint32_t stream = (uint32_t(uint8_t(got[5]) & 0x7f) << 24) |
                        (uint32_t(uint8_t(got[6])) << 16) | (uint32_t(uint8_t(got[7])) << 8) |
                        uint8_t(got[8]);
      got.erase(0, 9 + len);
      if (type == 4 && !(flags & 1)) {
        static const char ack[9] = {0, 0, 0, 4, 1, 0, 0, 0, 0};
        (void)::send(fd, ack, 9, MSG_NOSIGNAL);
      }
      if (stream == 1 && (type == 0 || type == 1) && (flags & 1)) {
        return true;  // END_STREAM
      }
      if (type == 3 || type == 7) {
        return false;  // reset or going away
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      return false;
    }
    got.append(buf, static_cast<size_t>(n));
  }
}

// Reads until the answer's head and some of its body are in, and no further.
bool ReadSome(int fd) {
  std::string got;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      return false;
    }
    got.append(buf, static_cast<size_t>(n));
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() > end + 4) {
      return got.compare(0, 12, "HTTP/1.1 200") == 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT N [tls|h2c|slow PATH]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int n = std::atoi(argv[2]);
  bool tls = argc > 3 && std::string_view(argv[3]) == "tls";
  bool h2c = argc > 3 && std::string_view(argv[3]) == "h2c";
  bool slow = argc > 4 && std::string_view(argv[3]) == "slow";
  SSL_CTX* ctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
  const std::string req =
      "GET " + std::string(slow ? argv[4] : "/") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> fds;
  std::vector<SSL*> ssls;
  for (int i = 0; i < n; i++) {
    int fd = Connect(port, slow ? 4096 : 0);
    if (fd < 0) {
      std::fprintf(stderr, "connect failed after %d connections\n", i);
      return 1;
    }
    fds.push_back(fd);
    if (tls) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1 || SSL_write(ssl, req.data(), int(req.size())) <= 0 ||
          !ReadAnswer([&](char* b, int cap) { return SSL_read(ssl, b, cap); })) {
        std::fprintf(stderr, "TLS exchange failed after %d connections\n", i);
        return 1;
      }
      ssls.push_back(ssl);
    } else if (slow) {
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) <= 0 || !ReadSome(fd)) {
        std::fprintf(stderr, "slow exchange failed after %d connections\n", i);
        return 1;
      }
    } else if (h2c) {
      if (!H2Exchange(fd)) {
        std::fprintf(stderr, "h2c exchange failed after %d connections\n", i);
        return 1;
      }
    } else if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) <= 0 ||
               !ReadAnswer([&](char* b, int cap) { return int(::recv(fd, b, cap, 0)); })) {
      std::fprintf(stderr, "exchange failed after %d connections\n", i);
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : fds) {
    ::close(fd);
  }
  return 0;
}
