// SPDX-License-Identifier: GPL-2.0-or-later
// The process's figures.
#include "common/QelFigures.h"

#include "index/QelTextSearchEngine.h"

QelFigures& qelFigures() {
  static auto* figures = new QelFigures;  // leaked: read while the process exits
  return *figures;
}

void qelNoteIndexStatus(const QelIndexStatus& status) {
  QelFigures& f = qelFigures();
  f.indexAvailable = status.available != 0 ? 1 : 0;
  f.primaryCount = status.primaryCount;
  f.secondaryCount = status.secondaryCount;
  f.scheduledCount = status.scheduledCount;
}
