// SPDX-License-Identifier: GPL-2.0-or-later
// QelAnnouncer: records out in chunks, every OK back, then one transaction
// that takes the chunk off the store.
#include "collector/QelAnnouncer.h"

#include <vector>

#include "wire/QelCollectorRecord.h"

namespace {
// Records sent before their OKs are read: small enough that the OKs (two
// bytes each) never fill a socket's buffer.
constexpr std::size_t kChunk = 4096;
}  // namespace

QelAnnouncer::QelAnnouncer(std::string host, std::function<long()> port)
    : host_(std::move(host)), port_(std::move(port)) {}

std::uint64_t QelAnnouncer::announce(QelDocumentStore& store) {
  std::uint64_t acknowledged = 0;
  while (!failed()) {
    std::vector<QelAnnouncement> chunk = store.waiting(kChunk);
    if (chunk.empty()) break;
    try {
      if (!client_) client_ = std::make_unique<QelCollectorClient>(host_, port_());
      std::string bytes;
      bytes.resize(chunk.size() * kRecordSize);
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        qelFormatRecord(&bytes[i * kRecordSize], chunk[i].id, chunk[i].kind, true);
      }
      client_->sendBytes(bytes.data(), bytes.size());
      for (std::size_t i = 0; i < chunk.size(); ++i) client_->waitForOk();
    } catch (const QelException& e) {
      failure_ = e.text();
      client_.reset();
      break;
    }
    QelDocumentStore::Transaction t(store);
    store.announced(chunk);
    t.commit();
    acknowledged += chunk.size();
  }
  return acknowledged;
}
