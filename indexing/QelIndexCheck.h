// SPDX-License-Identifier: GPL-2.0-or-later
// The checks an index must pass before the indexer works with it: it exists,
// it can be read, and it belongs to the library service the indexer serves.
// The driver makes them at the start, before the first collector connects;
// the scheduler checks the service again before its first cycle.
#pragma once

#include "kernel/lang/QelString.h"

class QelTextSearchIndexHandle;

// The library service name of the index, its single-byte letters a to z
// upper-cased (every other byte as it is).
QelString qelIndexServiceOf(QelTextSearchIndexHandle& handle);
// Throws QelExcSchedulerLibServName unless `found` is exactly the expected
// service name.
void qelRequireLibraryService(const QelString& indexName, const QelString& found);

// Under the index lock, in one access scope: opens the index, checks its
// service and status, and reads what its first update needs. Throws what
// the index throws (missing, damaged, unreadable) and
// QelExcSchedulerLibServName.
void qelCheckIndexForWork(const QelString& indexName);
