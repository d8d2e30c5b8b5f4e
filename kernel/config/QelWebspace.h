// SPDX-License-Identifier: GPL-2.0-or-later
// QelWebspace: a webspace of the system and the port on which its indexer
// listens for the collector. Const after construction.
#pragma once

#include <cstdint>

#include "kernel/lang/QelString.h"

class QelWebspace {
 public:
  // Reads the section `name` of "<product>.ini" in the home directory (the
  // product "qel" gives qel.ini), sharing the reading of a configuration
  // that is open on the same file. Throws QelExcFatal naming the file, the
  // section and the key when indexerPort is missing or not a port (1 to 65535).
  QelWebspace(const QelString& name, const QelString& product);
  virtual ~QelWebspace() = default;

  QelWebspace(const QelWebspace&) = delete;
  QelWebspace& operator=(const QelWebspace&) = delete;

  std::int32_t indexerPort() const { return indexerPort_; }

 private:
  std::int32_t indexerPort_;
};
