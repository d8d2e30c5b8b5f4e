// SPDX-License-Identifier: GPL-2.0-or-later
// QelSearchServer: one webspace's search service over HTTP through
// civetweb: the API (/api/search, /api/indexes), /healthz, /metrics, the
// search page (/) with its script and style sheet. civetweb's worker
// threads answer; each has its own reader of the index and its own page
// (nothing Xapian shared between threads). Made and ended by the main
// thread; serving from construction to destruction.
#pragma once

#include <civetweb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kernel/os/QelIpAddress.h"
#include "search/QelIndexReader.h"
#include "search/QelSearchMetrics.h"
#include "search/QelSearchPage.h"

struct QelSearchServerConfig {
  QelIpAddress bindAddress;  // IPv4
  std::int32_t port = 7380;
  std::optional<QelIpBlockList> allow;  // null: every peer
  std::int32_t threads = 4;
  QelReaderLimits limits;
};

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
    QelIndexSource source;
    QelReaderLimits limits;
    const QelSearchFiles& files;
    QelSearchMetrics& metrics;
  };

 private:
  std::unique_ptr<Shared> shared_;  // constant while serving; read by every worker
  mg_context* context_ = nullptr;
};
