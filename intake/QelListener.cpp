// QelListener: the accept loop.
#include "intake/QelListener.h"

#include <algorithm>

#include "common/QelConsole.h"
#include "common/QelFigures.h"
#include "common/QelLineLimiter.h"
#include "common/QelStopFlags.h"
#include "common/QelThread.h"
#include "intake/QelConnection.h"
#include "kernel/os/QelOsProcess.h"
#include "kernel/os/QelOsSleep.h"

QelListener::QelListener(long listenPort, QelDocBuffer* buffer)
    : port(listenPort), docBuffer(buffer) {
  qelStartThread(&QelListener::entry, this);
}

QelListener::~QelListener() = default;

int QelListener::run() {
  return qelWorkerFrame("unknown exception in QelListener", [this] {
    socket = std::make_unique<QelSocket>(port);
    socket->listen();
    {
      std::lock_guard<std::mutex> lock(listeningMutex);
      listening = true;
    }
    listeningChanged.notify_all();
    // Descriptors kept for the index, the journal, the metrics and the
    // console: collector connections stop short of the limit.
    const long limit = osDescriptorLimit();
    const long cap = std::max(1L, limit - kDescriptorReserve);
    QelLineLimiter atCap(std::chrono::minutes(1)), notStarted(std::chrono::seconds(10)),
        noOptions(std::chrono::seconds(10));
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
  std::unique_lock<std::mutex> lock(listeningMutex);
  return listeningChanged.wait_for(lock, most, [this] { return listening; });
}
