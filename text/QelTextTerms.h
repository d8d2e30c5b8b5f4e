// SPDX-License-Identifier: GPL-2.0-or-later
// How a document's text becomes the terms of a text index: the title
// weighted three times, the description, then the body, each its own run of
// positions so that no phrase spans two of them. Shared by the text engine
// and the benchmark's raw loop, so both index the same terms. Any thread,
// with a term generator of its own.
#pragma once

#include <xapian.h>

#include "text/QelHtmlText.h"

// Indexes `text` into the document that `terms` is set to.
void qelGenerateTerms(Xapian::TermGenerator& terms, const QelHtmlText& text);
