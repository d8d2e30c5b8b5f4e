// SPDX-License-Identifier: GPL-2.0-or-later
// QelSearchMetrics: prometheus-cpp's families, and its text serializer.
#include "search/QelSearchMetrics.h"

#include <prometheus/text_serializer.h>

namespace {
// The boundaries are in seconds, from half a millisecond to one second; a request slower than 1 s
// lands only in the histogram's implicit +Inf bucket.
const prometheus::Histogram::BucketBoundaries kBuckets = {0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                                          0.05,   0.1,   0.25,  0.5,   1};
}

// The initializers depend on registry_ being declared first, since every family registers into it;
// the gauge and the reopens counter have no labels, so their single child is added here once,
// while the others add labelled children per call.
QelSearchMetrics::QelSearchMetrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      requests_(&prometheus::BuildCounter()
                     .Name("qelsearch_requests_total")
                     .Help("Requests answered, by route and HTTP status.")
                     .Register(*registry_)),
      latency_(&prometheus::BuildHistogram()
                    .Name("qelsearch_request_seconds")
                    .Help("Time from a request's start to its answer, by route.")
                    .Register(*registry_)),
      inFlight_(&prometheus::BuildGauge()
                     .Name("qelsearch_searches_in_flight")
                     .Help("Searches being run now.")
                     .Register(*registry_)
                     .Add({})),
      reopens_(&prometheus::BuildCounter()
                    .Name("qelsearch_reopens_total")
                    .Help("Times a worker's reader moved on to a newer commit of the index.")
                    .Register(*registry_)
                    .Add({})),
      shardErrors_(&prometheus::BuildCounter()
                        .Name("qelsearch_shard_errors_total")
                        .Help("Searches a remote shard did not answer in time or answered with "
                              "an error, by shard.")
                        .Register(*registry_)) {}

// Add returns the existing child for labels already seen, so each route and status pair stays one
// series; the buckets only matter when a route's histogram is first created.
void QelSearchMetrics::answered(const std::string& route, int code, double seconds) {
  requests_->Add({{"route", route}, {"code", std::to_string(code)}}).Increment();
  latency_->Add({{"route", route}}, kBuckets).Observe(seconds);
}

void QelSearchMetrics::shardError(const std::string& shard) {
  shardErrors_->Add({{"shard", shard}}).Increment();
}

// Collect takes a snapshot of every registered family at the moment of the call.
std::string QelSearchMetrics::text() const {
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}
