// SPDX-License-Identifier: GPL-2.0-or-later
// QelBuffer: fixed byte area.
#include "kernel/lang/QelBuffer.h"

#include <cstring>

// A size of zero or below still allocates one zeroed byte, so data() is never null, while length()
// reports 0.
QelBuffer::QelBuffer(long size)
    : data_(new unsigned char[size > 0 ? size : 1]()), length_(size > 0 ? size : 0) {}

QelBuffer::QelBuffer(const QelString& text) : QelBuffer(static_cast<long>(text.length())) {
  std::memcpy(data_.get(), text.c_str(), text.length());
}
