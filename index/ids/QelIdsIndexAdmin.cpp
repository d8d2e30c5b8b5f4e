// SPDX-License-Identifier: GPL-2.0-or-later
// QelIdsIndexAdmin: the verbs of the tool on an ids index.
#include "index/ids/QelIdsIndexAdmin.h"

#include "kernel/lang/QelException.h"

QelIndexInfoFile QelIdsIndexAdmin::create(const QelString& name, const std::string& service,
                                          const std::string& /*language*/, unsigned shards) {
  // An ids index takes no shard count but 1, and this is refused before the engine creates
  // anything. The language is ignored.
  if (shards != 1) {
    throw QelExcFatal("TextSearch", kErrConfigValue, "an ids index has no shards");
  }
  engine_.create(name, QelString(service));
  QelIndexInfoFile info;
  info.libraryServiceName = service;
  info.engine = "ids";
  return info;
}

QelIndexAdminStatus QelIdsIndexAdmin::status(const QelString& name) {
  QelIndexAdminStatus status;
  status.engine = "ids";
  status.counts = engine_.retrieveStatus(name);
  // These are the runs the manifest already marks as damaged; the runs themselves are not read
  // here, and check is the verb that reads them.
  status.damaged = engine_.knownDamage(name);
  return status;
}

void QelIdsIndexAdmin::compact(const QelString& name) {
  // Always throws, whatever the index holds.
  throw QelIndexVerbRefused("index " + name.str() +
                            " is an ids index: its engine merges by itself");
}
