// SPDX-License-Identifier: GPL-2.0-or-later
// QelScheduledLog: appends and syncs under the log's own lock, the counts
// in memory, rotation and the reading of a log.
#include "index/text/QelScheduledLog.h"

#include <algorithm>

#include "index/QelIndexFiles.h"

QelScheduledLog::QelScheduledLog(std::string folder) : folder_(std::move(folder)) {
  // No other thread sees the log before it is made: no lock is needed here.
  std::vector<std::uint64_t> generations = qelTextLogGenerations(folder_);
  end_.generation = generations.empty() ? 1 : generations.back();
  end_.offset = read(path(end_.generation), 0, std::nullopt).end;
  const bool made = !qelFileExists(path(end_.generation));
  file_.emplace(path(end_.generation), QelFile::create);
  // A synced batch must not vanish with the name of a log made just now.
  if (made) qelSyncFolder(folder_);
  if (file_->size() != end_.offset) {
    file_->truncate(end_.offset);
    file_->syncData();
  }
}

void QelScheduledLog::append(const std::vector<std::int32_t>& ids) {
  if (ids.empty()) return;
  std::string segment;
  qelAppendLogSegment(segment, ids.data(), ids.size());
  QelMutexLock appending(appendMutex_);
  // Only appends and rotation (both under appendMutex_) move the end.
  const std::uint64_t at = end().offset;
  file_->writeAt(segment.data(), segment.size(), at);
  file_->syncData();
  QelMutexLock lock(endMutex_);
  end_.offset = at + segment.size();
  appended_ += static_cast<std::int64_t>(ids.size());
}

QelScheduledLog::End QelScheduledLog::end() const {
  QelMutexLock lock(endMutex_);
  return end_;
}

void QelScheduledLog::recount(const QelTextPosition& position) {
  End at;
  std::int64_t appendedThen = 0;
  {
    QelMutexLock lock(endMutex_);
    at = end_;
    appendedThen = appended_.load();
  }
  // What was appended after the snapshot is counted by appended_ already.
  const std::int64_t counted = recordsAfter(folder_, position, at.generation, at.offset);
  taken_ = appendedThen - counted;
}

std::optional<std::uint64_t> QelScheduledLog::rotateIfLong(std::uint64_t rotateBytes) {
  if (end().offset < rotateBytes) return std::nullopt;
  QelMutexLock appending(appendMutex_);
  // Every append before this one is whole and synced in generation n.
  const End now = end();
  if (now.offset < rotateBytes) return std::nullopt;
  const std::uint64_t next = now.generation + 1;
  QelFile file(path(next), QelFile::create);
  qelSyncFolder(folder_);
  file_.emplace(std::move(file));
  QelMutexLock lock(endMutex_);
  end_ = End{next, 0};
  return next;
}

QelScheduledLog::Taken QelScheduledLog::read(const std::string& file, std::uint64_t from,
                                             std::optional<std::uint64_t> to) {
  Taken t;
  t.end = from;
  std::optional<QelFile> f = QelFile::openIfExists(file, QelFile::readOnly);
  if (!f) return t;
  const std::uint64_t end = to ? *to : f->size();
  if (end <= from) return t;
  std::string bytes(end - from, '\0');
  bytes.resize(f->readAt(bytes.data(), bytes.size(), from));
  QelIdFileScan scan = qelScanLog(bytes, bytes.size(), [&](const std::int32_t* p, std::size_t n) {
    t.ids.insert(t.ids.end(), p, p + n);
  });
  t.end = from + bytes.size() - scan.tornBytes;
  t.damaged = !scan.damaged.empty();
  if (to && t.end < end) {
    // Up to the synced end every segment was written whole: bad or missing
    // bytes there are damage, not a torn tail, and are passed over (else
    // the reader would come back to them for ever).
    t.damaged = true;
    t.end = end;
  }
  return t;
}

std::int64_t QelScheduledLog::recordsAfter(const std::string& folder,
                                           const QelTextPosition& position,
                                           std::uint64_t lastGeneration,
                                           std::optional<std::uint64_t> lastEnd) {
  std::int64_t n = 0;
  for (std::uint64_t g : qelTextLogGenerations(folder)) {
    if (g < position.generation) continue;
    std::optional<std::uint64_t> to;
    if (g == lastGeneration) to = lastEnd;
    const std::uint64_t from = g == position.generation ? position.offset : 0;
    Taken t = read(qelTextLogPath(folder, g), from, to);
    std::int64_t records = static_cast<std::int64_t>(t.ids.size());
    if (g == position.generation) {
      records -= std::min<std::int64_t>(records, static_cast<std::int64_t>(position.skip));
    }
    n += records;
  }
  return n;
}
