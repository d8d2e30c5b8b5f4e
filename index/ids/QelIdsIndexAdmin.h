// SPDX-License-Identifier: GPL-2.0-or-later
// QelIdsIndexAdmin: the administration of an ids index, through an ids
// engine of its own (which takes the index's lock as the indexer's does, so
// the tool may run beside a running indexer). One thread at a time.
#pragma once

#include "index/QelIndexAdmin.h"
#include "index/ids/QelFileIndexEngine.h"

class QelIdsIndexAdmin : public QelIndexAdmin {
 public:
  explicit QelIdsIndexAdmin(QelFileIndexEngineOptions options = {}) : engine_(std::move(options)) {}

  std::string engine() const override { return "ids"; }
  bool hasLanguage() const override { return false; }
  bool hasShards() const override { return false; }
  QelIndexInfoFile create(const QelString& name, const std::string& service,
                          const std::string& language, unsigned shards) override;
  QelIndexAdminStatus status(const QelString& name) override;
  // Every id in the index, sorted, then the scheduled ids that are in
  // neither part, sorted.
  std::vector<std::int32_t> dump(const QelString& name) override { return engine_.dump(name); }
  std::vector<std::string> check(const QelString& name) override { return engine_.check(name); }
  void hold(const QelString& name) override { engine_.hold(name); }
  void release(const QelString& name) override { engine_.release(name); }
  // Refused: the engine merges by itself.
  void compact(const QelString& name) override;

 private:
  QelFileIndexEngine engine_;
};
