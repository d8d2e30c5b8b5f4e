// SPDX-License-Identifier: GPL-2.0-or-later
// QelTextSearchIndexHandle: forwards to the installed engine.
#include "index/QelTextSearchIndexHandle.h"

QelTextSearchIndexHandle::QelTextSearchIndexHandle(QelTextSearchSession& /*session*/,
                                                   const QelString& indexName)
    : name_(indexName) {
  // Opening here means an index that does not exist throws before the handle exists; the session
  // is not used.
  qelTextSearchEngine().openIndex(name_);
}

const QelIndexInfo* QelTextSearchIndexHandle::retrieveInfo() {
  // Each call asks the engine anew and overwrites info_, so the returned pointer stays the same
  // while its record changes on the next call.
  info_ = qelTextSearchEngine().retrieveInfo(name_);
  return &info_;
}

const QelIndexStatus* QelTextSearchIndexHandle::retrieveStatus() {
  status_ = qelTextSearchEngine().retrieveStatus(name_);
  return &status_;
}

void QelTextSearchIndexHandle::scheduleDocument(QelDocQueue& queue) {
  qelTextSearchEngine().scheduleDocument(name_, queue);
}

void QelTextSearchIndexHandle::update() { qelTextSearchEngine().update(name_); }

void QelTextSearchIndexHandle::prepare() { qelTextSearchEngine().prepare(name_); }
