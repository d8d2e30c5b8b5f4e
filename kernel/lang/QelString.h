// SPDX-License-Identifier: GPL-2.0-or-later
// QelString: the kernel's text type, an IString. Value type.
#pragma once

#include "kernel/lang/IString.h"

class QelString : public IString {
 public:
  QelString() = default;
  QelString(const char* text) : IString(text) {}             // NOLINT
  QelString(std::string text) : IString(std::move(text)) {}  // NOLINT
  QelString(std::string_view text) : IString(text) {}        // NOLINT
  QelString(const IString& other) : IString(other) {}        // NOLINT
};
