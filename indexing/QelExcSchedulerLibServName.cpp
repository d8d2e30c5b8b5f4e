// SPDX-License-Identifier: GPL-2.0-or-later
// QelExcSchedulerLibServName.
#include "indexing/QelExcSchedulerLibServName.h"

#include "common/QelIndexerGlobals.h"

// Fatal with id 2. When a catalog is set, its text is the catalog message msgLibServName filled
// with the index, found and expected names; without a catalog, an English sentence with the same
// three names is used.
QelExcSchedulerLibServName::QelExcSchedulerLibServName(const QelString& indexName,
                                                       const QelString& found,
                                                       const QelString& expected)
    : QelExcIndexerFatal(2) {
  if (const QelIndexerCatalog* catalog = QelIndexerGlobals::catalog()) {
    addText(catalog->getMsg(msgLibServName, indexName.c_str(), found.c_str(), expected.c_str()));
  } else {
    addText(QelString("index " + indexName.str() + " belongs to library service " + found.str() +
                      ", not " + expected.str()));
  }
}

QelExcSchedulerLibServName::~QelExcSchedulerLibServName() = default;
