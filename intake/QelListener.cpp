// QelListener: the accept loop.
#include "intake/QelListener.h"

#include "common/QelFigures.h"
#include "common/QelStopFlags.h"
#include "common/QelThread.h"
#include "intake/QelConnection.h"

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
    try {
      for (;;) {
        std::unique_ptr<QelSocket> accepted = socket->accept(stopFlag());
        ++qelFigures().connectionsAccepted;
        new QelConnection(std::move(accepted), docBuffer);  // owns itself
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
