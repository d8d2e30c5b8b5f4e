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

std::string withPort(const QelString& what, long port) {
  return what.str() + " (port " + std::to_string(port) + ")";
}

std::string addressText(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

void pauseMilliseconds(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  ::nanosleep(&t, nullptr);
}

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
  why = systemError((std::string("setsockopt(") + what + ")").c_str(), errno).str();
  return false;
}

// What a collector connection needs: no delay for OKs, a receive that
// comes back every second to look at the stop flag, and keepalive probes
// that find a vanished collector host within about two minutes.
bool setConnectionOptions(int fd, std::string& why) {
  const int on = 1, idle = 60, interval = 10, probes = 6;
  const timeval second{1, 0};
  return setOption(fd, IPPROTO_TCP, TCP_NODELAY, on, "TCP_NODELAY", why) &&
         setOption(fd, SOL_SOCKET, SO_RCVTIMEO, second, "SO_RCVTIMEO", why) &&
         setOption(fd, SOL_SOCKET, SO_KEEPALIVE, on, "SO_KEEPALIVE", why) &&
         setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle, "TCP_KEEPIDLE", why) &&
         setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval, "TCP_KEEPINTVL", why) &&
         setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, probes, "TCP_KEEPCNT", why);
}

}  // namespace

QelSocket::QelSocket(long port) : fd_(-1), port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw QelExcSocketError(withPort(systemError("socket", errno), port));
  std::string why;
  if (!setOption(fd_, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR", why)) {
    throw QelExcSocketError(withPort(why, port));
  }
}

QelSocket::QelSocket(int fd, std::string peer) : fd_(fd), port_(0), peer_(std::move(peer)) {}

QelSocket::~QelSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void QelSocket::listen() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  if (port_ < 0 || port_ > 65535)
    throw QelExcSocketError(withPort("bind: port out of range", port_));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw QelExcSocketError(withPort(systemError("bind", errno), port_));
  if (::listen(fd_, SOMAXCONN) != 0)
    throw QelExcSocketError(withPort(systemError("listen", errno), port_));
}

std::unique_ptr<QelSocket> QelSocket::accept(const std::atomic<std::int32_t>& stopFlag) {
  for (;;) {
    if (stopFlag.load(std::memory_order_relaxed) != 0) throw QelExcSocketInterrupt();
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno != EINTR)
      throw QelExcSocketError(withPort(systemError("poll", errno), port_));
    if (ready <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          pauseMilliseconds(100);  // wait for descriptors or memory to come free
          continue;
        default:
          throw QelExcSocketError(withPort(systemError("accept", errno), port_));
      }
    }
    std::unique_ptr<QelSocket> s(new QelSocket(fd, addressText(peer)));  // closes fd if need be
    std::string why;
    if (!setConnectionOptions(fd, why)) throw QelExcSocketOptions(why + " (peer " + s->peer_ + ")");
    return s;
  }
}

std::unique_ptr<QelSocket> QelSocket::fromDescriptor(int fd, std::string peer) {
  std::unique_ptr<QelSocket> s(new QelSocket(fd, std::move(peer)));
  s->setReceiveTimeout(1000);
  return s;
}

void QelSocket::setReceiveTimeout(long milliseconds) {
  timeval tv{milliseconds / 1000, static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
  std::string why;
  if (!setOption(fd_, SOL_SOCKET, SO_RCVTIMEO, tv, "SO_RCVTIMEO", why)) {
    throw QelExcSocketOptions(why + " (peer " + peer_ + ")");
  }
}

void QelSocket::throwReceiveError(int err) const {
  if (err == EAGAIN || err == EWOULDBLOCK) throw QelExcSocketInterrupt();
  if (isBrokenConnection(err)) throw QelExcSocketConnectionReset(systemError("recv", err));
  throw QelExcSocketError(systemError("recv", err) + " (peer " + peer_ + ")");
}

long QelSocket::recv(QelBuffer& buffer, long offset) {
  if (offset < 0 || offset >= buffer.length()) return 0;
  const std::size_t room = static_cast<std::size_t>(buffer.length() - offset);
  unsigned char* target = buffer.data() + offset;
  if (begin_ == end_) {
    if (room >= kReadAhead) {
      for (;;) {
        ssize_t n = ::recv(fd_, target, room, 0);
        if (n > 0) return static_cast<long>(n);
        if (n == 0) throw QelExcSocketConnectionEnd();
        if (errno != EINTR) throwReceiveError(errno);
      }
    }
    if (!readAhead_) readAhead_.reset(new unsigned char[kReadAhead]);
    for (;;) {
      ssize_t n = ::recv(fd_, readAhead_.get(), kReadAhead, 0);
      if (n > 0) {
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        break;
      }
      if (n == 0) throw QelExcSocketConnectionEnd();
      if (errno != EINTR) throwReceiveError(errno);
    }
  }
  std::size_t n = end_ - begin_ < room ? end_ - begin_ : room;
  std::memcpy(target, readAhead_.get() + begin_, n);
  begin_ += n;
  return static_cast<long>(n);
}

bool QelSocket::readable() const {
  if (begin_ != end_) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void QelSocket::send(const QelBuffer& buffer) {
  sendBytes(buffer.data(), static_cast<std::size_t>(buffer.length()));
}

void QelSocket::sendBytes(const void* data, std::size_t length,
                          const std::atomic<std::int32_t>* stopFlag) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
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
    p += n;
    length -= static_cast<std::size_t>(n);
  }
}

long QelSocket::sendNow(const void* data, std::size_t length) {
  for (;;) {
    const ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void QelSocket::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

int QelSocket::keepAliveIdleSeconds() const {
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  if (::getsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, &len) != 0 || !on) return 0;
  len = sizeof idle;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len) != 0) return 0;
  return idle;
}

void QelSocket::abortiveClose() {
  linger l{1, 0};
  std::string ignored;  // a close without the reset is still a close
  setOption(fd_, SOL_SOCKET, SO_LINGER, l, "SO_LINGER", ignored);
  ::close(fd_);
  fd_ = -1;
}

std::unique_ptr<QelSocket> QelSocket::connect(const std::string& host, long port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string where = host + ":" + std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found)) {
    throw QelExcFatal("Socket", kErrConnect,
                      "cannot connect to " + where + ": " + ::gai_strerror(rc));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    ::freeaddrinfo(found);
    throw QelExcFatal("Socket", kErrConnect,
                      "cannot connect to " + where + ": " + systemError("socket", err).str());
  }
  int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  int err = errno;
  sockaddr_in peer{};
  std::memcpy(&peer, found->ai_addr, sizeof peer);
  ::freeaddrinfo(found);
  if (rc != 0) {
    ::close(fd);
    throw QelExcFatal("Socket", kErrConnect,
                      "cannot connect to " + where + ": " + systemError("connect", err).str());
  }
  std::unique_ptr<QelSocket> s(new QelSocket(fd, addressText(peer)));
  std::string why;
  if (!setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY", why)) {
    throw QelExcFatal("Socket", kErrConnect, "cannot connect to " + where + ": " + why);
  }
  s->setReceiveTimeout(1000);
  return s;
}
