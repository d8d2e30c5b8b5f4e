// SPDX-License-Identifier: GPL-2.0-or-later
// QelListener: accepts the collector's connections on the webspace's port
// and gives each to a QelConnection of its own. A connection from a peer
// that may not connect (collectorAllow, maxConnectionsPerAddress) is closed
// at once, before anything is read from it, and never becomes a
// connection. Runs on a thread of its own, started by the constructor; ends
// when the stop flag is set. Owned by the driver.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "kernel/lang/QelMutex.h"
#include "kernel/os/QelIpAddress.h"
#include "kernel/os/QelSocket.h"

class QelDocBuffer;

// Where the collector port listens and who may connect.
struct QelListenerAccess {
  QelIpAddress bindAddress = QelIpAddress::anyIpv4();  // 0.0.0.0: every IPv4 address
  std::optional<QelIpBlockList> allow;                 // none: every peer
  std::uint32_t perAddressLimit = 0;  // open connections of one address; 0: no limit
};

// Descriptors that collector connections leave for the index, the journal,
// the metrics and the console.
inline constexpr long kDescriptorReserve = 64;

class QelListener {
 public:
  // Stores them and starts the thread; the socket is made on that thread.
  // Throws IException when the thread cannot be started.
  QelListener(long port, QelDocBuffer* docBuffer, QelListenerAccess access = {});
  // Closes the listening socket; the thread must have ended (the driver
  // waits for the workers first).
  virtual ~QelListener();

  QelListener(const QelListener&) = delete;
  QelListener& operator=(const QelListener&) = delete;

  // Waits at most `most` until the listening socket listens; true then.
  // (A port that cannot be bound ends the process through the worker frame.)
  bool waitUntilListening(std::chrono::milliseconds most);

  // The thread routine.
  int run();
  static int entry(QelListener* self) { return self->run(); }

 private:
  // Constant after construction.
  const long port;
  QelDocBuffer* const docBuffer;  // not owned
  const QelListenerAccess access;
  // Written by the listener's thread only.
  std::unique_ptr<QelSocket> socket;
  QelMutex listeningMutex;
  QelCondVar listeningChanged;
  bool listening GUARDED_BY(listeningMutex) = false;
};
