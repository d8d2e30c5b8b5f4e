// SPDX-License-Identifier: GPL-2.0-or-later
// QelSocket: TCP on POSIX sockets.
#include "kernel/os/QelSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "kernel/lang/QelException.h"

namespace {

std::string withPort(const QelString& what, long port, const QelIpAddress& address) {
  return what.str() + " (port " + std::to_string(port) + " of " + address.text() + ")";
}

// The socket address of `address` and `port`; returns its length.
socklen_t socketAddress(const QelIpAddress& address, long port, sockaddr_storage& out) {
  out = sockaddr_storage{};
  unsigned char b[16];
  // bytes fills 16 bytes, and for an IPv4 address the code takes the four at offset 12, so the
  // address is kept in v4-mapped form.
  address.bytes(b);
  if (address.isIpv4()) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, b + 12, 4);
    // The port is cast to 16 bits unchecked, which is why listen checks 0..65535 before calling
    // this.
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&out, &a, sizeof a);
    return sizeof a;
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  std::memcpy(&a.sin6_addr, b, 16);
  a.sin6_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&out, &a, sizeof a);
  return sizeof a;
}

// "a.b.c.d:port" or "[x::y]:port" of a socket address (an IPv4 one in
// v4-mapped IPv6 form as IPv4), and its address.
std::string addressText(const sockaddr_storage& s, QelIpAddress& ip) {
  unsigned port = 0;
  if (s.ss_family == AF_INET) {
    sockaddr_in a;
    std::memcpy(&a, &s, sizeof a);
    unsigned char b[4];
    std::memcpy(b, &a.sin_addr, 4);
    ip = QelIpAddress::fromIpv4(b);
    port = ntohs(a.sin_port);
  } else if (s.ss_family == AF_INET6) {
    sockaddr_in6 a;
    std::memcpy(&a, &s, sizeof a);
    unsigned char b[16];
    std::memcpy(b, &a.sin6_addr, 16);
    ip = QelIpAddress::fromBytes(b);
    port = ntohs(a.sin6_port);
  } else {
    return "?";
  }
  const std::string p = ":" + std::to_string(port);
  return ip.isIpv4() ? ip.text() + p : "[" + ip.text() + "]" + p;
}

void pauseMilliseconds(long ms) {
  // Interruptions are not retried, so the pause may end early.
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  ::nanosleep(&t, nullptr);
}

// These errors mean the peer or path is gone. Callers throw QelExcSocketConnectionReset for them
// rather than a general socket error.
bool isBrokenConnection(int err) {
  switch (err) {
    case ECONNRESET:
    case EPIPE:
    case ETIMEDOUT:
    case ENOTCONN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

// Sets one option, or says which could not be set and why.
template <class T>
bool setOption(int fd, int level, int name, const T& value, const char* what, std::string& why) {
  if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return true;
  // On failure `why` names the option, e.g. "setsockopt(TCP_KEEPIDLE)" with the reason.
  why = systemError((std::string("setsockopt(") + what + ")").c_str(), errno).str();
  return false;
}

// What a collector connection needs: no delay for OKs, a receive that
// comes back every second to look at the stop flag, and keepalive probes
// that find a vanished collector host within about two minutes.
bool setConnectionOptions(int fd, std::string& why) {
  // Keepalive starts after 60 idle seconds and probes every 10 seconds, 6 times: 60 + 6×10 = 120 s
  // until a dead peer is noticed.
  const int on = 1, idle = 60, interval = 10, probes = 6;
  const timeval second{1, 0};
  // The && chain stops at the first option that fails, leaving its reason in `why`.
  return setOption(fd, IPPROTO_TCP, TCP_NODELAY, on, "TCP_NODELAY", why) &&
         setOption(fd, SOL_SOCKET, SO_RCVTIMEO, second, "SO_RCVTIMEO", why) &&
         setOption(fd, SOL_SOCKET, SO_KEEPALIVE, on, "SO_KEEPALIVE", why) &&
         setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle, "TCP_KEEPIDLE", why) &&
         setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval, "TCP_KEEPINTVL", why) &&
         setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, probes, "TCP_KEEPCNT", why);
}

}  // namespace

QelSocket::QelSocket(long port) : QelSocket(QelIpAddress::anyIpv4(), port) {}

QelSocket::QelSocket(const QelIpAddress& address, long port)
    : fd_(-1), port_(port), address_(address) {
  // The socket's family follows the address. The descriptor is closed on exec so child processes
  // do not inherit it.
  fd_ = ::socket(address.isIpv4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw QelExcSocketError(withPort(systemError("socket", errno), port, address));
  std::string why;
  // On ::, IPv4 peers too (whatever the system's default); on one IPv6
  // address, that address only.
  const int v6Only = address.isAny() ? 0 : 1;
  // SO_REUSEADDR allows rebinding a port still in TIME_WAIT after a restart. IPV6_V6ONLY applies
  // only to IPv6 sockets.
  if (!setOption(fd_, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR", why) ||
      (!address.isIpv4() &&
       !setOption(fd_, IPPROTO_IPV6, IPV6_V6ONLY, v6Only, "IPV6_V6ONLY", why))) {
    ::close(fd_);
    // The descriptor is reset before throwing so that nothing else sees a closed number.
    fd_ = -1;
    throw QelExcSocketError(withPort(why, port, address));
  }
}

// Wraps an already connected descriptor and takes ownership of it; the listening fields stay
// empty.
QelSocket::QelSocket(int fd, std::string peer) : fd_(fd), port_(0), peer_(std::move(peer)) {}

QelSocket::~QelSocket() {
  if (fd_ >= 0) ::close(fd_);
  // The hook runs after the descriptor is closed.
  if (closeHook_) closeHook_();
}

void QelSocket::listen() {
  // Checked here because socketAddress narrows the port to 16 bits: 70000 would otherwise bind
  // port 4464.
  if (port_ < 0 || port_ > 65535)
    throw QelExcSocketError(withPort("bind: port out of range", port_, address_));
  sockaddr_storage a;
  const socklen_t length = socketAddress(address_, port_, a);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), length) != 0)
    throw QelExcSocketError(withPort(systemError("bind", errno), port_, address_));
  if (::listen(fd_, SOMAXCONN) != 0)
    throw QelExcSocketError(withPort(systemError("listen", errno), port_, address_));
}

std::unique_ptr<QelSocket> QelSocket::accept(const std::atomic<std::int32_t>& stopFlag) {
  for (;;) {
    // The flag is checked before each poll of at most 1000 ms, so a stop is noticed within about a
    // second even with no connections.
    if (stopFlag.load(std::memory_order_relaxed) != 0) throw QelExcSocketInterrupt();
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno != EINTR)
      throw QelExcSocketError(withPort(systemError("poll", errno), port_, address_));
    // Both a timeout (0) and an interrupted poll loop back to the stop check.
    if (ready <= 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        // These failures concern one connection or a transient state, so the loop continues and
        // keeps listening.
        case EPROTO:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory: a short pause avoids spinning on a listening socket that
          // stays readable.
          pauseMilliseconds(100);  // wait for descriptors or memory to come free
          continue;
        default:
          throw QelExcSocketError(withPort(systemError("accept", errno), port_, address_));
      }
    }
    QelIpAddress ip;
    // The new object owns fd before options are set, so a throw below closes it through the
    // destructor.
    std::unique_ptr<QelSocket> s(new QelSocket(fd, addressText(peer, ip)));  // closes fd if need be
    s->peerIp_ = ip;
    std::string why;
    if (!setConnectionOptions(fd, why)) throw QelExcSocketOptions(why + " (peer " + s->peer_ + ")");
    return s;
  }
}

std::unique_ptr<QelSocket> QelSocket::fromDescriptor(int fd, std::string peer) {
  std::unique_ptr<QelSocket> s(new QelSocket(fd, std::move(peer)));
  // Gives adopted descriptors the same 1 s receive timeout that connect sets, so recv returns
  // regularly.
  s->setReceiveTimeout(1000);
  return s;
}

void QelSocket::setReceiveTimeout(long milliseconds) {
  // 1500 ms becomes {1 s, 500000 µs}.
  timeval tv{milliseconds / 1000, static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
  std::string why;
  if (!setOption(fd_, SOL_SOCKET, SO_RCVTIMEO, tv, "SO_RCVTIMEO", why)) {
    throw QelExcSocketOptions(why + " (peer " + peer_ + ")");
  }
}

void QelSocket::throwReceiveError(int err) const {
  // EAGAIN here means the receive timeout expired with no data. It surfaces as an interrupt so the
  // caller can look at its stop flag and retry.
  if (err == EAGAIN || err == EWOULDBLOCK) throw QelExcSocketInterrupt();
  if (isBrokenConnection(err)) throw QelExcSocketConnectionReset(systemError("recv", err));
  throw QelExcSocketError(systemError("recv", err) + " (peer " + peer_ + ")");
}

long QelSocket::recv(QelBuffer& buffer, long offset) {
  // An offset outside the buffer gives 0 bytes rather than an error.
  if (offset < 0 || offset >= buffer.length()) return 0;
  const std::size_t room = static_cast<std::size_t>(buffer.length() - offset);
  unsigned char* target = buffer.data() + offset;
  if (begin_ == end_) {
    // With nothing buffered and room for a whole read-ahead block, data goes straight into the
    // caller's buffer and skips a copy.
    if (room >= kReadAhead) {
      for (;;) {
        ssize_t n = ::recv(fd_, target, room, 0);
        if (n > 0) return static_cast<long>(n);
        if (n == 0) throw QelExcSocketConnectionEnd();
        if (errno != EINTR) throwReceiveError(errno);
      }
    }
    // The read-ahead block is allocated on first need only, so sockets that always read large
    // chunks never get one.
    if (!readAhead_) readAhead_.reset(new unsigned char[kReadAhead]);
    for (;;) {
      ssize_t n = ::recv(fd_, readAhead_.get(), kReadAhead, 0);
      if (n > 0) {
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        break;
      }
      // A return of 0 from recv is an orderly close by the peer. It throws
      // QelExcSocketConnectionEnd rather than returning 0.
      if (n == 0) throw QelExcSocketConnectionEnd();
      if (errno != EINTR) throwReceiveError(errno);
    }
  }
  // Copies at most `room` bytes. With 10 bytes buffered and room 4, it returns 4 and leaves 6 for
  // the next call.
  std::size_t n = end_ - begin_ < room ? end_ - begin_ : room;
  std::memcpy(target, readAhead_.get() + begin_, n);
  begin_ += n;
  return static_cast<long>(n);
}

bool QelSocket::readable() const {
  // Buffered read-ahead bytes count as readable even when the socket has none.
  if (begin_ != end_) return true;
  pollfd p{fd_, POLLIN, 0};
  // A zero timeout only peeks. poll also reports hang-up and errors, so a closed peer reads as
  // readable and the next recv shows why.
  return ::poll(&p, 1, 0) > 0;
}

void QelSocket::send(const QelBuffer& buffer) {
  sendBytes(buffer.data(), static_cast<std::size_t>(buffer.length()));
}

void QelSocket::sendBytes(const void* data, std::size_t length,
                          const std::atomic<std::int32_t>* stopFlag) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE. With a stop flag, sends
    // are non-blocking so the flag can be checked.
    ssize_t n = ::send(fd_, p, length, MSG_NOSIGNAL | (stopFlag ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (stopFlag && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The peer does not read: wait in slices, and give up at a stop.
        if (stopFlag->load(std::memory_order_relaxed) != 0) throw QelExcSocketInterrupt();
        pollfd w{fd_, POLLOUT, 0};
        ::poll(&w, 1, 1000);
        continue;
      }
      if (isBrokenConnection(errno)) throw QelExcSocketConnectionReset(systemError("send", errno));
      throw QelExcSocketError(systemError("send", errno) + " (peer " + peer_ + ")");
    }
    // Partial sends advance past the bytes accepted and loop for the rest.
    p += n;
    length -= static_cast<std::size_t>(n);
  }
}

long QelSocket::sendNow(const void* data, std::size_t length) {
  for (;;) {
    const ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // A full send buffer gives 0, so the caller can try later; any other failure gives -1.
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// Ends both directions but keeps the descriptor open. A thread blocked in recv on it then sees the
// end of the connection.
void QelSocket::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

int QelSocket::keepAliveIdleSeconds() const {
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  // 0 when keepalive is off or either query fails; otherwise TCP_KEEPIDLE in seconds.
  if (::getsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, &len) != 0 || !on) return 0;
  len = sizeof idle;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len) != 0) return 0;
  return idle;
}

void QelSocket::abortiveClose() {
  // Linger on with a 0 timeout makes close drop unsent data and send a reset instead of a normal
  // close.
  linger l{1, 0};
  std::string ignored;  // a close without the reset is still a close
  setOption(fd_, SOL_SOCKET, SO_LINGER, l, "SO_LINGER", ignored);
  ::close(fd_);
  // Cleared so the destructor does not close the descriptor a second time.
  fd_ = -1;
}

std::unique_ptr<QelSocket> QelSocket::connect(const std::string& host, long port,
                                              const std::string& from) {
  // An IPv6 literal is bracketed for the message, so "::1" and 80 read "[::1]:80".
  const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                            std::to_string(port) + (from.empty() ? "" : " from " + from);
  auto fail = [&](const std::string& why) {
    return QelExcFatal("Socket", kErrConnect, "cannot connect to " + where + ": " + why);
  };
  QelIpAddress local;
  if (!from.empty() && !QelIpAddress::parse(from, local))
    throw fail(from + " is not an IPv4 or IPv6 address");
  addrinfo hints{};
  // With a local address given, only peer addresses of its family are asked for, so binding to it
  // can succeed.
  hints.ai_family = from.empty() ? AF_UNSPEC : local.isIpv4() ? AF_INET : AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found)) {
    throw fail(::gai_strerror(rc));
  }
  // Each failed candidate overwrites `why`, so the final error names the last address tried.
  std::string why = "no address";
  for (const addrinfo* at = found; at; at = at->ai_next) {
    int fd = ::socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = systemError("socket", errno).str();
      continue;
    }
    sockaddr_storage a;
    if (!from.empty()) {
      // Port 0 lets the system pick the local port and binds only the chosen source address.
      const socklen_t length = socketAddress(local, 0, a);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
        why = systemError("bind", errno).str();
        ::close(fd);
        continue;
      }
    }
    if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      why = systemError("connect", errno).str();
      ::close(fd);
      continue;
    }
    // The connected peer's address is copied into `a` (reused after the bind) before freeaddrinfo
    // releases the list.
    std::memcpy(&a, at->ai_addr, at->ai_addrlen);
    ::freeaddrinfo(found);
    QelIpAddress ip;
    // The socket owns fd from here, so a failure below closes it through the destructor.
    std::unique_ptr<QelSocket> s(new QelSocket(fd, addressText(a, ip)));
    s->peerIp_ = ip;
    // Outgoing connections get only TCP_NODELAY and a 1 s receive timeout, not the keepalive
    // options accepted connections get.
    if (!setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY", why)) throw fail(why);
    s->setReceiveTimeout(1000);
    return s;
  }
  ::freeaddrinfo(found);
  // Reached only when every resolved address failed, or none was returned.
  throw fail(why);
}
