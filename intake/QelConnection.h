// SPDX-License-Identifier: GPL-2.0-or-later
// QelConnection: serves one collector connection on a thread of its own. It
// collects 32-byte records, adds each record's id to the document buffer
// (and so to the journal), and answers "OK" where a record asks for it once
// the journal holds the record: the journal's writer sends the OKs right
// after the round that made them due, and hands sending back to this
// thread when the collector does not read (QelAcknowledgements). It owns
// itself and its socket, and deletes both when the connection ends.
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/os/QelSocket.h"

class QelDocBuffer;

// Records in a row that do not parse, after which a connection is closed:
// its framing is lost.
inline constexpr std::uint64_t kRefusedInARowLimit = 1000;

class QelConnection {
 public:
  // Takes the socket and starts the thread. Throws IException when the
  // thread cannot be started; the socket is closed then.
  QelConnection(std::unique_ptr<QelSocket> socket, QelDocBuffer* docBuffer);
  virtual ~QelConnection();

  QelConnection(const QelConnection&) = delete;
  QelConnection& operator=(const QelConnection&) = delete;

  // The thread routine; deletes the object before it returns.
  int run();
  static int entry(QelConnection* self) { return self->run(); }

 private:
  void serve();

  // Received on by the connection's thread only; the journal's writer sends
  // OKs on it through QelAcknowledgements until the connection closes that.
  std::unique_ptr<QelSocket> socket;
  QelDocBuffer* const docBuffer;  // not owned
};
