// SPDX-License-Identifier: GPL-2.0-or-later
// IString: text value with concatenation.
#include "kernel/lang/IString.h"

#include <utility>

// A null pointer gives the empty text instead of being passed to std::string.
IString::IString(const char* text) : text_(text ? text : "") {}
IString::IString(std::string text) : text_(std::move(text)) {}
IString::IString(std::string_view text) : text_(text) {}

IString& IString::operator+=(std::string_view more) {
  text_.append(more);
  return *this;
}

// Copies `a` and appends, so neither operand changes; every other operator+ below ends up in this
// overload.
IString operator+(const IString& a, std::string_view b) {
  IString r(a);
  r += b;
  return r;
}

IString operator+(const IString& a, const IString& b) { return a + std::string_view(b.str()); }

IString operator+(const char* a, const IString& b) { return IString(a) + b; }

// A null right-hand pointer joins nothing, as the const char* constructor treats null.
IString operator+(const IString& a, const char* b) { return a + std::string_view(b ? b : ""); }

IString operator+(const IString& a, const std::string& b) { return a + std::string_view(b); }
