// SPDX-License-Identifier: GPL-2.0-or-later
// QelSearchServer: one webspace's search service over HTTP through
// civetweb: the API (/api/search, /api/indexes), /healthz, /metrics, the
// search page (/) with its script and style sheet. civetweb's worker
// threads serve the connections, one each while it is open; a search takes
// one of a smaller pool of readers (nothing Xapian used by two threads at
// once), so idle connections never hold the searches up. Made and ended by
// the main thread; serving from construction to destruction.
#pragma once

#include <civetweb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kernel/lang/QelLineLimiter.h"
#include "kernel/os/QelIpAddress.h"
#include "search/QelIndexReader.h"
#include "search/QelReaderPool.h"
#include "search/QelSearchMetrics.h"
#include "search/QelSearchPage.h"

struct QelSearchServerConfig {
  QelIpAddress bindAddress;  // IPv4
  std::int32_t port = 7380;
  std::optional<QelIpBlockList> allow;  // null: every peer
  std::int32_t searches = 4;            // searches at once: the readers
  std::int32_t connections = 64;        // connections served at once: civetweb's threads
  QelReaderLimits limits;
};

// After this many requests on one keep-alive connection the answer closes
// it, so that connections waiting beyond the threads get one.
inline constexpr unsigned kMaxRequestsPerConnection = 100;

// Requests whose head (request line and headers) is larger are answered 431;
// a request line (the path and its query) longer than kMaxRequestLineBytes,
// 414. civetweb reads heads up to kCivetwebHeadBytes; a larger one it
// refuses itself as malformed (400), unable to say why.
inline constexpr std::size_t kMaxRequestHeadBytes = 16384;
inline constexpr std::size_t kMaxRequestLineBytes = 8192;
inline constexpr std::size_t kCivetwebHeadBytes = 65536;

// civetweb's access control list of `allow`: deny all, then each block.
std::string qelCivetwebAcl(const QelIpBlockList& allow);

class QelSearchServer {
 public:
  // Starts serving `source`. Throws QelExcFatal kErrConfigValue with
  // civetweb's words when it cannot listen (the port taken, say).
  QelSearchServer(const QelSearchServerConfig& config, QelIndexSource source,
                  const QelSearchFiles& files, QelSearchMetrics& metrics);
  // Stops taking requests, waits for the answers under way, ends the
  // workers.
  ~QelSearchServer();
  QelSearchServer(const QelSearchServer&) = delete;
  QelSearchServer& operator=(const QelSearchServer&) = delete;

  // The thread-side of the server: what civetweb's callbacks reach.
  struct Shared {
    Shared(QelIndexSource s, QelReaderLimits limits, int searches, const QelSearchFiles& f,
           QelSearchMetrics& m)
        : source(s),
          readers(std::move(s), limits, static_cast<unsigned>(searches), m),
          files(f),
          metrics(m) {}
    const QelIndexSource source;
    QelReaderPool readers;
    const QelSearchFiles& files;
    QelSearchMetrics& metrics;
    QelLineLimiter civetwebLines{std::chrono::seconds(10)};
  };

 private:
  std::unique_ptr<Shared> shared_;  // constant while serving; read by every worker
  mg_context* context_ = nullptr;
};
