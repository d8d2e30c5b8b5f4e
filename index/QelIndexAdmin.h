// SPDX-License-Identifier: GPL-2.0-or-later
// QelIndexAdmin: the administration of an index from a program that is not
// the indexer (the tool qelidx): make it, look at it, check it, hold it and
// compact it. Each engine has one (index/ids/QelIdsIndexAdmin.h,
// index/text/QelTextIndexAdmin.h); index/routing/QelIndexAdmins.h picks it
// from the index's info file. One thread calls an admin at a time.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "index/QelIndexFiles.h"
#include "index/QelTextSearchEngine.h"
#include "kernel/lang/QelString.h"

// What status shows of an index, read from its files.
struct QelIndexAdminStatus {
  std::string engine;                                        // "ids" or "text"
  std::vector<std::pair<std::string, std::string>> details;  // the engine's own, in order
  QelIndexStatus counts;
  std::vector<std::string> damaged;  // files found damaged before (a full check reads all)
  // What each part of the index holds, a line each (the shards of a text
  // index); shown on demand.
  std::vector<std::string> parts;
};

// A verb the engine of an index cannot do; what() is the one line that
// says so.
class QelIndexVerbRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class QelIndexAdmin {
 public:
  virtual ~QelIndexAdmin() = default;

  // "ids" or "text".
  virtual std::string engine() const = 0;
  // Whether an index of this engine has a language (of its stemmer).
  virtual bool hasLanguage() const = 0;
  // Whether an index of this engine may be spread over shards.
  virtual bool hasShards() const = 0;
  // Makes index `name` (its folder and info file, last) and returns what
  // the info file says; `language` "" is the engine's default; `shards`
  // 1 to kIndexMaxShards. Throws QelExcFatal: kErrIndexExists, kErrIndexIo,
  // kErrConfigValue for a language the engine does not know or shards it
  // cannot have, kErrIndexMissing for a name that cannot name an index.
  virtual QelIndexInfoFile create(const QelString& name, const std::string& service,
                                  const std::string& language, unsigned shards) = 0;
  // Each below throws QelException (kErrIndexMissing when the index does
  // not exist, kErrIndexIo when a file cannot be read or written).
  virtual QelIndexAdminStatus status(const QelString& name) = 0;
  // Every id the index holds, one order per engine.
  virtual std::vector<std::int32_t> dump(const QelString& name) = 0;
  // Reads every file of the index; one line per problem (none: intact).
  virtual std::vector<std::string> check(const QelString& name) = 0;
  // The indexer takes no work from a held index until it is released.
  virtual void hold(const QelString& name) = 0;
  virtual void release(const QelString& name) = 0;
  // Makes the index smaller and faster to read. Throws QelIndexVerbRefused
  // when the engine has no such step.
  virtual void compact(const QelString& name) = 0;
};
