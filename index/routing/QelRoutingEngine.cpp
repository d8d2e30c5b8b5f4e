// QelRoutingEngine: the engine of each index, from its info file.
#include "index/routing/QelRoutingEngine.h"

#include <algorithm>
#include <optional>

#include "index/QelIndexFiles.h"
#include "kernel/lang/QelException.h"
#include "kernel/os/QelFile.h"

std::string QelRoutingEngine::engineOf(const QelString& name) {
  const std::string path = qelIndexFolder(name) + "/" + kIndexInfo;
  std::optional<QelFile> f;
  try {
    f = QelFile::openIfExists(path, QelFile::readOnly);
  } catch (const QelExcFileError&) {
    return "ids";  // not a name of an index (a folder that cannot be): its calls say so
  }
  if (!f) return "ids";
  std::optional<QelIndexInfoFile> info = qelDecodeIndexInfoFile(f->readAll());
  if (!info) {
    throw QelExcFatal("TextSearch", kErrIndexDamaged,
                      "the info file of index " + name.str() + " is damaged (" + path + ")");
  }
  return info->engine;
}

void QelRoutingEngine::serveWebspace(const std::string& webspace, std::int64_t schedulerBatchSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  webspace_ = webspace;
  // The scheduler waits while more than two of its batches wait in the
  // engine: enough to keep the engine busy, little to hold in memory.
  backlogBound_ = std::max<std::uint64_t>(
      10000, schedulerBatchSize > 0 ? 2 * static_cast<std::uint64_t>(schedulerBatchSize) : 0);
}

QelTextSearchEngine& QelRoutingEngine::engine(const QelString& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto known = isText_.find(name.str());
  bool text = false;
  if (known != isText_.end()) {
    text = known->second;
  } else {
    const std::string kind = engineOf(name);
    text = kind == "text";
    // Remembered once the index exists: its engine never changes.
    if (qelFileExists(qelIndexFolder(name) + "/" + kIndexInfo)) {
      isText_[name.str()] = text;
    }
  }
  if (!text) return ids_;
  if (!text_) {
    QelXapianEngineOptions options;
    options.webspace = webspace_;
    options.backlogBound = backlogBound_;
    text_ = std::make_unique<QelXapianIndexEngine>(std::move(options));
  }
  return *text_;
}

void QelRoutingEngine::finish() {
  ids_.finish();
  QelXapianIndexEngine* text = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text = text_.get();
  }
  if (text) text->finish();
}

std::uint64_t QelRoutingEngine::missingDocuments() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_ ? text_->missingDocuments() : 0;
}
