// SPDX-License-Identifier: GPL-2.0-or-later
// QelRoutingEngine: the process's installed engine. It reads from each
// index's info file which engine the index was made for (`ids`: the on-disk
// id engine; `text`: the Xapian engine) and hands every call to that one,
// so that the rest of the process never knows which engine it talks to.
// Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "index/QelTextSearchEngine.h"
#include "index/ids/QelFileIndexEngine.h"
#include "index/text/QelXapianIndexEngine.h"
#include "kernel/lang/QelMutex.h"

// What each engine is built with; the driver fills it in for the indexer.
struct QelRoutingEngineOptions {
  QelFileIndexEngineOptions ids;
  QelXapianEngineOptions text;
};

class QelRoutingEngine : public QelTextSearchEngine {
 public:
  explicit QelRoutingEngine(QelRoutingEngineOptions options);
  QelRoutingEngine(const QelRoutingEngine&) = delete;
  QelRoutingEngine& operator=(const QelRoutingEngine&) = delete;

  void openIndex(const QelString& name) override { engine(name).openIndex(name); }
  QelIndexInfo retrieveInfo(const QelString& name) override {
    return engine(name).retrieveInfo(name);
  }
  QelIndexStatus retrieveStatus(const QelString& name) override {
    return engine(name).retrieveStatus(name);
  }
  void scheduleDocument(const QelString& name, const QelDocQueue& queue) override {
    engine(name).scheduleDocument(name, queue);
  }
  void update(const QelString& name) override { engine(name).update(name); }
  void prepare(const QelString& name) override { engine(name).prepare(name); }
  void finish() override EXCLUDES(mutex_);
  std::uint64_t missingDocuments() const override EXCLUDES(mutex_);

 private:
  // The engine of index `name`: "ids" for an index that does not exist
  // (whose calls then say so). Reads the info file outside mutex_, once per
  // index that exists. Throws QelExcFatal when the info file is damaged.
  QelTextSearchEngine& engine(const QelString& name) EXCLUDES(mutex_);

  const QelXapianEngineOptions textOptions_;
  mutable QelMutex mutex_;
  QelFileIndexEngine ids_;
  std::unique_ptr<QelXapianIndexEngine> text_ GUARDED_BY(mutex_);  // made at its first use
  std::map<std::string, bool> isText_ GUARDED_BY(mutex_);
};
