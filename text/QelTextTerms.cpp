// SPDX-License-Identifier: GPL-2.0-or-later
// The terms of a document's text.
#include "text/QelTextTerms.h"

void qelGenerateTerms(Xapian::TermGenerator& terms, const QelHtmlText& text) {
  if (!text.title.empty()) {
    terms.index_text(text.title, 3);
    terms.increase_termpos();
  }
  if (!text.description.empty()) {
    terms.index_text(text.description);
    terms.increase_termpos();
  }
  terms.index_text(text.body);
}
