// SPDX-License-Identifier: GPL-2.0-or-later
// The indexer's exception bases.
#include "common/QelIndexerExceptions.h"

// Indexer numbers are shifted by 2000, so n = 5 gives error id 2005; the fatal and non-fatal bases
// shift the same way.
QelExcIndexerFatal::QelExcIndexerFatal(unsigned long n) : QelExcFatal("Indexer", n + 2000) {}
QelExcIndexerFatal::~QelExcIndexerFatal() = default;

QelExcIndexerNonFatal::QelExcIndexerNonFatal(unsigned long n)
    : QelExcNonFatal("Indexer", n + 2000) {}
QelExcIndexerNonFatal::~QelExcIndexerNonFatal() = default;
