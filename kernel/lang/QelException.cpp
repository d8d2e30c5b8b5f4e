// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's exception classes.
#include "kernel/lang/QelException.h"

#include <cstring>
#include <string>
#include <utility>

QelException::QelException(QelString component, unsigned long errorId, const IString& text)
    : IException(text, errorId), component_(std::move(component)) {}

// Example: component "Socket", id 1013 and newest line "connection closed by peer" give "Socket
// error 1013: connection closed by peer".
QelString QelException::report() const {
  return QelString(component_ + " error " + std::to_string(errorId()) + ": " + text());
}

QelString systemError(const char* call, int err) {
  char buf[256];
  // The GNU strerror_r may return its own string instead of filling buf, so the returned pointer
  // is used, not buf.
  const char* reason = ::strerror_r(err, buf, sizeof buf);  // GNU variant
  return QelString(std::string(call) + ": " + reason);
}
