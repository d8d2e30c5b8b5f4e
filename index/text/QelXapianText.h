// SPDX-License-Identifier: GPL-2.0-or-later
// Xapian's words for an error, as the text engine and its administration
// print them. Pure; any thread.
#pragma once

#include <xapian.h>

#include <string>

// Its kind, its message and the system's reason.
inline std::string qelXapianText(const Xapian::Error& e) {
  std::string text = e.get_type() + std::string(": ") + e.get_msg();
  if (const char* reason = e.get_error_string()) text += std::string(" (") + reason + ")";
  return text;
}
