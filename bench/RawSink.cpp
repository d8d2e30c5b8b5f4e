// SPDX-License-Identifier: GPL-2.0-or-later
// RawSink: raw POSIX sockets and threads on purpose; it is the yardstick.
#include "bench/RawSink.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "wire/QelCollectorRecord.h"

namespace {
struct Connection {
  RawSink* sink;
  int fd;
};
}  // namespace

// Sets the affinity of the calling thread only (pid 0 to sched_setaffinity); threads it creates
// afterwards inherit the mask, which RawSinkProcess relies on by pinning before the sink starts
// its threads. With -1 every slot up to CPU_SETSIZE is set, so the thread may run anywhere.
void pinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu < 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  } else {
    CPU_SET(cpu, &set);
  }
  ::sched_setaffinity(0, sizeof set, &set);
}

// The address is zeroed, so its port is 0 and the kernel picks a free loopback port, which
// getsockname then reads back into port_. The commit file is opened and the syncer started before
// the acceptor, so commitFd_ is settled before any connection thread reads it without a lock.
RawSink::RawSink(Options options) : options_(options) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, SOMAXCONN);
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (!options_.commitFile.empty()) {
    commitFd_ = ::open(options_.commitFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (commitFd_ < 0) {
      std::perror("raw sink: open");
      std::exit(1);
    }
    syncer_ = startThread(&RawSink::syncLoop, this);
  }
  acceptor_ = startThread(&RawSink::acceptLoop, this);
}

// Each record stands for 8 filler bytes in the file. The return is the running total of appended
// records, the value the caller then waits to see in durable_.
std::uint64_t RawSink::commit(std::size_t records) {
  std::lock_guard<std::mutex> lock(commitMutex_);
  commitPending_.append(8 * records, 'r');
  appended_ += records;
  commitWork_.notify_one();
  return appended_;
}

void RawSink::waitDurable(std::uint64_t position) {
  std::unique_lock<std::mutex> lock(commitMutex_);
  commitDone_.wait(lock, [&] { return durable_ >= position; });
}

// Takes all pending bytes in one swap and notes appended_ as the target while still holding the
// lock, so durable_ never covers records added later. The lock is released during pwrite and
// fdatasync, so connection threads keep appending; what they add becomes the next group. The 100
// ms timed wait lets the loop notice stop_, and any write or sync failure ends the process.
void* RawSink::syncLoop(void* self) {
  auto* sink = static_cast<RawSink*>(self);
  std::string bytes;
  off_t end = 0;
  std::unique_lock<std::mutex> lock(sink->commitMutex_);
  while (!sink->stop_) {
    sink->commitWork_.wait_for(lock, std::chrono::milliseconds(100),
                               [&] { return !sink->commitPending_.empty(); });
    if (sink->commitPending_.empty()) continue;
    bytes.swap(sink->commitPending_);
    // After the swap the pending string holds the previous group's bytes, already written, so it
    // is emptied.
    sink->commitPending_.clear();
    const std::uint64_t target = sink->appended_;
    lock.unlock();
    if (::pwrite(sink->commitFd_, bytes.data(), bytes.size(), end) !=
            static_cast<ssize_t>(bytes.size()) ||
        ::fdatasync(sink->commitFd_) != 0) {
      std::perror("raw sink: write");
      std::exit(1);
    }
    // end is the file offset of the next group and is touched only by this thread.
    end += static_cast<off_t>(bytes.size());
    lock.lock();
    sink->durable_ = target;
    sink->commitDone_.notify_all();
  }
  return nullptr;
}

// The acceptor is joined first, so readers_ no longer grows while it is walked; the syncer exists
// only when a commit file was opened.
RawSink::~RawSink() {
  stop_ = true;
  ::pthread_join(acceptor_, nullptr);
  for (pthread_t r : readers_) ::pthread_join(r, nullptr);
  if (commitFd_ >= 0) {
    ::pthread_join(syncer_, nullptr);
    ::close(commitFd_);
  }
  ::close(listenFd_);
}

pthread_t RawSink::startThread(void* (*routine)(void*), void* argument) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  // A stack size of 0 keeps the system default. The CPU is set through the attributes, so the
  // thread starts on that CPU.
  if (options_.stackSize) ::pthread_attr_setstacksize(&attr, options_.stackSize);
  if (options_.cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(options_.cpu, &set);
    ::pthread_attr_setaffinity_np(&attr, sizeof set, &set);
  }
  pthread_t t;
  if (int rc = ::pthread_create(&t, &attr, routine, argument)) {
    std::fprintf(stderr, "raw sink: pthread_create: %s\n", std::strerror(rc));
    std::exit(1);
  }
  ::pthread_attr_destroy(&attr);
  return t;
}

void* RawSink::acceptLoop(void* self) {
  auto* sink = static_cast<RawSink*>(self);
  while (!sink->stop_) {
    // The 100 ms poll lets the loop see stop_ without a connection arriving.
    pollfd p{sink->listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept(sink->listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The Connection is heap-allocated here and owned from then on by serve, which frees it on
    // return.
    pthread_t t = sink->startThread(&RawSink::serve, new Connection{sink, fd});
    std::lock_guard<std::mutex> lock(sink->m_);
    sink->readers_.push_back(t);
  }
  return nullptr;
}

void* RawSink::serve(void* start) {
  std::unique_ptr<Connection> c(static_cast<Connection*>(start));
  const std::size_t size = c->sink->options_.bufferSize;
  std::unique_ptr<char[]> buf(new char[size]);  // pages are touched as data arrives
  std::uint64_t total = 0;                      // bytes of this connection so far
  for (;;) {
    ssize_t n = ::read(c->fd, buf.get(), size);
    if (n <= 0) break;
    c->sink->bytes_ += static_cast<std::uint64_t>(n);
    // Index in this read of the first ack byte, given how far into a record the connection already
    // is. With 32-byte records, the ack byte last (offset 31) and total 40, it gives (31 + 32 - 8)
    // % 32 = 23, so connection byte 63, the second record's last byte.
    std::uint64_t first = (kAckOffset + kRecordSize - total % kRecordSize) % kRecordSize;
    RawSink* sink = c->sink;
    std::size_t records = 0;  // since the last acknowledged one
    // records counts every record passed since the last OK. With a commit file, an OK goes out
    // only after all of those records are durable.
    for (std::uint64_t i = first; i < static_cast<std::uint64_t>(n); i += kRecordSize) {
      ++records;
      if (buf[i] == '0') continue;
      if (sink->commitFd_ >= 0) {
        sink->waitDurable(sink->commit(records));
        records = 0;
      }
      ::send(c->fd, kReplyOk, kReplyOkSize, MSG_NOSIGNAL);
    }
    // Records after the last ack byte in this read are appended without waiting; the next OK's
    // wait covers them, because its position includes them.
    if (records > 0 && sink->commitFd_ >= 0) sink->commit(records);
    total += static_cast<std::uint64_t>(n);
  }
  ::close(c->fd);
  return nullptr;
}

// The pipe carries the port from child to parent, and the parent's read blocks until the child's
// sink is listening. The child pins itself before building the sink so that every sink thread
// inherits the CPU, then sleeps until SIGKILL from the destructor.
RawSinkProcess::RawSinkProcess(RawSink::Options options) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::exit(1);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(pipefd[0]);
    if (options.cpu >= 0) pinToCpu(options.cpu);
    RawSink sink(options);
    int port = sink.port();
    if (::write(pipefd[1], &port, sizeof port) != sizeof port) ::_exit(1);
    ::close(pipefd[1]);
    for (;;) ::pause();  // until the parent ends it
  }
  ::close(pipefd[1]);
  if (::read(pipefd[0], &port_, sizeof port_) != sizeof port_) {
    std::fprintf(stderr, "raw sink process did not start\n");
    std::exit(1);
  }
  ::close(pipefd[0]);
}

RawSinkProcess::~RawSinkProcess() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}
