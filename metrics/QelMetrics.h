// SPDX-License-Identifier: GPL-2.0-or-later
// QelMetrics: the indexer's figures in the Prometheus text format on
// http://<host>:<metricsPort>/metrics, served by prometheus-cpp's pull
// exposer (Debian's prometheus-cpp-dev) on two threads of its own. Gauges
// of the moment (what waits, connections, the index, the journal's bytes)
// are read at each scrape, without holding the process-wide lock longer than
// the table's retrieveCounters does; counters and histograms are kept as
// the workers go. Owned by the driver, made before the listener and
// destroyed after the workers have ended.
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/os/QelIpAddress.h"

class QelDocBuffer;
class QelJournal;

class QelMetrics {
 public:
  // Serves the metrics on `port` of `bindAddress` (an IPv4 address;
  // 0.0.0.0: every one) to the peers `allow` names (null: every peer),
  // through the options of prometheus-cpp's exposer: civetweb's listening
  // ports and its access control list, which closes the connection of any
  // other peer before it reads a request. Sets the figures' observers and
  // the journal's (so: before the journal is taken up). Throws
  // QelExcSocketError naming the port and the address when it cannot
  // listen. `journal` may be null.
  QelMetrics(std::int32_t port, const QelIpAddress& bindAddress, const QelIpBlockList* allow,
             QelDocBuffer& buffer, QelJournal* journal);
  // Stops serving; the observers keep what they observe into.
  ~QelMetrics();

  QelMetrics(const QelMetrics&) = delete;
  QelMetrics& operator=(const QelMetrics&) = delete;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};
