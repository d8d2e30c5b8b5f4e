// SPDX-License-Identifier: GPL-2.0-or-later
// QelMetrics: prometheus-cpp's registry and exposer, and a collectable that
// reads the figures of the moment at each scrape.
#include "metrics/QelMetrics.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <exception>
#include <string>
#include <vector>

#include "common/QelFigures.h"
#include "common/QelVersion.h"
#include "index/QelTextSearchEngine.h"
#include "intake/QelDocBuffer.h"
#include "journal/QelJournal.h"
#include "kernel/lang/QelException.h"

namespace {

// Builds a family with no samples yet; each caller pushes the family first and then appends its
// samples through out.back(), so a family must be pushed before its samples.
prometheus::MetricFamily family(const char* name, const char* help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

// Any type other than Counter is written as a gauge. The default empty labels give an unlabelled
// sample. For example, value(Counter, 5, {{"kind", "new"}}) sets counter.value to 5 with the label
// kind="new".
prometheus::ClientMetric value(prometheus::MetricType type, double v,
                               std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  return m;
}

// What is read at each scrape.
class Moment : public prometheus::Collectable {
 public:
  // Neither the buffer nor the journal is owned. With a null journal, the journal pause reads 0
  // and the journal's bytes and waiting ids read 0.
  Moment(QelDocBuffer& buffer, QelJournal* journal) : buffer_(buffer), journal_(journal) {}

  // Runs on the exposer's own threads at each scrape and builds every family anew. The buffer's
  // figures are taken once into `b`, so all values drawn from it come from one call. The atomics
  // of the process figures are loaded one by one, so they may come from slightly different
  // moments.
  std::vector<prometheus::MetricFamily> Collect() const override {
    using prometheus::MetricType;
    const QelDocBuffer::Figures b = buffer_.figures();
    const QelFigures& f = qelFigures();
    std::vector<prometheus::MetricFamily> out;
    // Adds a family that has a single unlabelled sample.
    auto add = [&](const char* name, const char* help, MetricType type, double v) {
      out.push_back(family(name, help, type));
      out.back().metric.push_back(value(type, v));
    };
    add("qelindexer_queued_ids",
        "Document ids waiting to be handed to the index (the table's queued).", MetricType::Gauge,
        static_cast<double>(b.queued));
    add("qelindexer_oldest_queued_age_seconds",
        "How long the oldest waiting id has waited; 0 when none waits.", MetricType::Gauge,
        b.oldestWaitSeconds);
    // The three kinds, new, changed and other, are samples of one family, told apart by the "kind"
    // label.
    out.push_back(family("qelindexer_documents_total",
                         "Document ids that collectors delivered in this run, by kind.",
                         MetricType::Counter));
    out.back().metric.push_back(
        value(MetricType::Counter, static_cast<double>(b.newTotal), {{"kind", "new"}}));
    out.back().metric.push_back(
        value(MetricType::Counter, static_cast<double>(b.changedTotal), {{"kind", "changed"}}));
    out.back().metric.push_back(
        value(MetricType::Counter, static_cast<double>(b.otherTotal), {{"kind", "other"}}));
    out.push_back(family("qelindexer_intake_paused",
                         "1 while the collector connections stop reading, by reason: bufferLimit "
                         "ids wait in memory (buffer_limit), or too many records wait to be "
                         "written to the journal (journal).",
                         MetricType::Gauge));
    out.back().metric.push_back(
        value(MetricType::Gauge, b.full ? 1 : 0, {{"reason", "buffer_limit"}}));
    // The null check comes first, so full() is never called without a journal.
    out.back().metric.push_back(
        value(MetricType::Gauge, journal_ && journal_->full() ? 1 : 0, {{"reason", "journal"}}));
    add("qelindexer_buffer_limit_pauses_total",
        "How often bufferLimit ids waited in memory and the collector connections stopped "
        "reading.",
        MetricType::Counter, static_cast<double>(b.timesFull));
    add("qelindexer_records_refused_total",
        "Collector records that did not parse and were refused.", MetricType::Counter,
        static_cast<double>(f.recordsRefused.load()));
    add("qelindexer_acks_total", "OKs sent to collectors.", MetricType::Counter,
        static_cast<double>(f.acks.load()));
    add("qelindexer_connections", "Collector connections open now.", MetricType::Gauge,
        static_cast<double>(f.connections.load()));
    add("qelindexer_connections_accepted_total", "Collector connections accepted.",
        MetricType::Counter, static_cast<double>(f.connectionsAccepted.load()));
    out.push_back(family("qelindexer_connections_refused_total",
                         "Collector connections closed at once: a peer that collectorAllow does "
                         "not name, a peer address at maxConnectionsPerAddress.",
                         MetricType::Counter));
    out.back().metric.push_back(value(MetricType::Counter,
                                      static_cast<double>(f.connectionsRefusedAddress.load()),
                                      {{"reason", "address"}}));
    out.back().metric.push_back(value(MetricType::Counter,
                                      static_cast<double>(f.connectionsRefusedPerAddress.load()),
                                      {{"reason", "per_address_limit"}}));
    // Any nonzero value reads as 1, so the gauge is always 0 or 1.
    add("qelindexer_index_available", "1 while the index takes work (the table's A), as last seen.",
        MetricType::Gauge, f.indexAvailable.load() != 0 ? 1 : 0);
    out.push_back(family("qelindexer_index_documents",
                         "The index's own counts of its parts, as last seen.", MetricType::Gauge));
    out.back().metric.push_back(
        value(MetricType::Gauge, f.primaryCount.load(), {{"part", "primary"}}));
    out.back().metric.push_back(
        value(MetricType::Gauge, f.secondaryCount.load(), {{"part", "secondary"}}));
    out.back().metric.push_back(
        value(MetricType::Gauge, f.scheduledCount.load(), {{"part", "scheduled"}}));
    // Asked of the engine at every scrape rather than kept in the figures.
    add("qelindexer_documents_missing_total",
        "Scheduled ids whose document was not in the webspace's store (removed, or never "
        "stored); they are not searchable.",
        MetricType::Counter, static_cast<double>(qelTextSearchEngine().missingDocuments()));
    add("qelindexer_journal_bytes", "Bytes of the journal's segments on disk.", MetricType::Gauge,
        journal_ ? static_cast<double>(journal_->bytesOnDisk()) : 0);
    add("qelindexer_journal_waiting_ids", "Ids in the journal that the index has not taken yet.",
        MetricType::Gauge, journal_ ? static_cast<double>(journal_->waiting()) : 0);
    add("qelindexer_console_lines_dropped_total",
        "Console lines dropped because the console did not take them in time.", MetricType::Counter,
        static_cast<double>(f.consoleLinesDropped.load()));
    // Always 1; the version is carried in the label, not in the value.
    out.push_back(family("qelindexer_build_info", "The indexer's version.", MetricType::Gauge));
    out.back().metric.push_back(value(MetricType::Gauge, 1, {{"version", kQelVersion}}));
    return out;
  }

 private:
  QelDocBuffer& buffer_;
  QelJournal* const journal_;
};

}  // namespace

// Both the exposer and the figures' observers share the registry. The exposer shares the moment,
// so each part lives as long as its last holder.
struct QelMetrics::Parts {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::shared_ptr<Moment> moment;
  std::unique_ptr<prometheus::Exposer> exposer;
};

// The histograms are registered and the observers installed before the exposer starts. If the
// exposer then throws, the observers already set stay valid, because each one holds the registry.
QelMetrics::QelMetrics(std::int32_t port, const QelIpAddress& bindAddress,
                       const QelIpBlockList* allow, QelDocBuffer& buffer, QelJournal* journal)
    : parts_(std::make_unique<Parts>()) {
  using prometheus::Histogram;
  // Decade buckets, and as in Prometheus they are cumulative. A batch of 250 ids counts in le=1000
  // and in every bucket above it, up to +Inf.
  auto& batches =
      prometheus::BuildHistogram()
          .Name("qelindexer_scheduler_batch_ids")
          .Help("Ids in each batch the scheduler handed to the index.")
          .Register(*parts_->registry)
          .Add({}, Histogram::BucketBoundaries{1, 10, 100, 1000, 10000, 100000, 1000000});
  // One family with a child per call type. All three children share the bounds from 0.5 ms to 2.5
  // s; a call longer than 2.5 s is counted only in +Inf.
  auto& calls = prometheus::BuildHistogram()
                    .Name("qelindexer_index_call_seconds")
                    .Help(
                        "How long each index call of the scheduler took (no process-wide lock is "
                        "held during it).")
                    .Register(*parts_->registry);
  const Histogram::BucketBoundaries seconds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                               0.05,   0.1,   0.25,   0.5,   1,    2.5};
  auto& status = calls.Add({{"call", "status"}}, seconds);
  auto& schedule = calls.Add({{"call", "schedule"}}, seconds);
  auto& update = calls.Add({{"call", "update"}}, seconds);
  // Sync buckets run from 0.1 ms to 0.5 s.
  auto& syncs = prometheus::BuildHistogram()
                    .Name("qelindexer_journal_sync_seconds")
                    .Help("How long each group commit's fdatasync of the journal took.")
                    .Register(*parts_->registry)
                    .Add({}, Histogram::BucketBoundaries{0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                                         0.005, 0.01, 0.025, 0.05, 0.1, 0.5});
  // One family with a child per stage, all three on stageBounds from 10 µs to 1 s.
  auto& stages = prometheus::BuildHistogram()
                     .Name("qelindexer_ack_stage_seconds")
                     .Help(
                         "Where the time of each acknowledged burst went: from its append to the "
                         "start of the journal sync that covered it (queued), that sync (sync), "
                         "and from the sync's end to the send of its OKs (reply).")
                     .Register(*parts_->registry);
  const Histogram::BucketBoundaries stageBounds = {0.00001, 0.000025, 0.00005, 0.0001, 0.00025,
                                                   0.0005,  0.001,    0.0025,  0.005,  0.01,
                                                   0.025,   0.1,      1};
  auto& queued = stages.Add({{"stage", "queued"}}, stageBounds);
  auto& synced = stages.Add({{"stage", "sync"}}, stageBounds);
  auto& reply = stages.Add({{"stage", "reply"}}, stageBounds);
  // The observers hold the registry, so that a worker that still observes
  // after this object is gone touches nothing destroyed.
  QelFigures& f = qelFigures();
  std::shared_ptr<prometheus::Registry> keep = parts_->registry;
  // `keep` is captured though no body uses it. Its copy inside each std::function is what holds
  // the registry, and with it the histogram the reference points into.
  f.onBatch = [keep, &batches](double n) { batches.Observe(n); };
  f.onStatusCall = [keep, &status](double s) { status.Observe(s); };
  f.onScheduleCall = [keep, &schedule](double s) { schedule.Observe(s); };
  f.onUpdateCall = [keep, &update](double s) { update.Observe(s); };
  // With no journal, neither journal observer is set. The sync and stage histograms stay
  // registered but stay empty.
  if (journal) {
    journal->onSync([keep, &syncs](double s) { syncs.Observe(s); });
    // One callback gets the three stage times of one burst, so the queued, sync and reply children
    // always hold the same count.
    journal->onAckStages([keep, &queued, &synced, &reply](double q, double s, double r) {
      queued.Observe(q);
      synced.Observe(s);
      reply.Observe(r);
    });
  }

  // Made before the exposer so it can be registered the moment the exposer exists.
  parts_->moment = std::make_shared<Moment>(buffer, journal);
  // civetweb's options: where it listens, its two threads, and whom it
  // serves (its access control list: every IPv4 peer refused, then the
  // blocks of metricsAllow taken; the last entry that matches holds).
  std::vector<std::string> options = {
      "listening_ports", bindAddress.text() + ":" + std::to_string(port), "num_threads", "2"};
  if (allow) {
    std::string acl = "-0.0.0.0/0";
    for (const QelIpBlock& b : allow->blocks()) acl += ",+" + b.text();
    options.push_back("access_control_list");
    options.push_back(acl);
  }
  // Any std::exception from building the exposer becomes QelExcSocketError, with the port, the
  // address and the original message.
  try {
    parts_->exposer = std::make_unique<prometheus::Exposer>(options);
  } catch (const std::exception& e) {
    throw QelExcSocketError("metrics: cannot listen (port " + std::to_string(port) + " of " +
                            bindAddress.text() + "): " + e.what());
  }
  // Both are scraped together: the registry supplies the histograms and the moment supplies the
  // rest.
  parts_->exposer->RegisterCollectable(parts_->registry);
  parts_->exposer->RegisterCollectable(parts_->moment);
}

QelMetrics::~QelMetrics() {
  parts_->exposer.reset();  // no scrape runs past here, so none reads the buffer
}
