// SPDX-License-Identifier: GPL-2.0-or-later
// The start-up checks of the index.
#include "indexing/QelIndexCheck.h"

#include <cstring>

#include "common/QelFigures.h"
#include "common/QelIndexerGlobals.h"
#include "common/QelLock.h"
#include "common/QelSystemNames.h"
#include "index/QelTextSearchIndexHandle.h"
#include "indexing/QelExcSchedulerLibServName.h"

// Only ASCII a to z are upper-cased. For example, "lib-ä1" keeps its other bytes and becomes
// "LIB-ä1".
QelString qelIndexServiceOf(QelTextSearchIndexHandle& handle) {
  std::string name = handle.retrieveInfo()->libraryServiceName.str();
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return QelString(name);
}

void qelRequireLibraryService(const QelString& indexName, const QelString& found) {
  // The comparison is exact and byte for byte, so callers pass the upper-cased name from
  // qelIndexServiceOf.
  if (std::strcmp(found.c_str(), kExpectedLibraryService) != 0) {
    throw QelExcSchedulerLibServName(indexName, found, QelString(kExpectedLibraryService));
  }
}

// The status is noted whatever the service is, but prepare runs only for the expected one. The
// throw comes after the guard, session and handle are gone, so the index lock is not held while
// the exception propagates.
void qelCheckIndexForWork(const QelString& indexName) {
  QelString found;
  {
    QelLockGuard guard(*QelIndexerGlobals::indexLock());
    QelTextSearchSession session;
    QelTextSearchIndexHandle handle(session, indexName);
    found = qelIndexServiceOf(handle);
    const QelIndexStatus* status = handle.retrieveStatus();
    qelNoteIndexStatus(*status);
    if (std::strcmp(found.c_str(), kExpectedLibraryService) == 0) handle.prepare();
  }
  qelRequireLibraryService(indexName, found);
}
