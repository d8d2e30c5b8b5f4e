// SPDX-License-Identifier: GPL-2.0-or-later
// QelRoutingEngine: the engine of each index, from its info file.
#include "index/routing/QelRoutingEngine.h"

#include <algorithm>
#include <optional>

#include "index/QelIndexFiles.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"

QelRoutingEngine::QelRoutingEngine(QelRoutingEngineOptions options)
    : textOptions_(std::move(options.text)), ids_(std::move(options.ids)) {}

QelTextSearchEngine& QelRoutingEngine::engine(const QelString& name) {
  std::optional<bool> text;
  {
    QelMutexLock lock(mutex_);
    auto known = isText_.find(name.str());
    if (known != isText_.end()) text = known->second;
  }
  bool exists = true;
  if (!text) {
    // Read outside mutex_: no call of another index waits on this reading.
    std::optional<QelIndexInfoFile> info;
    try {
      info = qelReadIndexInfo(name);
    } catch (const QelExcFileError&) {
      // not a name of an index (a folder that cannot be): its calls say so
    }
    exists = info.has_value();
    text = info && info->engine == "text";
  }
  QelMutexLock lock(mutex_);
  // Remembered once the index exists: its engine never changes.
  if (exists) isText_[name.str()] = *text;
  if (!*text) return ids_;
  if (!text_) text_ = std::make_unique<QelXapianIndexEngine>(textOptions_);
  return *text_;
}

void QelRoutingEngine::finish() {
  ids_.finish();
  QelXapianIndexEngine* text = nullptr;
  {
    QelMutexLock lock(mutex_);
    text = text_.get();
  }
  if (text) text->finish();
}

std::uint64_t QelRoutingEngine::missingDocuments() const {
  QelMutexLock lock(mutex_);
  return text_ ? text_->missingDocuments() : 0;
}
