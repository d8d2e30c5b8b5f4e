// SPDX-License-Identifier: GPL-2.0-or-later
// QelConfiguration: the indexer's settings for one webspace, read from a
// configuration file in the home directory. Read once on the main thread,
// const afterwards: any thread may read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/config/QelIniFile.h"
#include "kernel/lang/QelString.h"
#include "kernel/os/QelIpAddress.h"

// When the indexer answers OK: after the journal's fdatasync (fsync), after
// its write reached the operating system, synced once a second (write), or
// at once, with no journal (off).
enum class QelJournalMode { fsync, write, off };
const char* qelJournalModeName(QelJournalMode mode);

// A remote shard of searchShards: "tcp://HOST:PORT" as written, and its
// parts.
struct QelShardAddress {
  std::string text;
  std::string host;
  std::uint16_t port = 0;
};
// Parses "tcp://HOST:PORT, ..." into `out`; "" when it is valid, else why not.
std::string qelParseShardAddresses(const std::string& text, std::vector<QelShardAddress>& out);

class QelConfiguration {
 public:
  // Reads `fileName` from the home directory and the section named
  // `webspace`. `constrSpec` is the way of reading; 1, the only one, reads
  // and checks every value here, so that a mistake shows at the start and
  // not when a value is first used (any other value is refused). Throws
  // QelExcFatal naming the file, the section and the key of the first value
  // that is missing or refused. reportInterval must be 1 or more.
  QelConfiguration(const QelString& fileName, int constrSpec, const QelString& webspace);
  virtual ~QelConfiguration() = default;

  QelConfiguration(const QelConfiguration&) = delete;
  QelConfiguration& operator=(const QelConfiguration&) = delete;

  // The text-search index that serves `webspace` (its key indexName).
  // Throws as the constructor does.
  QelString webspaceToIndex(const QelString& webspace) const;

  std::int32_t reportInterval() const { return reportInterval_; }
  float reportRateThreshold() const { return reportRateThreshold_; }
  std::int32_t reportAlarmCount() const { return reportAlarmCount_; }
  std::int32_t schedulerInterval() const { return schedulerInterval_; }
  std::int32_t schedulerBatchSize() const { return schedulerBatchSize_; }
  // The optional key journal: fsync (when absent), write or off.
  QelJournalMode journalMode() const { return journalMode_; }
  // The optional key metricsPort: the port of the metrics endpoint, 0 (or
  // absent) for none.
  std::int32_t metricsPort() const { return metricsPort_; }
  // The optional key bufferLimit: the ids that may wait in memory before
  // the connections stop reading (absent: kDefaultBufferLimit).
  std::int32_t bufferLimit() const { return bufferLimit_; }
  static constexpr std::int32_t kDefaultBufferLimit = 50'000'000;
  // Who may connect. bindAddress: where the collector port listens (absent:
  // 0.0.0.0, every IPv4 address). collectorAllow: the peers a collector
  // connection is taken from, null (absent) for every peer.
  // maxConnectionsPerAddress: the most open collector connections of one
  // peer address, 0 (absent) for no limit. metricsBindAddress and
  // metricsAllow: the same for the metrics port, IPv4 only (the server of
  // prometheus-cpp, civetweb, serves IPv4 only as Debian builds it).
  const QelIpAddress& bindAddress() const { return bindAddress_; }
  const QelIpBlockList* collectorAllow() const {
    return collectorAllow_ ? &*collectorAllow_ : nullptr;
  }
  std::int32_t maxConnectionsPerAddress() const { return maxConnectionsPerAddress_; }
  const QelIpAddress& metricsBindAddress() const { return metricsBindAddress_; }
  const QelIpBlockList* metricsAllow() const { return metricsAllow_ ? &*metricsAllow_ : nullptr; }
  // The search service (qelsearch) of the webspace. searchPort: its HTTP
  // port (absent: kDefaultSearchPort). searchBindAddress: where it listens,
  // IPv4 only like the metrics port (absent: 127.0.0.1, this machine only).
  // searchAllow: the peers it serves, IPv4 only, null (absent) for every
  // peer. searchThreads: the searches it runs at once, 1 to 1024 (absent:
  // 0, which the service takes as 2 x the processors). searchConnections:
  // the connections it serves at once (a thread each while open), 1 to
  // 4096 (absent: kDefaultSearchConnections).
  std::int32_t searchPort() const { return searchPort_; }
  static constexpr std::int32_t kDefaultSearchPort = 7380;
  const QelIpAddress& searchBindAddress() const { return searchBindAddress_; }
  const QelIpBlockList* searchAllow() const { return searchAllow_ ? &*searchAllow_ : nullptr; }
  std::int32_t searchThreads() const { return searchThreads_; }
  std::int32_t searchConnections() const { return searchConnections_; }
  static constexpr std::int32_t kDefaultSearchConnections = 64;
  // searchShards: the remote shards searched with the local index, as
  // "tcp://HOST:PORT, ..." (databases served by xapian-tcpsrv), in the
  // order given; none when absent. searchShardTimeout: how long a search
  // waits for one of them, in ms, 1 to 60000 (absent: 500).
  const std::vector<QelShardAddress>& searchShards() const { return searchShards_; }
  std::int32_t searchShardTimeout() const { return searchShardTimeout_; }
  static constexpr std::int32_t kDefaultSearchShardTimeout = 500;
  // One line for each mistake that does not stop the start: a key of the
  // section that the indexer does not know (with the closest one it does),
  // a key set twice, a collector port that listens beyond this machine
  // with no collectorAllow.
  // The search service's own warning (its port beyond this machine with no
  // searchAllow) is searchWarning(), since only the service prints it.
  const std::vector<std::string>& warnings() const { return warnings_; }
  // The warning line of a search port that listens beyond this machine with
  // no searchAllow, or "".
  const std::string& searchWarning() const { return searchWarning_; }

  // The keys of a webspace's section.
  static const std::vector<std::string>& knownKeys();

 private:
  std::shared_ptr<const QelIniFile> file_;
  // Constant after construction.
  std::int32_t reportInterval_;
  float reportRateThreshold_;
  std::int32_t reportAlarmCount_;
  std::int32_t schedulerInterval_;
  std::int32_t schedulerBatchSize_;
  QelJournalMode journalMode_;
  std::int32_t metricsPort_;
  std::int32_t bufferLimit_;
  QelIpAddress bindAddress_;
  std::optional<QelIpBlockList> collectorAllow_;
  std::int32_t maxConnectionsPerAddress_;
  QelIpAddress metricsBindAddress_;
  std::optional<QelIpBlockList> metricsAllow_;
  std::int32_t searchPort_;
  QelIpAddress searchBindAddress_;
  std::optional<QelIpBlockList> searchAllow_;
  std::int32_t searchThreads_;
  std::int32_t searchConnections_;
  std::vector<QelShardAddress> searchShards_;
  std::int32_t searchShardTimeout_;
  std::vector<std::string> warnings_;
  std::string searchWarning_;
};
