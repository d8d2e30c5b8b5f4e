// SPDX-License-Identifier: GPL-2.0-or-later
// The indexer's own exception bases: component "Indexer", error id 2000 + n.
#pragma once

#include "kernel/lang/QelException.h"

class QelExcIndexerFatal : public QelExcFatal {
 public:
  explicit QelExcIndexerFatal(unsigned long n);
  ~QelExcIndexerFatal() override;
};

class QelExcIndexerNonFatal : public QelExcNonFatal {
 public:
  explicit QelExcIndexerNonFatal(unsigned long n);
  ~QelExcIndexerNonFatal() override;
};
