// SPDX-License-Identifier: GPL-2.0-or-later
// QelSearchMetrics: the search service's figures in a prometheus-cpp
// registry, served on its own /metrics route: requests by route and status,
// a latency histogram, searches in flight, reopens of the readers, failures
// of remote shards. Built on
// the main thread before the server starts; the worker threads then count
// through it (prometheus-cpp's metrics are thread-safe).
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>

class QelSearchMetrics {
 public:
  QelSearchMetrics();
  QelSearchMetrics(const QelSearchMetrics&) = delete;
  QelSearchMetrics& operator=(const QelSearchMetrics&) = delete;

  // One answer of `route` ("search", "page", "indexes", ..., "other") with
  // HTTP status `code`, that took `seconds`.
  void answered(const std::string& route, int code, double seconds);
  prometheus::Gauge& inFlight() { return *inFlight_; }
  prometheus::Counter& reopens() { return *reopens_; }
  // A remote shard (its tcp://HOST:PORT) did not answer in time or
  // answered with an error.
  void shardError(const std::string& shard);
  // The text exposition of every figure.
  std::string text() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* requests_;
  prometheus::Family<prometheus::Histogram>* latency_;
  prometheus::Gauge* inFlight_;
  prometheus::Counter* reopens_;
  prometheus::Family<prometheus::Counter>* shardErrors_;
};
