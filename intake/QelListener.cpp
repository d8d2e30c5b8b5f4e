// SPDX-License-Identifier: GPL-2.0-or-later
// QelListener: the accept loop.
#include "intake/QelListener.h"

#include <algorithm>

#include "common/QelConsole.h"
#include "common/QelFigures.h"
#include "common/QelStopFlags.h"
#include "common/QelThread.h"
#include "intake/QelConnection.h"
#include "intake/QelPeerLimit.h"
#include "kernel/lang/QelLineLimiter.h"
#include "kernel/os/QelOsProcess.h"
#include "kernel/os/QelOsSleep.h"

namespace {

// Whether the peer of an accepted collector connection may connect: its
// address is one that collectorAllow names, and it holds fewer connections
// than maxConnectionsPerAddress. A place taken under the limit is given
// back when the socket closes. A refusal counts, with a console line when
// one is due (at most one every 10 s for both kinds together).
bool admit(QelSocket& accepted, const std::optional<QelIpBlockList>& allow,
           const std::shared_ptr<QelPeerLimit>& perAddress, QelLineLimiter& refusedLine) {
  const QelIpAddress& from = accepted.peerIp();
  if (allow && !allow->allows(from)) {
    const std::uint64_t n = ++qelFigures().connectionsRefusedAddress;
    if (refusedLine.count().due)
      consoleMessage(msgRefusedAddress, {accepted.peerAddress(), std::to_string(n)});
    return false;
  }
  if (perAddress) {
    if (!perAddress->take(from)) {
      const std::uint64_t n = ++qelFigures().connectionsRefusedPerAddress;
      if (refusedLine.count().due) {
        consoleMessage(
            msgRefusedPerAddress,
            {accepted.peerAddress(), std::to_string(perAddress->most()), std::to_string(n)});
      }
      return false;
    }
    accepted.atClose([perAddress, from] { perAddress->giveBack(from); });
  }
  return true;
}

}  // namespace

QelListener::QelListener(long listenPort, QelDocBuffer* buffer, QelListenerAccess listenAccess)
    : port(listenPort), docBuffer(buffer), access(std::move(listenAccess)) {
  qelStartThread(&QelListener::entry, this);
}

QelListener::~QelListener() = default;

int QelListener::run() {
  return qelWorkerFrame("unknown exception in QelListener", [this] {
    socket = std::make_unique<QelSocket>(access.bindAddress, port);
    socket->listen();
    {
      QelMutexLock lock(listeningMutex);
      listening = true;
    }
    listeningChanged.notifyAll();
    // Descriptors kept for the index, the journal, the metrics and the
    // console: collector connections stop short of the limit.
    const long limit = osDescriptorLimit();
    const long cap = std::max(1L, limit - kDescriptorReserve);
    QelLineLimiter atCap(std::chrono::minutes(1)), notStarted(std::chrono::seconds(10)),
        noOptions(std::chrono::seconds(10)), refused(std::chrono::seconds(10));
    const std::shared_ptr<QelPeerLimit> perAddress =
        access.perAddressLimit > 0 ? std::make_shared<QelPeerLimit>(access.perAddressLimit)
                                   : nullptr;
    QelFigures& figures = qelFigures();
    try {
      for (;;) {
        if (figures.connections.load() >= cap) {
          // The rest wait in the listen backlog until some connections close.
          if (atCap.count().due) {
            const std::string open = std::to_string(figures.connections.load());
            const std::string l = std::to_string(limit), r = std::to_string(kDescriptorReserve);
            consoleMessage(msgConnectionsAtCap, {open, l, r});
          }
          if (stopFlag().load() != 0) throw QelExcSocketInterrupt();
          osSleepMilliseconds(100);
          continue;
        }
        std::unique_ptr<QelSocket> accepted;
        try {
          accepted = socket->accept(stopFlag());
        } catch (const QelExcSocketOptions& e) {
          QelLineLimiter::Counts c = noOptions.count();
          if (c.due) consoleMessage(msgConnectionOptions, {e.text(), std::to_string(c.total)});
          continue;
        }
        if (!admit(*accepted, access.allow, perAddress, refused)) {
          accepted->abortiveClose();  // at once, with a reset: nothing read, no OK
          continue;
        }
        ++figures.connectionsAccepted;
        const std::string peer = accepted->peerAddress();
        ++figures.connections;
        try {
          new QelConnection(std::move(accepted), docBuffer);  // owns itself
        } catch (const IException& e) {
          // One more collector must not take the service down: that one is
          // closed (the failed construction freed it) and the rest go on.
          --figures.connections;
          QelLineLimiter::Counts c = notStarted.count();
          if (c.due)
            consoleMessage(msgConnectionNotStarted, {peer, e.text(), std::to_string(c.total)});
        }
      }
    } catch (const QelExcSocketInterrupt&) {
      // the stop flag: the only way out
    }
    return 0;
  });
}

bool QelListener::waitUntilListening(std::chrono::milliseconds most) {
  const auto until = std::chrono::steady_clock::now() + most;
  QelMutexLock lock(listeningMutex);
  while (!listening) {
    if (!listeningChanged.waitUntil(listeningMutex, until)) return listening;
  }
  return true;
}
