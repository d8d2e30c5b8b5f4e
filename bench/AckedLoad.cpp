// SPDX-License-Identifier: GPL-2.0-or-later
// AckedLoad: one thread, epoll, non-blocking sockets.
#include "bench/AckedLoad.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wire/QelCollectorRecord.h"

namespace {

// Prints the failed call with errno's text and ends the benchmark with status 1; every error path
// in this file ends here instead of returning.
[[noreturn]] void fail(const char* call) {
  std::perror(call);
  std::exit(1);
}

// Connects to the loopback and waits until the connection is made; TCP_NODELAY makes each small
// record go out at once instead of waiting behind the previous one for an OK.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("acked load: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("acked load: connect");
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    fail("acked load: setsockopt(TCP_NODELAY)");
  return fd;
}

}  // namespace

double benchAckedLoad(int port, int connections, std::uint64_t requests, std::int32_t& nextId) {
  // okBytes counts reply bytes received that do not yet make a whole OK, because one recv may
  // split or join OK replies.
  struct Connection {
    int fd;
    int okBytes = 0;  // of the OK awaited
  };
  std::vector<Connection> c;
  for (int i = 0; i < connections; ++i) c.push_back({connectTo(port)});
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) fail("acked load: epoll_create1");
  for (int i = 0; i < connections; ++i) {
    epoll_event e{};
    e.events = EPOLLIN;
    // The connection's index in `c` travels with the event, so a ready event leads straight back
    // to its Connection.
    e.data.u32 = static_cast<std::uint32_t>(i);
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, c[i].fd, &e) != 0) fail("acked load: epoll_ctl");
  }
  std::uint64_t sent = 0, done = 0;
  auto sendOne = [&](Connection& k) {
    char record[kRecordSize];
    // nextId is shared by all connections, so ids are unique over the run and the caller's counter
    // ends just past the last id sent.
    qelFormatRecord(record, nextId++, kKindNew, true, "qelbench-acked");
    // Any count other than the whole record exits, so no record is ever left half sent.
    if (::send(k.fd, record, sizeof record, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof record))
      fail("acked load: send");
    ++sent;
  };
  const auto start = std::chrono::steady_clock::now();
  // Primes one record per connection, at most `requests` in all; with 4 connections and 2 requests
  // only the first two send.
  for (int i = 0; i < connections && sent < requests; ++i) sendOne(c[i]);
  std::vector<epoll_event> ready(static_cast<std::size_t>(connections));
  while (done < requests) {
    // Every unfinished connection has one record awaiting its OK, so 10 s with no event (n == 0)
    // exits like an error.
    const int n = ::epoll_wait(ep, ready.data(), connections, 10000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("acked load: epoll_wait (no OK within 10 s)");
    for (int r = 0; r < n; ++r) {
      Connection& k = c[ready[r].data.u32];
      char reply[64];
      const ssize_t got = ::recv(k.fd, reply, sizeof reply, 0);
      if (got <= 0) fail("acked load: recv");
      k.okBytes += static_cast<int>(got);
      // If an OK were 4 bytes, 10 bytes received count two OKs and keep 2 for the next recv; each
      // whole OK sends the next record on the same connection.
      while (k.okBytes >= static_cast<int>(kReplyOkSize)) {
        k.okBytes -= static_cast<int>(kReplyOkSize);
        ++done;
        if (sent < requests) sendOne(k);
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(ep);
  for (Connection& k : c) ::close(k.fd);
  return static_cast<double>(requests) / seconds;
}
