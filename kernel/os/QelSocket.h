// SPDX-License-Identifier: GPL-2.0-or-later
// QelSocket: a TCP socket of the kernel. A listening socket accepts
// connections; a connected socket receives and sends. One thread uses a
// socket at a time, but for sendNow, which one thread may call while another
// receives. The descriptor is closed by the destructor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kernel/lang/QelBuffer.h"
#include "kernel/os/QelIpAddress.h"

class QelSocket {
 public:
  // A socket that will listen on `port` of every IPv4 address of the
  // machine. Throws QelExcSocketError.
  explicit QelSocket(long port);
  // A socket that will listen on `port` of `address`: one address of the
  // machine, 0.0.0.0 (every IPv4 address) or :: (every IPv4 and IPv6
  // address). Throws QelExcSocketError naming the port and the address.
  QelSocket(const QelIpAddress& address, long port);
  ~QelSocket();

  QelSocket(const QelSocket&) = delete;
  QelSocket& operator=(const QelSocket&) = delete;

  // Binds and listens. Throws QelExcSocketError naming the call, the port,
  // the address and the reason ("bind: Address already in use (port 5000
  // of 0.0.0.0)").
  void listen();

  // Waits for a connection and returns it; the caller owns it. Looks at
  // `stopFlag` at least once a second and throws QelExcSocketInterrupt once
  // it is non-zero. Passing troubles (a connection aborted before it was
  // taken, a signal, running out of descriptors or buffers) are waited out
  // here; a connection whose options (no delay, a receive time-out of a
  // second, keepalive probes after a minute) cannot be set is closed and
  // QelExcSocketOptions names the option and the reason; any other failure
  // throws QelExcSocketError.
  std::unique_ptr<QelSocket> accept(const std::atomic<std::int32_t>& stopFlag);

  // Waits for bytes and puts them at data() + offset of `buffer`, at most as
  // many as fit; returns how many (at least 1). Throws QelExcSocketInterrupt
  // after about a second without data, QelExcSocketConnectionEnd when the
  // peer has closed the connection, QelExcSocketConnectionReset when it was
  // reset or broke, QelExcSocketError on any other failure. Reads ahead into
  // a buffer of its own, so one system call serves many small receives.
  long recv(QelBuffer& buffer, long offset = 0);

  // Bytes already received and not yet handed out by recv: that many can be
  // received without waiting.
  long buffered() const { return static_cast<long>(end_ - begin_); }
  // When `length` bytes are buffered, hands them out in place (no copy) and
  // returns where they are, valid until the next receive; else null.
  const unsigned char* takeBuffered(std::size_t length) {
    if (end_ - begin_ < length) return nullptr;
    const unsigned char* at = readAhead_.get() + begin_;
    begin_ += length;
    return at;
  }
  // True when a receive would not wait: bytes (or the end of the stream)
  // have arrived that recv has not handed out.
  bool readable() const;

  // Sends every byte; never raises SIGPIPE. Throws
  // QelExcSocketConnectionReset when the connection was reset or broke,
  // QelExcSocketError on any other failure. With `stopFlag`, a send that
  // waits for a peer that does not read looks at the flag once a second and
  // throws QelExcSocketInterrupt once it is set.
  void send(const QelBuffer& buffer);
  void sendBytes(const void* data, std::size_t length,
                 const std::atomic<std::int32_t>* stopFlag = nullptr);

  // Sends what the socket takes at once, without waiting and without
  // SIGPIPE: returns the bytes sent, 0 when it would wait (the peer does not
  // read), -1 when the connection failed (a receive or a waiting send on
  // the connection's own thread says why). Throws nothing; may be called
  // while another thread receives, never beside another send.
  long sendNow(const void* data, std::size_t length);

  // Shuts both directions down; no further call is made on the socket.
  void shutdown();

  // Connects to host:port (client side, for the tools): a name or an IPv4
  // or IPv6 literal; each address of a name is tried in turn. With `from`,
  // an address of this machine, the connection leaves from it (a test's
  // distinct peers: 127.0.0.2, 127.0.0.3). Throws QelExcFatal
  // (kErrConnect) naming the address and the reason.
  static std::unique_ptr<QelSocket> connect(const std::string& host, long port,
                                            const std::string& from = "");

  // Takes over a connected stream descriptor (one end of a socket pair in
  // tests and fuzzing); `peer` names the other end.
  static std::unique_ptr<QelSocket> fromDescriptor(int fd, std::string peer);

  // Seconds of silence after which keepalive probes go out; 0 when
  // keepalive is off.
  int keepAliveIdleSeconds() const;

  // "address:port" of the peer of a connected socket ("[::1]:port" for
  // IPv6; an IPv4 peer of a socket that listens on :: as IPv4).
  const std::string& peerAddress() const { return peer_; }
  // The peer's address of an accepted or connected socket (:: for one
  // taken over from a descriptor).
  const QelIpAddress& peerIp() const { return peerIp_; }

  // Runs `hook` once, when the socket is destroyed (after its descriptor is
  // closed), on the thread that destroys it: what the listener counted for
  // the connection is given back then, however the connection ends.
  void atClose(std::function<void()> hook) { closeHook_ = std::move(hook); }

  // Sets the longest wait of recv before QelExcSocketInterrupt. Throws
  // QelExcSocketOptions when it cannot.
  void setReceiveTimeout(long milliseconds);
  // Closes the connection with a reset instead of an orderly close (tests
  // and tools that play a broken collector).
  void abortiveClose();

  // Size of a connected socket's read-ahead, allocated at its first receive
  // and touched only as far as data arrives.
  static constexpr std::size_t kReadAhead = 32 * 1024;

 private:
  QelSocket(int fd, std::string peer);
  [[noreturn]] void throwReceiveError(int err) const;

  int fd_;
  long port_;
  QelIpAddress address_;  // where a listening socket listens
  std::string peer_;
  QelIpAddress peerIp_;
  std::function<void()> closeHook_;
  // Read-ahead of a connected socket, made at its first receive.
  std::unique_ptr<unsigned char[]> readAhead_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};
