// SPDX-License-Identifier: GPL-2.0-or-later
// QelIndexerGlobals: making and removing the process-wide services.
#include "common/QelIndexerGlobals.h"

#include "common/QelConsoleQueue.h"

std::atomic<QelLock*> QelIndexerGlobals::consoleLock_{nullptr};
std::atomic<QelLock*> QelIndexerGlobals::indexLock_{nullptr};
std::atomic<const QelIndexerCatalog*> QelIndexerGlobals::catalog_{nullptr};

QelIndexerGlobals::QelIndexerGlobals() {
  // The three objects are allocated before the lock is taken; the stores below then publish them
  // under the process-wide lock.
  auto* console = new QelLock;
  auto* index = new QelLock;
  auto* messages = new QelIndexerCatalog(QelString("qelinmsg"));
  std::lock_guard<std::recursive_mutex> guard(qelProcessLock());
  consoleLock_.store(console, std::memory_order_release);
  indexLock_.store(index, std::memory_order_release);
  // The catalog is stored last because isActive reads it, so isActive turns true only after both
  // locks are visible.
  catalog_.store(messages, std::memory_order_release);
  QelConsoleQueue::start();
}

QelIndexerGlobals::~QelIndexerGlobals() {
  QelConsoleQueue::flush(std::chrono::seconds(5));  // what was said reaches the console
  std::lock_guard<std::recursive_mutex> guard(qelProcessLock());
  // Each exchange clears its pointer before the delete, so the accessors return null afterwards
  // rather than a freed object.
  delete consoleLock_.exchange(nullptr);
  delete indexLock_.exchange(nullptr);
  delete catalog_.exchange(nullptr);
}
