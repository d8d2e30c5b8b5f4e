// SPDX-License-Identifier: GPL-2.0-or-later
// QelAnnouncer: tells the indexer what its document store changed. Sends
// every announcement that waits in the store as a record that asks for its
// OK, and takes it off the store only once the OK came, so that nothing the
// store holds goes unannounced (at least once). Connects on first use; after
// a failure it stops trying and remembers why. Used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "collector/QelCollectorClient.h"
#include "store/QelDocumentStore.h"

class QelAnnouncer {
 public:
  // `port` gives the indexer's port when called (it may read the
  // configuration, and may throw QelException).
  QelAnnouncer(std::string host, std::function<long()> port);

  // Announces what waits in `store`; returns how many records were
  // acknowledged. Never throws for the indexer's side (see failed()); throws
  // QelExcStoreError when the store fails.
  std::uint64_t announce(QelDocumentStore& store);

  bool failed() const { return !failure_.empty(); }
  // Why the indexer could not be told (empty while it could).
  const std::string& failure() const { return failure_; }

 private:
  std::string host_;
  std::function<long()> port_;
  std::unique_ptr<QelCollectorClient> client_;
  std::string failure_;
};
