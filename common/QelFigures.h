// SPDX-License-Identifier: GPL-2.0-or-later
// QelFigures: the running figures of the indexer that the statistics table
// does not carry, for the metrics endpoint. Workers add to them as they go;
// the metrics read them at a scrape without any lock. The observers of
// timings are set once, before the workers start, and may stay empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

struct QelFigures {
  std::atomic<std::uint64_t> recordsRefused{0};
  std::atomic<std::uint64_t> acks{0};
  std::atomic<std::int64_t> connections{0};  // open now
  std::atomic<std::uint64_t> connectionsAccepted{0};
  // Collector connections closed at once: a peer collectorAllow does not
  // name, a peer address at maxConnectionsPerAddress.
  std::atomic<std::uint64_t> connectionsRefusedAddress{0};
  std::atomic<std::uint64_t> connectionsRefusedPerAddress{0};
  std::atomic<std::uint64_t> consoleLinesDropped{0};
  // The index as last seen (by the start's check, the reporter, the scheduler).
  std::atomic<std::uint32_t> indexAvailable{0};
  std::atomic<std::uint32_t> primaryCount{0};
  std::atomic<std::uint32_t> secondaryCount{0};
  std::atomic<std::uint32_t> scheduledCount{0};

  // Each batch the scheduler hands on (ids), and how long each of its index
  // calls took (seconds; the calls hold no process-wide lock).
  std::function<void(double)> onBatch;
  std::function<void(double)> onStatusCall;
  std::function<void(double)> onScheduleCall;
  std::function<void(double)> onUpdateCall;
};

// The process's one set of figures.
QelFigures& qelFigures();

struct QelIndexStatus;
// Keeps what an index status record says, for the metrics.
void qelNoteIndexStatus(const QelIndexStatus& status);
