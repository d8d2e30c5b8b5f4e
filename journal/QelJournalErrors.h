// SPDX-License-Identifier: GPL-2.0-or-later
// The journal's exceptions: each ends the start (or the run) with a line and
// a status of its own.
#pragma once

#include <string>

#include "common/QelIndexerExceptions.h"

// A frame in the middle of the journal is damaged (id 2010).
class QelExcJournalDamaged : public QelExcIndexerFatal {
 public:
  explicit QelExcJournalDamaged(const std::string& text) : QelExcIndexerFatal(10) { addText(text); }
};

// Another indexer uses the journal (id 2011).
class QelExcJournalInUse : public QelExcIndexerFatal {
 public:
  explicit QelExcJournalInUse(const std::string& text) : QelExcIndexerFatal(11) { addText(text); }
};

// The journal's folder cannot be made, opened or locked (id 2012).
class QelExcJournalUnusable : public QelExcIndexerFatal {
 public:
  explicit QelExcJournalUnusable(const std::string& text) : QelExcIndexerFatal(12) {
    addText(text);
  }
};

// Writing or syncing the journal failed in a way that may have lost what it
// covered (id 2013): the run ends, and nothing it covered was acknowledged.
class QelExcJournalWriteFailed : public QelExcIndexerFatal {
 public:
  explicit QelExcJournalWriteFailed(const std::string& text) : QelExcIndexerFatal(13) {
    addText(text);
  }
};
